#include "session/Announcement.h"

#include <poll.h>

#include <algorithm>

namespace uartix_detail
{

tovenar::PassAnnouncement Announcement::afterPass(unsigned long long intervalUs)
{
    tovenar::PassAnnouncement step;
    step.quietUs = intervalUs;
    if (intervalUs == 0)
    {
        step.now = true;
        return step;
    }
    // A stream that never pauses must not overrun the ring while the
    // countdown waits for a quiet line: announce now. The countdown goes
    // on, so that a frame longer than half the ring still gets its end once
    // the line is quiet.
    step.now = m_buffer.halfFull();
    return step;
}

bool Announcement::lineQuiet(const std::shared_ptr<PortSession>& session, unsigned int minimum,
                             bool synchronousReads)
{
    if (!session || !session->enter())
        return true;
    // Owed first, then the wire, then the pass: a pass that begins after
    // the wire was seen empty reads bytes that came after it.
    session->announcementOwed = true;
    // Every byte stored by now came before the quiet interval: if the line
    // proves quiet, the frame ends here. A byte stored later was read by a
    // pass that either runs now or has taken the debt, so the line is not
    // called quiet, or came after the wire was seen empty.
    const unsigned long long frameEnd = m_buffer.storedCount();
    bool pending = false;
    // A terminal counts in FIONREAD only bytes its line discipline already
    // has; bytes a pseudo-terminal accepted are handed over later, by a
    // kernel worker that load can hold up for milliseconds. poll() hands
    // them over first, so a frame's late half is counted, not cut off.
    session->waitWire(POLLIN, 0);
    const int waiting = session->transport().bytesWaiting();
    if (waiting > 0 && static_cast<unsigned int>(waiting) >= std::max(minimum, 1u) &&
        m_buffer.roomForPass(session->holdsSender(synchronousReads)) > 0)
        pending = true;
    if (session->passUnderWay.load())
        pending = true;
    // Not pending, and the receive driver has not taken the debt: the line
    // is quiet. Taken: it announces again, so the caller holds back.
    if (!pending && !session->announcementOwed.exchange(false))
        pending = true;
    session->leave();
    if (!pending)
        m_buffer.markFrameEnd(frameEnd);
    return !pending;
}

bool Announcement::passEnds(PortSession& session)
{
    session.passUnderWay = false;
    return session.announcementOwed.load() && session.announcementOwed.exchange(false);
}

} // namespace uartix_detail
