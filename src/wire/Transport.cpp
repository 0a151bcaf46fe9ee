/*
 * Pushes bytes through the writeSome() that a derived transport supplies, and gives default
 * answers for line control. The write loop waits only through the attached WireWait, so attach()
 * must come before the first write. It takes no lock itself: callers already hold the write lock.
 */
#include "wire/Transport.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "support/Deadline.h"

namespace uartix_detail
{

namespace
{

// How often a writer looks again while the far end has suspended our
// output; only then, so an ordinary write never waits for it.
constexpr long long kSuspendedCheckNs = 10LL * 1000 * 1000;

} // namespace

Transport::~Transport()
{
    // The derived part is gone by now, so releaseExclusive() reaches the empty base version; a
    // subclass holding a lock calls closeWire() in its own destructor.
    closeWire();
}

int Transport::bytesWaiting() const
{
    int count = 0;
    return ::ioctl(m_fd, FIONREAD, &count) == 0 ? count : -1;
}

bool Transport::hungUp() const
{
    // POLLRDHUP is reported only when asked for; plain input also makes poll() return 1, hence the
    // mask.
    pollfd wire = {m_fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&wire, 1, 0) == 1 && (wire.revents & kFaultEvents) != 0;
}

int Transport::writeRaw(const char* data, int size, bool honourSuspend, bool& failed, int timeoutMs)
{
    const Deadline deadline(timeoutMs);
    int written = 0;
    while (!failed && written < size && !wait().stopping())
    {
        if (honourSuspend && outputSuspended())
        {
            if (deadline.passed())
                break;
            if (!sendOwedControl(false))
                failed = true;
            wait().sleep(kSuspendedCheckNs);
            continue;
        }
        const ssize_t length = writeSome(data + written, static_cast<std::size_t>(size - written));
        if (length > 0)
            written += static_cast<int>(length);
        else if (length < 0 && wouldBlock(errno))
        {
            // Checked after the attempt, so a zero timeout still sends what fits: if 4 of 10 bytes
            // go, 4 is returned and failed stays false.
            if (deadline.passed())
                break;
            wait().waitWire(POLLOUT, deadline.remainingMs());
        }
        else
            failed = true;
    }
    return written;
}

int Transport::flushQueues(tovenar::BufferDirection)
{
    return kNotOnThisWire;
}

int Transport::setRs485(const tovenar::Rs485Settings&)
{
    return kNotOnThisWire;
}

int Transport::setLowLatency(bool)
{
    return kNotOnThisWire;
}

int Transport::lineErrorCounts(tovenar::LineErrorCounts&)
{
    return kNotOnThisWire;
}

int Transport::runningRate()
{
    return kNotOnThisWire;
}

int Transport::reconfigure(const PortSettings&)
{
    return kNotOnThisWire;
}

int Transport::setHangUpOnClose(bool)
{
    return kNotOnThisWire;
}

void Transport::closeWire()
{
    if (m_fd < 0)
        return;
    // Unlocking uses the descriptor, so it precedes close().
    releaseExclusive();
    ::close(m_fd);
    m_fd = -1;
}

} // namespace uartix_detail
