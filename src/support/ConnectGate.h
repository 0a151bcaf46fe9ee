/**
 * @file ConnectGate.h
 * @brief Lets a close end an open that waits for a network server: the
 *        open waits on the gate's descriptor as well, and abort() makes it
 *        readable.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_CONNECTGATE_H
#define UARTIX_CONNECTGATE_H

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "Uartix/ithread.hpp"

namespace uartix_detail
{

class ConnectGate
{
public:
    /// For the open: a descriptor that abort() makes readable, or -1.
    int begin()
    {
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        tovenar::IAutoLock lock(&m_mutex);
        m_fd = fd;
        m_aborted = false;
        return fd;
    }

    /// The open is done waiting: closes the descriptor; true when a close
    /// came meanwhile.
    bool end()
    {
        tovenar::IAutoLock lock(&m_mutex);
        if (m_fd != -1)
            ::close(m_fd);
        m_fd = -1;
        return m_aborted;
    }

    /// Ends the wait of an open that is connecting, if one is.
    void abort()
    {
        tovenar::IAutoLock lock(&m_mutex);
        if (m_fd == -1)
            return;
        m_aborted = true;
        const uint64_t one = 1;
        const ssize_t written = ::write(m_fd, &one, sizeof one);
        (void)written;
    }

private:
    tovenar::IMutex m_mutex; // leaf: the two fields below
    int m_fd = -1;
    bool m_aborted = false;
};

} // namespace uartix_detail

#endif // UARTIX_CONNECTGATE_H
