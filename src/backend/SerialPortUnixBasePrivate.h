/**
 * @file SerialPortUnixBasePrivate.h
 * @brief The POSIX backend's state that its callers never see, and what it
 *        answers to the rooms it runs: the receive loop's reports and the
 *        reconnector's requests.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_SERIALPORTUNIXBASEPRIVATE_H
#define UARTIX_SERIALPORTUNIXBASEPRIVATE_H

#include <atomic>
#include <memory>
#include <string>

#include "support/ConnectGate.h"
#include "wire/ErrorRecord.h"
#include "network/NetworkTransport.h"
#include "session/PortSession.h"
#include "wire/PortSettings.h"
#include "session/QuietInterval.h"
#include "session/ReadBuffer.h"
#include "session/ReceiveLoop.h"
#include "session/ReceivePool.h"
#include "discovery/Reconnector.h"
#include "support/RunThread.h"
#include "session/SessionCalls.h"
#include "Uartix/SerialPortUnixBase.h"

struct UartixUnixBase::Private final : uartix_detail::ReceiveOwner,
                                       uartix_detail::ReconnectTarget,
                                       uartix_detail::PoolClient
{
    explicit Private(UartixUnixBase& owner);

    UartixUnixBase& port;
    uartix_detail::ErrorRecord errors;
    uartix_detail::ReadBuffer buffer;
    uartix_detail::SessionCalls calls;

    tovenar::IMutex lifecycle; // serialises openPort() and closePort()
    uartix_detail::RunList<uartix_detail::PortSession> sessions;
    mutable tovenar::IMutex settingsMutex; // leaf: the seven stored settings
    uartix_detail::ConnectGate connect;

    // Wanted output lines (-1: leave as the device has them) and the
    // exclusive-access setting, for the next open.
    std::atomic<int> wantDtr{-1};
    std::atomic<int> wantRts{-1};
    std::atomic<int> wantHangUp{-1}; // HUPCL

    std::atomic<bool> exclusive{true};
    uartix_detail::QuietInterval interval;

    // Off: sessions get no receive thread; the application runs the passes.
    std::atomic<bool> ownThread{true};
    tovenar::IMutex callerPassLock; // one pass on a caller's thread at a time
    // On: sessions are served by the shared receive pool.
    std::atomic<bool> pooled{false};
    tovenar::IMutex poolMutex; // leaf: the two below
    std::shared_ptr<uartix_detail::PortSession> poolSession;
    uartix_detail::ReceivePool::Entry* poolEntry = nullptr;

    std::weak_ptr<uartix_detail::PortSession> restoredSession; // the watcher thread's own

    // Set by close(): what that open left unread is not the next one's,
    // which may be another device. A reconnection's reopen keeps it.
    std::atomic<bool> emptyAtOpen{false};

    tovenar::IMutex gateMutex; // leaf: callsUnderWay
    tovenar::IConditionVariable gateIdle;
    int callsUnderWay = 0;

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

    uartix_detail::PortSettings settingsSnapshot() const;
    /// A rate of 0 or below, which would hang up a real line: refused
    /// before the device is touched, with its diagnostic and error.
    bool refusesRate(const uartix_detail::PortSettings& settings);
    std::unique_ptr<uartix_detail::Transport> openTransport(const uartix_detail::PortSettings& settings,
                                                            uartix_detail::NetworkTransport::Early& early);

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
        return calls.onDevice(sessions.current(), request);
    }

    /// Keeps the wanted state for the next open and drives the line now
    /// when the port is open.
    void driveLine(tovenar::ModemLine line, std::atomic<int>& want, bool on);

    /// The raw read: within a receive pass its session's read-and-store
    /// step, otherwise the current session's.
    int readRaw(char* block, unsigned int size);

    /// readDataUnix() called from a receive pass of this port: the pass's
    /// read-and-store step on its session. -2 when not called so.
    int readInPass(char* block, unsigned int size);

    /// runReceivePass(): one pass of the current session on this thread.
    int callerPass();
    /// A session whose passes the application or the shared pool runs;
    /// false when the pool has no thread to give (errno set).
    bool startWithoutThread(const std::shared_ptr<uartix_detail::PortSession>& session);
    /// getReceiveDescriptor(): the current session's wire, -1 without one.
    int receiveDescriptor();
    /// Hands @p session's passes to the shared pool; false when it has no
    /// thread to give (errno set).
    bool joinPool(const std::shared_ptr<uartix_detail::PortSession>& session);
    /// The pool serves the current session no more; with @p mayWait a
    /// pass under way has ended.
    void leavePool(bool mayWait);

    /// peekData() and consumeData() on the current session.
    int view(tovenar::ReadView& view);
    int consume(int count);

    // ReceiveOwner
    unsigned int passMinimum() override;
    bool synchronousReads() override { return calls.synchronous(); }
    int readPass(uartix_detail::PortSession& session, std::vector<char>& block, unsigned int size) override;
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
