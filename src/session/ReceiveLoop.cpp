#include "session/ReceiveLoop.h"

#include <algorithm>

#include "session/Announcement.h"

namespace uartix_detail
{

namespace
{

// The most one pass reads: well above what a terminal holds, and it keeps
// a large ring from costing a block of its size, zeroed, per open port.
constexpr unsigned int kMostPerPass = 64 * 1024;

// Back-off while the wire cannot say how much is waiting but has not hung
// up either, so that a fault does not turn the wait into a spin.
constexpr long long kFaultBackoffNs = 5LL * 1000 * 1000;

// How long control bytes owed may wait for a writer that holds the wire.
constexpr int kWriterBusyRetryMs = 10;

// How soon a pass that found no room for waiting bytes looks again.
constexpr long long kNoRoomRetryNs = 1000LL * 1000;

// What a terminal's line discipline holds: a read that filled an ask of
// no more than this has most likely emptied it.
constexpr unsigned int kTerminalQueueBytes = 4096;

} // namespace

long long ReceiveLoop::PartialWait::next(const PortSession& session, unsigned int count,
                                         unsigned int minimum)
{
    if (count == m_lastCount)
        m_waitNs = std::min(m_waitNs * 2, PortSession::kLineWaitMaxNs);
    else
        m_waitNs = session.lineTimeNs(minimum - count);
    m_lastCount = count;
    return m_waitNs;
}

void ReceiveLoop::run()
{
    PartialWait partial;
    // With a minimum of one byte the loop reads without asking the wire how
    // much waits first, and polls only after a read that left it empty: the
    // system calls of a plain poll() + read() loop.
    bool mayBeEmpty = true;
    while (!m_session.stopping() && !m_session.lost())
    {
        serveControl();
        const unsigned int minimum = m_owner.passMinimum();
        if (minimum == 1)
        {
            if (mayBeEmpty && !awaitInput())
                continue;
        }
        else if (!enoughWaiting(partial, minimum))
            continue;
        partial.reset();

        const unsigned int room = m_buffer.roomForPass(m_session.holdsSender(m_owner.synchronousReads()));
        if (room == 0)
        {
            m_session.wantsRoom = true;
            if (m_buffer.roomForPass(true) == 0)
                m_session.waitForRoomSignal();
            m_session.wantsRoom = false;
            continue;
        }
        const unsigned int asked = std::min(room, kMostPerPass);
        const int length = readAndAnnounce(asked, minimum);
        if (length < 0)
            continue;
        if (m_session.stopping())
            break; // closed during the pass: no announcement after close
        // Another read at once only after one that the ask cut short; a
        // read into empty input costs as much as the poll() it saves.
        mayBeEmpty = static_cast<unsigned int>(length) < asked || asked <= kTerminalQueueBytes;
    }
}

int ReceiveLoop::passNow()
{
    m_retryNs = 0;
    m_awaitsRoom = false;
    if (m_session.stopping() || m_session.lost())
        return -1;
    serveControl();
    const unsigned int minimum = m_owner.passMinimum();
    if (minimum != 1)
    {
        const int count = m_session.transport().bytesWaiting();
        // Nothing waits, yet the caller found the wire readable: a hang-up
        // (or a fault) that no later pass would see otherwise.
        if (count <= 0 && m_session.transport().hungUp())
        {
            reportLost();
            return -1;
        }
        // Fewer than the minimum after a hang-up: no more will come, so what
        // did is read now (asked only then, not on every pass).
        const bool belowMinimum = count >= 0 && static_cast<unsigned int>(count) < minimum;
        if (count < 0 || (belowMinimum && !(count > 0 && m_session.transport().hungUp())))
        {
            if (count > 0)
            {
                m_owner.bytesWaiting(m_session);
                m_retryNs = m_session.lineTimeNs(minimum - static_cast<unsigned int>(count));
            }
            return 0;
        }
    }
    const bool hold = m_session.holdsSender(m_owner.synchronousReads());
    unsigned int room = m_buffer.roomForPass(hold);
    if (room == 0)
    {
        // Asked before looking again, so that a read in between signals.
        m_session.wantsRoom = true;
        room = m_buffer.roomForPass(hold);
        if (room == 0)
        {
            m_retryNs = kNoRoomRetryNs;
            m_awaitsRoom = true;
            return 0;
        }
    }
    if (m_session.wantsRoom.load(std::memory_order_relaxed))
        m_session.wantsRoom = false;
    const int length = readAndAnnounce(std::min(room, kMostPerPass), minimum);
    return m_session.stopping() ? -1 : length;
}

int ReceiveLoop::readAndAnnounce(unsigned int asked, unsigned int minimum)
{
    Announcement::passBegins(m_session);
    const int length = m_owner.readPass(m_session, asked);
    if (length < 0)
    {
        Announcement::passAbandoned(m_session);
        reportLost();
        return -1;
    }
    if (m_session.stopping())
        return length; // closed during the pass: no announcement after close
    if (Announcement::announcesPass(length, minimum))
        m_owner.passDone(m_session);
    if (Announcement::passEnds(m_session))
        m_owner.passDone(m_session);
    return length;
}

void ReceiveLoop::serveControl()
{
    m_control = m_session.transport().controlOwed() ? m_owner.sendOwedControl(m_session)
                                                    : ReceiveOwner::ControlSent;
}

short ReceiveLoop::waitForInput()
{
    const bool wantRoom = m_control == ReceiveOwner::ControlWireFull;
    const int timeoutMs = m_control == ReceiveOwner::ControlWriterBusy ? kWriterBusyRetryMs : -1;
    return m_session.waitWire(wantRoom ? POLLIN | POLLOUT : POLLIN, timeoutMs);
}

bool ReceiveLoop::awaitInput()
{
    const short events = waitForInput();
    if ((events & POLLIN) != 0)
        return true;
    if ((events & Transport::kFaultEvents) != 0)
        return !faultEndsInput();
    return false;
}

bool ReceiveLoop::enoughWaiting(PartialWait& partial, unsigned int minimum)
{
    const int count = m_session.transport().bytesWaiting();
    if (count < 0)
    {
        if (m_session.transport().hungUp())
            reportLost();
        else
            m_session.sleep(kFaultBackoffNs);
        return false;
    }
    const unsigned int waiting = static_cast<unsigned int>(count);
    if (waiting >= minimum)
        return true;
    if (waiting > 0)
    {
        // No more will come: what did is read, and the hang-up is seen
        // once the wire is empty. A socket counts the bytes before its end
        // whatever follows, so the count alone would wait for ever.
        if (m_session.transport().hungUp())
            return true;
        m_owner.bytesWaiting(m_session); // a synchronous read would take these
        m_session.sleep(partial.next(m_session, waiting, minimum));
    }
    else if ((waitForInput() & Transport::kFaultEvents) != 0)
        faultEndsInput();
    return false;
}

bool ReceiveLoop::faultEndsInput()
{
    if (m_session.transport().bytesWaiting() > 0)
        return false;
    reportLost();
    return true;
}

void ReceiveLoop::reportLost()
{
    if (m_session.markLost())
        m_owner.deviceLost(m_session);
}

} // namespace uartix_detail
