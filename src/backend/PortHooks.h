/**
 * @file PortHooks.h
 * @brief What the backend's rooms hand up to the public class that composes
 *        them, without calling it: its signals and its raw read (the
 *        virtual readDataUnix(), which a subclass may override). The public
 *        class fills them once, before any session starts.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_PORTHOOKS_H
#define UARTIX_PORTHOOKS_H

#include <functional>

namespace uartix_detail
{

struct PortHooks
{
    std::function<void()> readReady;      // a pass to tell the application of
    std::function<void()> deviceLost;     // once per session
    std::function<void()> deviceRestored; // after a reconnection's reopen
    /// The raw read of a pass: at most @p size bytes into the ring, through
    /// @p block; the count, 0 when none, -1 when the device is gone.
    std::function<int(void* block, int size)> rawRead;
};

} // namespace uartix_detail

#endif // UARTIX_PORTHOOKS_H
