#include "backend/SerialPortUnixBasePrivate.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <typeinfo>

#include "support/Diagnostics.h"
#include "wire/LineConfig.h"
#include "network/NetworkAddress.h"
#include "support/NotificationThread.h"
#include "wire/TtyTransport.h"

using namespace tovenar;
using uartix_detail::PortSession;
using uartix_detail::Transport;

namespace
{

// The terminal line discipline holds at most this many unread bytes, so a
// larger minimum byte count could never be reached.
constexpr unsigned int kMostWaitingBytes = 4095;

// The port and session whose pass the calling receive thread is in, so
// that readDataUnix() called from the pass reads that session.
thread_local const void* t_passPort = nullptr;
thread_local PortSession* t_passSession = nullptr;

} // namespace

UartixUnixBase::Private::Private(UartixUnixBase& owner)
    : port(owner), errors(owner.m_lastError), buffer(owner.p_buffer),
      calls(errors, buffer, *owner.p_mutex, owner.m_operateMode), reconnector(*this)
{
}

UartixUnixBase::Private::Call::Call(Private& p) : m_p(p)
{
    m_p.enterPass();
}

UartixUnixBase::Private::Call::~Call()
{
    m_p.leavePass();
}

void UartixUnixBase::Private::waitForCalls()
{
    gateMutex.lock();
    while (callsUnderWay != 0)
        gateIdle.wait(gateMutex);
    gateMutex.unlock();
}

uartix_detail::PortSettings UartixUnixBase::Private::settingsSnapshot() const
{
    IAutoLock lock(&settingsMutex);
    uartix_detail::PortSettings s;
    s.name = port.m_portName;
    s.baudRate = port.m_baudRate;
    s.parity = port.m_parity;
    s.dataBits = port.m_dataBits;
    s.stopbits = port.m_stopbits;
    s.flowControl = port.m_flowControl;
    s.readBufferSize = port.m_readBufferSize;
    return s;
}

bool UartixUnixBase::Private::refusesRate(const uartix_detail::PortSettings& settings)
{
    if (settings.baudRate > 0)
        return false;
    const std::string why = "invalid baud rate " + std::to_string(settings.baudRate);
    uartix_detail::diagnose(why + "\n");
    errors.record(InvalidParameterError, 0, why);
    return true;
}

std::unique_ptr<Transport> UartixUnixBase::Private::openTransport(
    const uartix_detail::PortSettings& settings, uartix_detail::NetworkTransport::Early& early)
{
    if (uartix_detail::NetworkAddress::isNetworkName(settings.name))
        return uartix_detail::NetworkTransport::open(settings, connect, errors, early);
    return uartix_detail::TtyTransport::open(settings, exclusive.load(),
                                             {wantDtr.load(), wantRts.load(), wantHangUp.load()}, errors);
}

void UartixUnixBase::Private::driveLine(ModemLine line, std::atomic<int>& want, bool on)
{
    want = on ? 1 : 0;
    if (sessions.current())
        onDevice([&](PortSession& s) { return s.transport().setModemLine(line, on); });
}

int UartixUnixBase::Private::readRaw(char* block, unsigned int size)
{
    // Within a receive pass: that pass's session, whose descriptors its
    // own thread keeps open.
    const int inPass = readInPass(block, size);
    if (inPass != -2)
        return inPass;
    std::shared_ptr<PortSession> session = sessions.current();
    if (!session)
    {
        errors.record(NotOpenError, 0);
        return -1;
    }
    if (!session->enter())
    {
        calls.recordUnusable(*session);
        return -1;
    }
    const int length = calls.readAndStore(*session, block, size);
    session->leave();
    return length;
}

int UartixUnixBase::Private::readInPass(char* block, unsigned int size)
{
    if (t_passPort != this || t_passSession == nullptr)
        return -2;
    return calls.readAndStore(*t_passSession, block, size);
}

int UartixUnixBase::Private::callerPass()
{
    const std::shared_ptr<PortSession> session = sessions.current();
    if (!session)
    {
        errors.record(NotOpenError, 0);
        return -1;
    }
    bool inPool;
    {
        IAutoLock lock(&poolMutex);
        inPool = poolSession == session;
    }
    if (session->thread().handle() != i_thread_t() || inPool)
    {
        errors.record(InvalidParameterError, 0);
        return -1;
    }
    if (!session->enter())
    {
        calls.recordUnusable(*session);
        return -1;
    }
    int length = 0;
    // A slot that runs a pass from inside a pass finds nothing to do.
    if (::pthread_mutex_trylock(&callerPassLock.getLock()) == 0)
    {
        // Slots run here: a close from one must not wait for this pass.
        const bool onReceiveThread = uartix_detail::t_onReceiveThread;
        uartix_detail::t_onReceiveThread = true;
        length = uartix_detail::ReceiveLoop(*session, buffer, *this).passNow();
        uartix_detail::t_onReceiveThread = onReceiveThread;
        ::pthread_mutex_unlock(&callerPassLock.getLock());
    }
    session->leave();
    return length;
}

