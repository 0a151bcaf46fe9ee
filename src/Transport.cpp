/*
 * Queries a wire's descriptor without consuming its input, and closes it once.
 */
#include "Transport.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace uartix_detail
{

Transport::~Transport()
{
    closeWire();
}

int Transport::bytesWaiting() const
{
    int count = 0;
    return ::ioctl(m_fd, FIONREAD, &count) == 0 ? count : -1;
}

bool Transport::hungUp() const
{
    pollfd wire = {m_fd, POLLIN | POLLRDHUP, 0};
    // The zero timeout makes this return at once.
    return ::poll(&wire, 1, 0) == 1 && (wire.revents & kFaultEvents) != 0;
}

void Transport::closeWire()
{
    if (m_fd < 0)
        return;
    releaseExclusive();
    ::close(m_fd);
    // A later call, such as the destructor's, then returns early.
    m_fd = -1;
}

} // namespace uartix_detail
