/**
 * @file Announcement.h
 * @brief When the application is told that bytes came (readReady): the
 *        quiet-line rule for every receive driver (the port's own thread,
 *        the shared pool, the caller's passes). A pass is announced when it
 *        read bytes (or always, with a minimum of 0); before the line is
 *        quiet only once the ring is half full; at the end of a quiet
 *        interval only when no byte waits unannounced, which also ends a
 *        frame there; an announcement held back for such bytes is owed and
 *        made at the end of the pass that reads them.
 *
 * The one-shot timer that measures the quiet interval is the facade's; it
 * asks this room once per event, through the backend.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_ANNOUNCEMENT_H
#define UARTIX_ANNOUNCEMENT_H

#include <memory>

#include "session/PortSession.h"
#include "session/ReadBuffer.h"
#include "Uartix/SerialPort_global.h"

namespace uartix_detail
{

class Announcement
{
public:
    explicit Announcement(ReadBuffer& buffer) : m_buffer(buffer) {}

    /// After an announced pass, with a read interval of @p intervalUs (0:
    /// every chunk is announced as it comes): announce now, and (above 0)
    /// restart the countdown to the quiet line, whose end is asked of
    /// lineQuiet().
    tovenar::PassAnnouncement afterPass(unsigned long long intervalUs);

    /// At the end of a quiet interval, asked off the receive driver's
    /// thread: true when the line really was quiet (the frame then ends at
    /// what is stored now); false when bytes came that the receive driver
    /// has not announced yet (at least @p minimum waiting on the wire for a
    /// pass, or in a pass not yet announced): it then announces again once
    /// it has, so the caller holds back. @p synchronousReads: a full ring
    /// holds the sender back rather than give way.
    bool lineQuiet(const std::shared_ptr<PortSession>& session, unsigned int minimum, bool synchronousReads);

    /// The receive driver's side, around each read of a pass.
    static void passBegins(PortSession& session) { session.passUnderWay = true; }
    /// The read failed: nothing is to be announced.
    static void passAbandoned(PortSession& session) { session.passUnderWay = false; }
    /// Whether a pass that read @p length bytes, waiting for at least
    /// @p minimum, is announced: with a minimum of 0 even an empty one.
    static bool announcesPass(int length, unsigned int minimum) { return length > 0 || minimum == 0; }
    /// After the pass's own announcement: true when a quiet-line check held
    /// back for this pass's bytes, which owes the application one more.
    static bool passEnds(PortSession& session);

private:
    ReadBuffer& m_buffer;
};

} // namespace uartix_detail

#endif // UARTIX_ANNOUNCEMENT_H
