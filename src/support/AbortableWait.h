/**
 * @file AbortableWait.h
 * @brief The wait of a network open: for one descriptor, until a deadline,
 *        ended at once by the port's abort descriptor (a close from
 *        another thread).
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_ABORTABLEWAIT_H
#define UARTIX_ABORTABLEWAIT_H

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace uartix_detail
{

/// Waits until @p fd reports one of @p events (or an error or hang-up),
/// @p abortFd is readable, or @p deadline passes: 0, ECANCELED, ETIMEDOUT,
/// or the errno of a failed poll().
inline int waitOrAbort(int fd, short events, int abortFd, std::chrono::steady_clock::time_point deadline)
{
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return ETIMEDOUT;
        pollfd fds[2] = {{fd, events, 0}, {abortFd, POLLIN, 0}};
        // One more millisecond: the cast rounds down, and a wait that ends
        // just short of the deadline would only come round again.
        if (::poll(fds, 2, static_cast<int>(left.count()) + 1) < 0)
        {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (fds[1].revents != 0)
            return ECANCELED;
        if (fds[0].revents != 0)
            return 0;
    }
}

} // namespace uartix_detail

#endif // UARTIX_ABORTABLEWAIT_H
