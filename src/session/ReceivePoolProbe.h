/**
 * @file ReceivePoolProbe.h
 * @brief What tests may see of the shared receive loop, and where they may
 *        hold one of its threads: its thread count, the descriptors it
 *        keeps of its own, the waits for room it began, and a hook on every
 *        pass. The library itself never calls it.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_RECEIVEPOOLPROBE_H
#define UARTIX_RECEIVEPOOLPROBE_H

#include "session/ReceivePool.h"

namespace uartix_detail
{

class ReceivePoolProbe
{
public:
    using PassStage = ReceivePool::PassStage;
    /// Called on the pool thread with the descriptor the pass was called
    /// for: once the entry was checked and just before its pass
    /// (PassStage::Starting; a hook that waits holds the thread right
    /// there), and once the pass is over (PassStage::Done).
    using PassHook = ReceivePool::PassHook;

    /// Sets the hook for every pass from now on; null for none.
    static void setPassHook(PassHook hook);

    /// The threads of the process's pool (which this starts, if need be,
    /// one per core the calling thread may run on).
    static int threads();

    /// The descriptors the pool holds of its own: a duplicate of each
    /// served port's, and one of each room descriptor it watches.
    static int descriptors();
    /// The waits for room in a full read buffer the pool began so far.
    static unsigned long long roomWaits();
    /// Entries of ports that left the pool and are not yet freed, and how
    /// many a thread may hold so once its round is over.
    static int retiredEntries();
    static int retiredBound();
};

} // namespace uartix_detail

#endif // UARTIX_RECEIVEPOOLPROBE_H
