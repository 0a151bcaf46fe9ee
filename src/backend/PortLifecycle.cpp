// Opens and closes of one port: settings -> transport -> session -> what
// runs its passes, and the way back. Both the public calls and a
// reconnection's reopen come here.

#include "backend/PortLifecycle.h"

#include <pthread.h>

#include <cerrno>
#include <string>

#include "network/NetworkAddress.h"
#include "support/Diagnostics.h"
#include "support/NotificationThread.h"
#include "wire/TtyTransport.h"

namespace uartix_detail
{

namespace
{

struct ThreadStart
{
    ReadBuffer* buffer;
    ReceiveOwner* passes;
    std::shared_ptr<PortSession> session; // keeps the session alive for the thread
};

} // namespace

bool PortLifecycle::refusesRate(const PortSettings& settings)
{
    if (settings.baudRate > 0)
        return false;
    const std::string why = "invalid baud rate " + std::to_string(settings.baudRate);
    diagnose(why + "\n");
    m_errors.record(tovenar::InvalidParameterError, 0, why);
    return true;
}

std::unique_ptr<Transport> PortLifecycle::openTransport(const PortSettings& settings,
                                                        NetworkTransport::Early& early)
{
    if (NetworkAddress::isNetworkName(settings.name))
        return NetworkTransport::open(settings, connect, m_errors, early);
    return TtyTransport::open(settings, exclusive.load(), {wantDtr.load(), wantRts.load(), wantHangUp.load()},
                              m_errors);
}

bool PortLifecycle::open(const PortSettings& settings)
{
    // Threads left behind by closes from slots are joined first, without
    // the lifecycle lock: the lock is never held while joining.
    m_sessions.reapExited();
    tovenar::IAutoLock lifecycle(&m_lifecycle);

    if (m_sessions.current())
    {
        // One session per port: a second open is refused.
        m_errors.record(tovenar::OpenError, 0, "already open");
        return false;
    }
    if (refusesRate(settings))
        return false;

    NetworkTransport::Early early;
    early.limit = ReadBuffer::limitFor(settings.readBufferSize);
    std::unique_ptr<Transport> transport = openTransport(settings, early);
    if (!transport)
        return false; // reported and recorded by the transport
    // Without a receive thread of its own a session may never wait: its
    // wake-up descriptor comes with the first wait.
    const std::shared_ptr<PortSession> session =
        PortSession::create(std::move(transport), settings.baudRate, settings.bitsPerCharacter(), m_errors,
                            !ownThread.load() || pooled.load());
    if (!session)
        return false;
    m_buffer.prepare(settings.readBufferSize, emptyAtOpen.exchange(false));
    m_buffer.countDropped(early.dropped);
    if (!early.bytes.empty())
        m_buffer.store(early.bytes.data(), static_cast<unsigned int>(early.bytes.size()));

    // Published before the thread starts, so that a slot called by its
    // first pass already finds the port open.
    m_sessions.add(session);
    m_published.fd = session->transport().descriptor();
    m_published.running = true;
    if (!startPasses(session))
    {
        const int startError = errno;
        m_published.running = false;
        m_sessions.detachCurrent();
        m_published.fd = -1;
        // The device goes back to what it was; the descriptor is still open.
        session->transport().restoreLine();
        session->thread().markThreadless();
        session->requestStop();
        session->finish(); // waits for any reader that got in meanwhile
        m_sessions.forget({session});
        m_errors.record(tovenar::SystemError, startError);
        return false;
    }
    m_published.thread = session->thread().handle();
    return true;
}

void PortLifecycle::stop(bool mayWait)
{
    // Before the session stops, while its descriptor is open; without the
    // lifecycle lock, which a pass's slot may be waiting for.
    leavePool(mayWait);
    // An open that waits for a network server holds the lifecycle lock:
    // end its wait first.
    connect.abort();
    std::vector<std::shared_ptr<PortSession>> pending;
    {
        tovenar::IAutoLock lifecycle(&m_lifecycle);
        // The current session's own receive thread never waits for itself.
        const tovenar::i_thread_t own = m_published.thread;
        if (mayWait && own != tovenar::i_thread_t() && ::pthread_equal(own, ::pthread_self()))
            mayWait = false;
        const std::shared_ptr<PortSession> current = m_sessions.detachCurrent();
        if (current)
            current->requestStop();
        m_published.fd = -1;
        m_published.running = false;
        m_published.thread = tovenar::i_thread_t();
        if (mayWait)
            pending = m_sessions.all();
    }
    // An open that joined the pool while the first look found nothing.
    leavePool(mayWait);
    m_buffer.wakeReaders();
    // Joined without any lock: a thread's last pass, its slots included,
    // may still take the port's locks. A second closer waits here too, for
    // the same sessions, until they are done.
    for (const auto& session : pending)
        session->finish();
    m_sessions.forget(pending);
}

std::shared_ptr<PortSession> PortLifecycle::passingBlock(const void* block)
{
    std::shared_ptr<PortSession> session = m_sessions.current();
    if (session && session->passBlock.load(std::memory_order_relaxed) == block)
        return session;
    // The last pass of a session that a close detached.
    for (const auto& other : m_sessions.all())
        if (other->passBlock.load(std::memory_order_relaxed) == block)
            return other;
    return nullptr;
}

bool PortLifecycle::inPool(const std::shared_ptr<PortSession>& session)
{
    tovenar::IAutoLock lock(&m_poolMutex);
    return m_poolSession == session;
}

bool PortLifecycle::startPasses(const std::shared_ptr<PortSession>& session)
{
    if (ownThread.load() && !pooled.load())
    {
        auto* start = new ThreadStart{&m_buffer, &m_passes, session};
        const int result = session->thread().start(&PortLifecycle::receiveThread, start);
        if (result == 0)
            return true;
        delete start;
        diagnose("Create read thread error.", true);
        errno = result; // for the caller's record
        return false;
    }
    if (ownThread.load())
        return joinPool(session);
    session->thread().markThreadless(); // the application runs the passes
    return true;
}

void* PortLifecycle::receiveThread(void* param)
{
    if (param == nullptr)
        return nullptr;
    auto* start = static_cast<ThreadStart*>(param);
    ReadBuffer& buffer = *start->buffer;
    ReceiveOwner& passes = *start->passes;
    std::shared_ptr<PortSession> session = start->session;
    delete start;

    t_onReceiveThread = true;
    ReceiveLoop(*session, buffer, passes).run();
    session->markExited();
    return nullptr;
}

bool PortLifecycle::joinPool(const std::shared_ptr<PortSession>& session)
{
    ReceivePool& pool = ReceivePool::shared();
    session->thread().markThreadless(); // the pool's threads run the passes
    {
        tovenar::IAutoLock lock(&m_poolMutex);
        m_poolSession = session;
    }
    errno = 0;
    ReceivePool::Entry* entry = pool.add(session->transport().descriptor(), m_poolClient, session);
    const int error = errno; // what failed in the pool, if anything said
    tovenar::IAutoLock lock(&m_poolMutex);
    if (entry == nullptr)
    {
        m_poolSession.reset();
        errno = error != 0 ? error : EMFILE;
        return false;
    }
    m_poolEntry = entry;
    return true;
}

void PortLifecycle::leavePool(bool mayWait)
{
    ReceivePool::Entry* entry;
    std::shared_ptr<PortSession> session;
    {
        tovenar::IAutoLock lock(&m_poolMutex);
        entry = m_poolEntry;
        m_poolEntry = nullptr;
        session = m_poolSession;
    }
    if (entry == nullptr)
        return;
    ReceivePool::shared().remove(entry, mayWait);
    tovenar::IAutoLock lock(&m_poolMutex);
    if (m_poolSession == session)
        m_poolSession.reset();
}

} // namespace uartix_detail
