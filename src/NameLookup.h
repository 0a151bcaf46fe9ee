/**
 * @file NameLookup.h
 * @brief A host name looked up within a time limit, and ended at once by an
 *        abort descriptor: the C library's lookup cannot be interrupted, so
 *        it runs on a thread of its own that the caller may leave behind.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_NAMELOOKUP_H
#define UARTIX_NAMELOOKUP_H

#include <netdb.h>

#include <chrono>
#include <string>

namespace uartix_detail
{

class NameLookup
{
public:
    /// The stream-socket addresses of @p host at the numeric @p port, in
    /// @p found (for freeaddrinfo()). Waits until @p deadline at most; a
    /// readable @p abortFd ends the wait at once. Returns 0, or an errno
    /// value with a one-line @p reason: EHOSTUNREACH when the name does not
    /// resolve, ETIMEDOUT, ECANCELED when aborted, EAGAIN when no thread
    /// could be started. A lookup given up on finishes on its own thread,
    /// which holds nothing of the caller's.
    static int resolve(const std::string& host, const std::string& port, int abortFd,
                       std::chrono::steady_clock::time_point deadline, addrinfo*& found,
                       std::string& reason);
};

} // namespace uartix_detail

#endif // UARTIX_NAMELOOKUP_H
