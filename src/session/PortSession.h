/**
 * @file PortSession.h
 * @brief One successful open of a port: its transport, a wake-up
 *        descriptor that ends every wait once the session is told to stop
 *        (made by the first wait where the session has no receive thread),
 *        a descriptor that readers signal when a full read buffer gets
 *        room (made the first time a full buffer waits or is signalled, so
 *        that a port whose buffer never fills holds none), and the receive
 *        thread.
 *
 * The descriptors close once no call uses them and the receive thread has
 * ended, after a stop or after the device was lost, whichever comes first;
 * the kernel can then free a device that went away, and give its name to
 * the next one. Every call on the descriptors runs between enter() and
 * leave().
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_PORTSESSION_H
#define UARTIX_PORTSESSION_H

#include <atomic>
#include <memory>

#include "wire/ErrorRecord.h"
#include "support/RunThread.h"
#include "wire/Transport.h"

namespace uartix_detail
{

class PortSession final : public WireWait
{
public:
    /// A session over @p transport; null with SystemError recorded when the
    /// wake-up descriptor cannot be had (the transport is then dropped).
    /// With @p wakeOnDemand (a session without a receive thread of its own,
    /// which may never wait) the descriptor is made by the first wait, and
    /// a wait that cannot have one looks for the stop every few ms.
    static std::shared_ptr<PortSession> create(std::unique_ptr<Transport> transport, int baudRate,
                                               unsigned int frameBits, ErrorRecord& errors,
                                               bool wakeOnDemand = false);

    PortSession(std::unique_ptr<Transport> transport, int wakeFd, int baudRate, unsigned int frameBits);
    ~PortSession();

    PortSession(const PortSession&) = delete;
    PortSession& operator=(const PortSession&) = delete;

    Transport& transport() { return *m_transport; }
    RunThread& thread() { return m_thread; }

    // WireWait
    bool stopping() const override { return m_stopRequested.load(); }
    void sleep(long long ns) const override;
    short waitWire(short events, int timeoutMs = -1) const override;

    /// Ends every wait and releases exclusive access at once.
    void requestStop();

    /// Registers a call that uses the descriptors; false once they are
    /// closing (stopped, or lost and released).
    bool enter();
    void leave();

    /// The device hung up or failed; true for the first report only.
    bool markLost() { return !m_lost.exchange(true); }
    bool lost() const { return m_lost.load(); }

    /// The receive thread's last act: it touches nothing of the port after this.
    void markExited();
    bool hasExited() { return m_thread.hasExited(); }
    /// Joined, and the descriptors closed.
    bool finished();
    /// Joins the receive thread (or waits for whoever does) and waits until
    /// the descriptors are closed. After requestStop() or the loss, never on
    /// the session's own receive thread.
    void finish();

    /// A full read buffer waits for the reader instead of giving way: the
    /// reader reads the wire itself (@p synchronousReads), or the wire holds
    /// the sender back.
    bool holdsSender(bool synchronousReads) const
    {
        return synchronousReads || m_transport->holdsSenderBack();
    }

    /// A reader made room in a full read buffer.
    void signalRoom();
    /// Waits until a reader signals room or a stop comes.
    void waitForRoomSignal() const;
    /// Readable once a reader signalled room; the session's own, made on
    /// the first call; -1 when none can be had or the session closed.
    int roomDescriptor() const;
    std::atomic<bool> wantsRoom{false};

    // Bounds of a wait for bytes still on the line: never a spin, never a
    // stall of more than this.
    static constexpr long long kLineWaitMinNs = 200LL * 1000;
    static constexpr long long kLineWaitMaxNs = 50LL * 1000 * 1000;

    /// About the time @p bytes take on the line, within the bounds of a short wait.
    long long lineTimeNs(unsigned int bytes) const;
    /// The line now runs at @p baudRate with @p frameBits a character.
    void setLine(int baudRate, unsigned int frameBits)
    {
        m_baudRate = baudRate;
        m_frameBits = frameBits;
    }

    // The quiet-line rule's state: set by the receive thread from just
    // before a read until the pass has been announced, so that a quiet-line
    // check never misses bytes that are neither on the wire nor announced;
    // and an announcement held back for such bytes, which the receive
    // thread makes again at the end of its pass.
    std::atomic<bool> passUnderWay{false};
    std::atomic<bool> announcementOwed{false};

    /// The block a pass of this session hands to the raw read while it
    /// reads, null otherwise: how the raw read knows which session's pass
    /// it serves. Passes of one session never overlap.
    std::atomic<const void*> passBlock{nullptr};
    /// That block, grown to the largest read asked for; only passes touch
    /// it. Left uninitialised: where the raw read stores straight into the
    /// ring, its pages are never touched.
    std::unique_ptr<char[]> passBuffer;
    unsigned int passBufferSize = 0;

private:
    // With m_mutex held.
    void closeIfDoneLocked();
    int roomLocked() const; // the room descriptor, made if need be
    void closeRoomLocked();
    void closeWakeLocked();
    // The wake-up descriptor, made if need be; -1 once the stop came first,
    // or where none can be had.
    int wakeDescriptor() const;

    static constexpr int kNoRoomSignalRetryMs = 1;
    static constexpr int kNoWakeSliceMs = 10;

    const std::unique_ptr<Transport> m_transport;
    mutable std::atomic<int> m_wakeFd; // made on demand with m_mutex held, else at once
    mutable std::atomic<int> m_roomFd{-1}; // made and closed with m_mutex held
    std::atomic<int> m_baudRate;
    std::atomic<unsigned int> m_frameBits;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_lost{false};
    RunThread m_thread;

    mutable tovenar::IMutex m_mutex; // leaf: the fields below, and the transport's exclusive lock
    tovenar::IConditionVariable m_changed;
    int m_users = 0;
    bool m_open = true;
};

} // namespace uartix_detail

#endif // UARTIX_PORTSESSION_H
