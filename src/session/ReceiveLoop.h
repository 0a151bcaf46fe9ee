/**
 * @file ReceiveLoop.h
 * @brief The body of a port's receive thread: waits for bytes on the
 *        session's wire, has them read and stored a pass at a time, and
 *        tells its owner what happened. When a pass is announced is the
 *        Announcement room's rule. It never emits a signal, starts other
 *        machinery or sends a byte itself.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_RECEIVELOOP_H
#define UARTIX_RECEIVELOOP_H

#include "session/PortSession.h"
#include "session/ReadBuffer.h"

namespace uartix_detail
{

/// What the receive loop reports to, and asks of, the port that runs it.
class ReceiveOwner
{
public:
    /// What became of control bytes owed to the far end.
    enum ControlState
    {
        ControlSent,      // nothing is owed now
        ControlWireFull,  // the wire takes no more now: wait until it does
        ControlWriterBusy // a writer holds the wire and sends them next
    };

    /// The bytes that must wait on the wire before a pass reads them, no
    /// more than the wire and the read buffer can hold.
    virtual unsigned int passMinimum() = 0;
    virtual bool synchronousReads() = 0;
    /// One read-and-store step of at most @p size bytes: the count, 0 when
    /// nothing came, -1 when the device is gone.
    virtual int readPass(PortSession& session, unsigned int size) = 0;
    /// A pass is done that the application is to be told of.
    virtual void passDone(PortSession& session) = 0;
    /// Bytes wait on the wire that a synchronous read would take now.
    virtual void bytesWaiting(PortSession& session) = 0;
    /// The device hung up or failed; reported once, after which the loop ends.
    virtual void deviceLost(PortSession& session) = 0;
    /// Control bytes are owed: send what the wire takes without waiting.
    virtual ControlState sendOwedControl(PortSession& session) = 0;

protected:
    ~ReceiveOwner() = default;
};

class ReceiveLoop
{
public:
    ReceiveLoop(PortSession& session, ReadBuffer& buffer, ReceiveOwner& owner)
        : m_session(session), m_buffer(buffer), m_owner(owner)
    {
    }

    /// Runs until the session stops or its device is lost.
    void run();
    /// One pass on the caller's thread, for a session without a receive
    /// thread: never waits. The count read (and announced), 0 when there
    /// was nothing to read (fewer than the minimum, or no room), -1 when
    /// the device is gone or the session stops.
    int passNow();
    /// After a passNow() that left bytes waiting (fewer than the minimum,
    /// or no room for them): about when to look again, in ns; else 0.
    long long retryAfterNs() const { return m_retryNs; }
    /// After a passNow() that found no room in the read buffer: the session
    /// now wants the room signal, which a read that takes bytes gives.
    bool awaitsRoom() const { return m_awaitsRoom; }

private:
    /// Waits for the rest of a partial chunk for about the time the missing
    /// bytes take on the line, longer each time nothing more came.
    class PartialWait
    {
    public:
        long long next(const PortSession& session, unsigned int count, unsigned int minimum);
        void reset() { m_lastCount = 0; }

    private:
        unsigned int m_lastCount = 0;
        long long m_waitNs = 0;
    };

    /// Sends owed control bytes through the owner, and notes how to wait.
    void serveControl();
    /// Waits for input (and for room, when control is owed); the wire's revents.
    short waitForInput();
    /// Waits until the wire has input or a fault; false when there is
    /// nothing to read (a stop, owed control to send, a reported hang-up).
    bool awaitInput();
    /// With a minimum above one (or of zero): true once that many bytes
    /// wait; otherwise waits a little, or for input, and gives false.
    bool enoughWaiting(PartialWait& partial, unsigned int minimum);
    /// After poll() reported a hang-up or error: bytes that came before it
    /// are still read first; with none left the device is reported lost.
    bool faultEndsInput();
    void reportLost();
    /// Reads at most @p asked bytes and announces the pass: the count, or
    /// -1 when the device is gone (reported).
    int readAndAnnounce(unsigned int asked, unsigned int minimum);

    PortSession& m_session;
    ReadBuffer& m_buffer;
    ReceiveOwner& m_owner;
    ReceiveOwner::ControlState m_control = ReceiveOwner::ControlSent;
    long long m_retryNs = 0;
    bool m_awaitsRoom = false;
};

} // namespace uartix_detail

#endif // UARTIX_RECEIVELOOP_H
