/*
 * Writes the whole string in as many calls as it takes, going on after partial writes and
 * interruptions.
 */
#include "FdOutput.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

bool FdOutput::write(const std::string& bytes) const
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
        {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            // A full non-blocking descriptor: sleeps without a time limit, then lets the next
            // write() show whether it is writable or broken.
            pollfd p = {m_fd, POLLOUT, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        return false;
    }
    return true;
}
