/**
 * @file JoinOnce.h
 * @brief Joins a thread once for any number of callers: the first joins,
 *        the others wait until it has. Used by every object whose thread
 *        may be stopped by several closers at once.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_JOINONCE_H
#define UARTIX_JOINONCE_H

#include "Uartix/ithread.hpp"

namespace uartix_detail
{

/// The caller holds @p mutex, which guards @p joining and @p joined; it is
/// held again on return, with @p joined true. The join itself runs
/// without the lock, since the thread's last act takes it. A null handle
/// (a thread that never started) is not joined.
inline void joinOnceLocked(tovenar::IMutex& mutex, tovenar::IConditionVariable& changed,
                           bool& joining, bool& joined, tovenar::i_thread_t handle)
{
    while (joining)
        changed.wait(mutex);
    if (joined)
        return;
    joining = true;
    mutex.unlock();
    if (handle != tovenar::i_thread_t())
        tovenar::i_thread_join(handle);
    mutex.lock();
    joining = false;
    joined = true;
    changed.notifyAll();
}

} // namespace uartix_detail

#endif // UARTIX_JOINONCE_H
