/**
 * @file SerialPortUnixBasePrivate.h
 * @brief The POSIX backend's state that its callers never see, and what it
 *        answers to the rooms it runs: the receive loop's and the pool's
 *        reports and the reconnector's requests. It reaches the public class
 *        only through the hooks that class gave it (its signals, its raw
 *        read) and the fields it was handed at construction.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_SERIALPORTUNIXBASEPRIVATE_H
#define UARTIX_SERIALPORTUNIXBASEPRIVATE_H

#include <atomic>
#include <memory>
#include <string>

#include "Uartix/SerialPortUnixBase.h"
#include "backend/PortHooks.h"
#include "backend/PortLifecycle.h"
#include "backend/StoredSettings.h"
#include "discovery/Reconnector.h"
#include "session/Announcement.h"
#include "session/PortSession.h"
#include "session/QuietInterval.h"
#include "session/ReadBuffer.h"
#include "session/ReceiveLoop.h"
#include "session/ReceivePool.h"
#include "session/SessionCalls.h"
#include "wire/ErrorRecord.h"
#include "wire/PortSettings.h"

struct UartixUnixBase::Private final : uartix_detail::ReceiveOwner,
                                       uartix_detail::ReconnectTarget,
                                       uartix_detail::PoolClient
{
    /// The public class's fields that the rooms keep.
    struct Fields
    {
        std::atomic<int>& lastError;
        tovenar::RingBuffer<char>*& ring;
        tovenar::IMutex& portLock;
        const std::atomic<tovenar::OperateMode>& mode;
        const std::atomic<unsigned int>& intervalMs;
        const std::atomic<unsigned int>& minByteReadNotify;
        uartix_detail::StoredSettings::Fields settings;
        uartix_detail::PortLifecycle::Published published;
    };

    Private(const Fields& fields, uartix_detail::PortHooks hooks);

    const uartix_detail::PortHooks hooks;
    uartix_detail::ErrorRecord errors;
    uartix_detail::ReadBuffer buffer;
    uartix_detail::SessionCalls calls;
    uartix_detail::Announcement announcement;
    uartix_detail::StoredSettings settings;
    uartix_detail::PortLifecycle lifecycle;
    uartix_detail::QuietInterval interval;
    const std::atomic<unsigned int>& intervalMs;
    const std::atomic<unsigned int>& minByteReadNotify;

    tovenar::IMutex callerPassLock; // one pass on a caller's thread at a time

    std::weak_ptr<uartix_detail::PortSession> restoredSession; // the watcher thread's own

    // Every call and pass counts itself in and out without a lock. The
    // destructor's wait sets kCallsAwaited in the same word, so that the
    // call leaving last knows from its own decrement whether anyone waits;
    // only then does it take gateMutex (a leaf), and the wait ends on its
    // word, never on the count alone, which would let the destructor free
    // the mutex while that call still reaches for it.
    static constexpr unsigned int kCallsAwaited = 1u << 31;
    std::atomic<unsigned int> callsUnderWay{0}; // the count, and kCallsAwaited
    tovenar::IMutex gateMutex;
    tovenar::IConditionVariable gateIdle;
    bool lastCallLeft = false; // guarded by gateMutex

    // Last, so it goes first: its threads may still reach the rest.
    uartix_detail::Reconnector reconnector;

    /// Counts a call under way, so that the destructor can wait for it.
    class Call
    {
    public:
        explicit Call(Private& p);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        Private& m_p;
    };

    void waitForCalls();

    /// openPort() and a reconnection's reopen alike: the stored settings
    /// opened, and the reconnector told which device to wait for.
    bool open();

    /// The read interval in microseconds, in whatever unit it was set.
    unsigned long long intervalUs();
    /// The backend's readUntil() and readFrame(): the caller's buffer and
    /// count checked, then SessionCalls' on the current session.
    int readUntil(void* data, int size, std::string_view delimiter, int msecs, int& count);
    int readFrame(void* data, int size, int msecs, int& count);
    template <class Read>
    int readToEnd(void* data, int size, int& count, const Read& read);

    /// A device request on the current session (see SessionCalls::onDevice).
    template <class Request>
    int onDevice(const Request& request)
    {
        Call call(*this);
        return calls.onDevice(lifecycle.current(), request);
    }

    /// Keeps the wanted state for the next open and drives the line now
    /// when the port is open.
    void driveLine(tovenar::ModemLine line, std::atomic<int>& want, bool on);

    /// readDataUnix(): within a receive pass (@p block is the one the pass
    /// handed over) that pass's read-and-store step, the bytes in the block
    /// and in the ring; otherwise the current session's.
    int readRaw(char* block, unsigned int size);

    /// Set at each open: the port is the backend's own class, so nobody
    /// overrides its calls. A pass may then read straight into the ring's
    /// free space without the virtual raw read, one copy fewer (an override
    /// gets every pass's bytes in its block), and readAllData() takes the
    /// bytes itself rather than through readData().
    std::atomic<bool> ownCalls{false};

    /// The announcement rule's answers for the facade (see Announcement).
    tovenar::PassAnnouncement announcementAfterPass();
    bool announcementWhenQuiet();

    /// runReceivePass(): one pass of the current session on this thread.
    int callerPass();
    /// getReceiveDescriptor(): the current session's wire, -1 without one.
    int receiveDescriptor();

    /// peekData() and consumeData() on the current session.
    int view(tovenar::ReadView& view);
    int consume(int count);

    // ReceiveOwner
    unsigned int passMinimum() override;
    bool synchronousReads() override { return calls.synchronous(); }
    int readPass(uartix_detail::PortSession& session, unsigned int size) override;
    void passDone(uartix_detail::PortSession& session) override;
    void bytesWaiting(uartix_detail::PortSession& session) override;
    void deviceLost(uartix_detail::PortSession& session) override;
    ControlState sendOwedControl(uartix_detail::PortSession& session) override;

    // PoolClient
    long long poolPass(uartix_detail::PortSession& session, int& roomFd) override;
    void enterPass() override;
    void leavePass() override;

    // ReconnectTarget
    std::string reconnectPath() override;
    Reopened reopen(const std::string& path) override;
    void restored() override;
};

#endif // UARTIX_SERIALPORTUNIXBASEPRIVATE_H