bool UartixUnixBase::Private::startWithoutThread(const std::shared_ptr<PortSession>& session)
{
    if (ownThread.load())
        return joinPool(session);
    session->thread().markThreadless(); // the application runs the passes
    return true;
}

int UartixUnixBase::Private::receiveDescriptor()
{
    const std::shared_ptr<PortSession> session = sessions.current();
    if (!session)
    {
        errors.record(NotOpenError, 0);
        return -1;
    }
    return session->lost() ? -1 : session->transport().descriptor();
}

bool UartixUnixBase::Private::joinPool(const std::shared_ptr<PortSession>& session)
{
    uartix_detail::ReceivePool& pool = uartix_detail::ReceivePool::shared();
    session->thread().markThreadless(); // the pool's threads run the passes
    {
        IAutoLock lock(&poolMutex);
        poolSession = session;
    }
    errno = 0;
    uartix_detail::ReceivePool::Entry* entry = pool.add(session->transport().descriptor(), *this, session);
    const int error = errno; // what failed in the pool, if anything said
    IAutoLock lock(&poolMutex);
    if (entry == nullptr)
    {
        poolSession.reset();
        errno = error != 0 ? error : EMFILE;
        return false;
    }
    poolEntry = entry;
    return true;
}

void UartixUnixBase::Private::leavePool(bool mayWait)
{
    uartix_detail::ReceivePool::Entry* entry;
    std::shared_ptr<PortSession> session;
    {
        IAutoLock lock(&poolMutex);
        entry = poolEntry;
        poolEntry = nullptr;
        session = poolSession;
    }
    if (entry == nullptr)
        return;
    uartix_detail::ReceivePool::shared().remove(entry, mayWait);
    IAutoLock lock(&poolMutex);
    if (poolSession == session)
        poolSession.reset();
}

void UartixUnixBase::Private::enterPass()
{
    IAutoLock lock(&gateMutex);
    ++callsUnderWay;
}

void UartixUnixBase::Private::leavePass()
{
    IAutoLock lock(&gateMutex);
    if (--callsUnderWay == 0)
        gateIdle.notifyAll();
}

long long UartixUnixBase::Private::poolPass(PortSession& session, int& roomFd)
{
    // The entry's own session, not the port's current one: after a close
    // and an open the next session has an entry (and a thread) of its own.
    if (!session.enter())
        return -1;
    uartix_detail::ReceiveLoop pass(session, buffer, *this);
    const int length = pass.passNow();
    long long outcome = length < 0 ? -1 : pass.retryAfterNs();
    if (length >= 0 && pass.awaitsRoom())
    {
        // The pool's own duplicate: the session may close its descriptor
        // once this pass is over.
        roomFd = ::fcntl(session.roomDescriptor(), F_DUPFD_CLOEXEC, 0);
        if (roomFd >= 0)
            outcome = uartix_detail::PoolClient::kAwaitRoom;
    }
    session.leave();
    return outcome;
}

int UartixUnixBase::Private::view(ReadView& out)
{
    if (!sessions.current())
    {
        errors.record(NotOpenError, 0);
        return -1;
    }
    unsigned int firstSize = 0;
    unsigned int secondSize = 0;
    const unsigned int total = calls.viewRing(out.first, firstSize, out.second, secondSize);
    out.firstSize = static_cast<int>(firstSize);
    out.secondSize = static_cast<int>(secondSize);
    return static_cast<int>(total);
}

int UartixUnixBase::Private::consume(int count)
{
    const std::shared_ptr<PortSession> session = sessions.current();
    if (count < 0 || !session)
    {
        if (!session)
            errors.record(NotOpenError, 0);
        return -1;
    }
    return static_cast<int>(calls.consumeRing(*session, static_cast<unsigned int>(count)));
}

unsigned int UartixUnixBase::Private::passMinimum()
{
    return std::min({port.getMinByteReadNotify(), kMostWaitingBytes, buffer.limit()});
}

int UartixUnixBase::Private::readPass(PortSession& session, std::vector<char>& block, unsigned int size)
{
    // The backend's own raw read goes straight into the ring: one copy
    // fewer. Only a subclass can have a raw read of its own, so a pass of
    // one goes through the virtual call, with a block, as it always did.
    if (typeid(port) == typeid(UartixUnixBase))
    {
        const int length = calls.readIntoRing(session, size);
        if (length != uartix_detail::SessionCalls::kNoRoom)
            return length;
    }
    if (block.size() < size)
        block.resize(size);
    t_passPort = this;
    t_passSession = &session;
    const int length = port.readDataUnix(block.data(), static_cast<int>(size));
    t_passPort = nullptr;
    t_passSession = nullptr;
    return length;
}

