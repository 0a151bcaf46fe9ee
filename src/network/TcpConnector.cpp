#include "network/TcpConnector.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "support/AbortableWait.h"
#include "network/NameLookup.h"
#include "network/NetworkAddress.h"

namespace uartix_detail
{

namespace
{

/// Waits for the connect on @p fd to finish; 0 or an errno value.
int finishConnect(int fd, int abortFd, std::chrono::steady_clock::time_point deadline)
{
    if (const int waited = waitOrAbort(fd, POLLOUT, abortFd, deadline))
        return waited;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

} // namespace

int TcpConnector::connect(const NetworkAddress& address, int abortFd, std::string& reason)
{
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(address.connectTimeoutMs());
    std::shared_ptr<const addrinfo> found;
    if (const int error = NameLookup::resolve(address.host(), address.port(), abortFd, deadline, found, reason))
    {
        errno = error;
        return -1;
    }

    int lastError = ECONNREFUSED;
    int fd = -1;
    for (const addrinfo* entry = found.get(); entry != nullptr && fd == -1; entry = entry->ai_next)
    {
        fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      entry->ai_protocol);
        if (fd == -1)
        {
            lastError = errno;
            continue;
        }
        int error = 0;
        if (::connect(fd, entry->ai_addr, entry->ai_addrlen) != 0)
            error = errno == EINPROGRESS ? finishConnect(fd, abortFd, deadline) : errno;
        if (error != 0)
        {
            ::close(fd);
            fd = -1;
            lastError = error;
            if (error == ECANCELED || error == ETIMEDOUT)
                break;
        }
    }
    if (fd == -1)
    {
        reason = lastError == ECANCELED ? "closed while connecting" : std::strerror(lastError);
        errno = lastError;
        return -1;
    }
    // A serial line's bytes are small and late ones hurt: no coalescing.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

} // namespace uartix_detail
