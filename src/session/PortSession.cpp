/*
 * Keeps one opened transport usable while calls and the receive thread need it, then closes its
 * descriptors once. A call enters, waits or transfers, and leaves; the wake-up descriptor, which
 * nothing reads back, ends each wait once a stop is signalled. Stop, loss, thread exit and the
 * number of calls inside together decide when closing is due, judged under the one mutex. The call
 * that completes the condition closes, or finish() does, since requestStop() itself closes
 * nothing.
 */
#include "session/PortSession.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "Uartix/itimer.hpp"

using namespace tovenar;

namespace uartix_detail
{

namespace
{

void signalEvent(int eventFd)
{
    const uint64_t one = 1;
    // The count is never read back for the wake-up: once set, every wait ends.
    const ssize_t written = ::write(eventFd, &one, sizeof one);
    (void)written;
}

} // namespace

std::shared_ptr<PortSession> PortSession::create(std::unique_ptr<Transport> transport, int baudRate,
                                                 unsigned int frameBits, ErrorRecord& errors,
                                                 bool wakeOnDemand)
{
    const int wakeFd = wakeOnDemand ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd == -1 && !wakeOnDemand)
    {
        // Saved first, because the calls made by restoreLine() may overwrite errno.
        const int error = errno;
        transport->restoreLine();
        errors.record(SystemError, error);
        return nullptr;
    }
    auto session = std::make_shared<PortSession>(std::move(transport), wakeFd, baudRate, frameBits);
    session->m_transport->attach(*session);
    return session;
}

PortSession::PortSession(std::unique_ptr<Transport> transport, int wakeFd, int baudRate,
                         unsigned int frameBits)
    : m_transport(std::move(transport)), m_wakeFd(wakeFd), m_baudRate(baudRate), m_frameBits(frameBits)
{
}

// Covers a session that never met the closing condition, for example one that was never stopped;
// after a normal close it does nothing.
PortSession::~PortSession()
{
    IAutoLock lock(&m_mutex);
    if (!m_open)
        return;
    m_open = false;
    m_transport->closeWire();
    closeRoomLocked();
    closeWakeLocked();
}

void PortSession::sleep(long long ns) const
{
    const int wakeFd = wakeDescriptor();
    if (wakeFd >= 0)
    {
        pollfd wake = {wakeFd, POLLIN, 0};
        const timespec timeout = {static_cast<time_t>(ns / 1000000000LL),
                                  static_cast<long>(ns % 1000000000LL)};
        ::ppoll(&wake, 1, &timeout, nullptr);
        return;
    }
    // Without a wake-up descriptor the stop is looked for between slices.
    const long long end = IMonotonicClock::nowNs() + ns;
    // The rest is measured against the clock, so a nanosleep() cut short by a signal is resumed:
    // 25 ms runs as about 10, 10 and 5.
    for (long long left = ns; left > 0 && !stopping(); left = end - IMonotonicClock::nowNs())
    {
        const long long slice = std::min(left, kNoWakeSliceMs * 1000000LL);
        const timespec timeout = {static_cast<time_t>(slice / 1000000000LL),
                                  static_cast<long>(slice % 1000000000LL)};
        ::nanosleep(&timeout, nullptr);
    }
}

short PortSession::waitWire(short events, int timeoutMs) const
{
    const int wakeFd = wakeDescriptor();
    if (wakeFd < 0 && stopping())
        return 0;
    const short asked = (events & POLLIN) ? static_cast<short>(events | POLLRDHUP) : events;
    // poll() skips an entry with a negative descriptor, so a missing wake-up needs no second
    // array.
    pollfd fds[2] = {{m_transport->descriptor(), asked, 0}, {wakeFd, POLLIN, 0}};
    // Without a wake-up, a timeout of -1 or 50 becomes 10, so a result of 0 does not prove that
    // the caller's time has passed.
    const int most = wakeFd < 0 && (timeoutMs < 0 || timeoutMs > kNoWakeSliceMs) ? kNoWakeSliceMs : timeoutMs;
    if (::poll(fds, 2, most) < 0)
        return 0;
    return fds[0].revents;
}

int PortSession::wakeDescriptor() const
{
    const int wakeFd = m_wakeFd.load();
    if (wakeFd >= 0)
        return wakeFd;
    // The first wait of a session made without one: made here unless the
    // stop came first, which then needs no descriptor to be seen.
    IAutoLock lock(&m_mutex);
    // Tested again under the mutex requestStop() holds: either the stop finds this descriptor and
    // signals it, or the stop is seen here and none is made. Two first waiters also end up sharing
    // one.
    if (m_wakeFd.load() < 0 && m_open && !m_stopRequested.load())
        m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_wakeFd.load();
}

