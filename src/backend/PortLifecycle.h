/**
 * @file PortLifecycle.h
 * @brief A port's opens and closes: the lifecycle lock, the list of its
 *        sessions (the current one and those still ending), the choices an
 *        open takes (output lines, exclusive access, who runs the receive
 *        passes) and the shared pool's hold on the current session. Both
 *        the public openPort()/closePort() and a reconnection's reopen go
 *        through it. The passes it starts report to a ReceiveOwner and a
 *        PoolClient; it never calls the class that composes it.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_PORTLIFECYCLE_H
#define UARTIX_PORTLIFECYCLE_H

#include <atomic>
#include <memory>

#include "Uartix/ithread.hpp"
#include "network/NetworkTransport.h"
#include "session/PortSession.h"
#include "session/ReadBuffer.h"
#include "session/ReceiveLoop.h"
#include "session/ReceivePool.h"
#include "support/ConnectGate.h"
#include "support/RunThread.h"
#include "wire/ErrorRecord.h"
#include "wire/PortSettings.h"

namespace uartix_detail
{

class PortLifecycle
{
public:
    /// What the public class shows of the current session: its descriptor
    /// (-1 when closed), its receive thread (under the lifecycle lock) and
    /// that thread's run flag.
    struct Published
    {
        std::atomic<int>& fd;
        tovenar::i_thread_t& thread;
        std::atomic<bool>& running;
    };

    PortLifecycle(ErrorRecord& errors, ReadBuffer& buffer, ReceiveOwner& passes, PoolClient& poolClient,
                  const Published& published)
        : m_errors(errors), m_buffer(buffer), m_passes(passes), m_poolClient(poolClient), m_published(published)
    {
    }

    /// Opens a session with @p settings and starts what runs its passes;
    /// false with the failure recorded (see UartixUnixBase::openPort()).
    bool open(const PortSettings& settings);
    /// Detaches the current session and tells it to stop; with @p mayWait
    /// (never on the session's own receive thread) also waits for every
    /// session of the port to end.
    void stop(bool mayWait);

    std::shared_ptr<PortSession> current() { return m_sessions.current(); }
    /// The session, among the port's, whose pass hands @p block to the raw
    /// read; null when none does.
    std::shared_ptr<PortSession> passingBlock(const void* block);
    /// True while the shared pool runs @p session's passes.
    bool inPool(const std::shared_ptr<PortSession>& session);

    /// A rate of 0 or below, which would hang up a real line: refused
    /// before the device is touched, with its diagnostic and error.
    bool refusesRate(const PortSettings& settings);

    /// The receive thread's body; @p start is what open() gave it.
    static void* receiveThread(void* start);

    // Wanted output lines and HUPCL (-1: leave as the device has them) and
    // exclusive access, for the next open.
    std::atomic<int> wantDtr{-1};
    std::atomic<int> wantRts{-1};
    std::atomic<int> wantHangUp{-1};
    std::atomic<bool> exclusive{true};
    // Off: sessions get no receive thread; the application runs the passes.
    std::atomic<bool> ownThread{true};
    // On: sessions are served by the shared receive pool.
    std::atomic<bool> pooled{false};
    // Set by a close: what that open left unread is not the next one's,
    // which may be another device. A reconnection's reopen keeps it.
    std::atomic<bool> emptyAtOpen{false};
    // Ended by stop(), so that an open waiting for its server gives up.
    ConnectGate connect;

    /// The receive thread, the pool or the application: false when none
    /// can be had (errno set).
    bool startPasses(const std::shared_ptr<PortSession>& session);

private:
    std::unique_ptr<Transport> openTransport(const PortSettings& settings, NetworkTransport::Early& early);
    bool joinPool(const std::shared_ptr<PortSession>& session);
    /// The pool serves the current session no more; with @p mayWait a pass
    /// under way has ended.
    void leavePool(bool mayWait);

    ErrorRecord& m_errors;
    ReadBuffer& m_buffer;
    ReceiveOwner& m_passes;
    PoolClient& m_poolClient;
    Published m_published;

    tovenar::IMutex m_lifecycle; // open() and the first, brief step of stop()
    RunList<PortSession> m_sessions;
    tovenar::IMutex m_poolMutex; // leaf: the two below
    std::shared_ptr<PortSession> m_poolSession;
    ReceivePool::Entry* m_poolEntry = nullptr;
};

} // namespace uartix_detail

#endif // UARTIX_PORTLIFECYCLE_H