void UartixUnixBase::Private::passDone(PortSession&)
{
    port.readReady._emit();
}

void UartixUnixBase::Private::bytesWaiting(PortSession&)
{
    buffer.wakeReaders();
}

void UartixUnixBase::Private::deviceLost(PortSession& session)
{
    errors.record(ResourceError, EIO);
    buffer.wakeReaders();
    if (session.stopping())
        return;
    port.deviceLost._emit();
    // A slot may have closed the port meanwhile: then no wait.
    reconnector.lost();
}

uartix_detail::ReceiveOwner::ControlState UartixUnixBase::Private::sendOwedControl(PortSession& session)
{
    Transport& wire = session.transport();
    // A writer under way sends them before its next block: the receive
    // loop never waits behind it, nor for the far end to read.
    if (::pthread_mutex_trylock(&wire.writeLock().getLock()) != 0)
        return ControlWriterBusy;
    const bool sent = wire.sendOwedControl(false);
    ::pthread_mutex_unlock(&wire.writeLock().getLock());
    // A wire that failed shows it to the reader as a hang-up.
    return sent && wire.controlOwed() ? ControlWireFull : ControlSent;
}

std::string UartixUnixBase::Private::reconnectPath()
{
    return port.getPortName();
}

uartix_detail::ReconnectTarget::Reopened UartixUnixBase::Private::reopen(const std::string& path)
{
    // Looked at first, so that a device that is back but held by another
    // program costs no failed open (and no diagnostic) at every retry.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EBUSY ? ReopenedBusy : ReopenedNot;
    const bool held = exclusive.load() && uartix_detail::lockExclusive(fd) == -1;
    if (exclusive.load() && !held)
        uartix_detail::unlockExclusive(fd);
    ::close(fd);
    if (held)
        return ReopenedBusy;

    // The lost session goes first: one session per port. This thread runs
    // slots, so it does not wait for the old receive thread.
    port.stopThreadMonitor(false);
    const std::string named = port.getPortName();
    if (path != named)
        port.setPortName(path); // the device came back under another name
    if (port.openPort())
    {
        restoredSession = sessions.current();
        return ReopenedOpen;
    }
    if (path != named)
        port.setPortName(named);
    const int error = errors.systemError();
    return port.getLastError() == OpenError && (error == EBUSY || error == EWOULDBLOCK)
               ? ReopenedBusy
               : ReopenedFailed;
}

void UartixUnixBase::Private::restored()
{
    const std::shared_ptr<PortSession> session = restoredSession.lock();
    if (session && session == sessions.current() && !session->stopping())
        port.deviceRestored._emit();
}

unsigned long long UartixUnixBase::Private::intervalUs()
{
    return interval.us(port.m_readIntervalTimeoutMS.load(std::memory_order_relaxed),
                       [this] { return settingsSnapshot(); });
}

template <class Read>
int UartixUnixBase::Private::readToEnd(void* data, int size, int& count, const Read& read)
{
    if (size < 0 || count < 0 || count > size || (data == nullptr && size > 0))
        return InvalidParameterError;
    Call call(*this);
    const std::shared_ptr<PortSession> session = sessions.current();
    if (!session)
    {
        errors.record(NotOpenError, 0);
        return NotOpenError;
    }
    unsigned int held = static_cast<unsigned int>(count);
    const int why = read(session, static_cast<char*>(data), static_cast<unsigned int>(size), held);
    count = static_cast<int>(held);
    return why;
}

int UartixUnixBase::Private::readUntil(void* data, int size, std::string_view delimiter, int msecs, int& count)
{
    if (delimiter.empty())
        return InvalidParameterError;
    return readToEnd(data, size, count,
                     [&](const std::shared_ptr<PortSession>& session, char* bytes, unsigned int room,
                         unsigned int& held) { return calls.readUntil(session, bytes, room, held, delimiter, msecs); });
}

int UartixUnixBase::Private::readFrame(void* data, int size, int msecs, int& count)
{
    // A frame is what a quiet interval ends: without one there is none.
    if (intervalUs() == 0)
        return InvalidParameterError;
    return readToEnd(data, size, count,
                     [&](const std::shared_ptr<PortSession>& session, char* bytes, unsigned int room,
                         unsigned int& held) { return calls.readFrame(session, bytes, room, held, msecs); });
}