void PortSession::closeWakeLocked()
{
    const int wakeFd = m_wakeFd.exchange(-1);
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void PortSession::requestStop()
{
    IAutoLock lock(&m_mutex);
    m_stopRequested = true;
    if (m_open)
    {
        // The device is free once close() returns, also when the
        // descriptor itself closes later, at the end of a slot.
        m_transport->releaseExclusive();
        const int wakeFd = m_wakeFd.load();
        if (wakeFd >= 0) // else no wait began: each looks for the stop first
            signalEvent(wakeFd);
    }
}

bool PortSession::enter()
{
    IAutoLock lock(&m_mutex);
    // A lost device alone does not refuse entry; that happens once the descriptors have closed.
    if (m_stopRequested.load() || !m_open)
        return false;
    ++m_users;
    return true;
}

void PortSession::leave()
{
    IAutoLock lock(&m_mutex);
    --m_users;
    closeIfDoneLocked();
    m_changed.notifyAll();
}

void PortSession::markExited()
{
    // Must precede the check below, which closes nothing until the thread counts as exited.
    m_thread.markExited();
    IAutoLock lock(&m_mutex);
    closeIfDoneLocked();
    m_changed.notifyAll();
}

bool PortSession::finished()
{
    if (!m_thread.joined())
        return false;
    IAutoLock lock(&m_mutex);
    return !m_open;
}

void PortSession::finish()
{
    // Joined before the mutex is taken, because the ending thread needs that mutex in
    // markExited().
    m_thread.join();
    m_mutex.lock();
    closeIfDoneLocked();
    while (m_open)
    {
        m_changed.wait(m_mutex);
        closeIfDoneLocked();
    }
    m_mutex.unlock();
}

void PortSession::signalRoom()
{
    IAutoLock lock(&m_mutex);
    // Made here when the waiter has not made it yet: the count waits for it.
    if (m_open && roomLocked() >= 0)
        signalEvent(m_roomFd.load());
}

int PortSession::roomDescriptor() const
{
    IAutoLock lock(&m_mutex);
    return m_open ? roomLocked() : -1;
}

void PortSession::waitForRoomSignal() const
{
    const int wakeFd = wakeDescriptor();
    if (wakeFd < 0 && stopping())
        return;
    const int roomFd = roomDescriptor();
    pollfd fds[2] = {{roomFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // Without a room descriptor the buffer is looked at again in a while,
    // without a wake-up descriptor the stop.
    const int most = roomFd < 0 ? kNoRoomSignalRetryMs : wakeFd < 0 ? kNoWakeSliceMs : -1;
    // Reading resets the count, so several signals make one wake-up. A stop or a timeout returns
    // from here too, so the caller has to look at the buffer again.
    if (::poll(fds, 2, most) > 0 && (fds[0].revents & POLLIN))
    {
        uint64_t count;
        const ssize_t got = ::read(roomFd, &count, sizeof count);
        (void)got;
    }
}

int PortSession::roomLocked() const
{
    if (m_roomFd.load() < 0)
        m_roomFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_roomFd.load();
}

void PortSession::closeRoomLocked()
{
    const int roomFd = m_roomFd.exchange(-1);
    if (roomFd >= 0)
        ::close(roomFd);
}

long long PortSession::lineTimeNs(unsigned int bytes) const
{
    const long long bits = static_cast<long long>(bytes) * m_frameBits.load(std::memory_order_relaxed);
    // 10 bytes of 10 bits at 9600 baud give 10,416,666 ns. One such byte at 115200 gives 86,805
    // and is raised to 200,000; 1000 bytes at 9600 are cut to 50 ms. A rate of 0 counts as 1,
    // avoiding a division by zero.
    const long long ns = bits * 1000000000LL / std::max(m_baudRate.load(std::memory_order_relaxed), 1);
    return std::max(kLineWaitMinNs, std::min(ns, kLineWaitMaxNs));
}

void PortSession::closeIfDoneLocked()
{
    if (!m_open || m_users != 0 || !m_thread.hasExited() || !(m_stopRequested.load() || m_lost.load()))
        return;
    // Cleared before closing, so later checks return early and enter() refuses.
    m_open = false;
    m_transport->closeWire();
    closeRoomLocked();
    closeWakeLocked();
}

} // namespace uartix_detail
