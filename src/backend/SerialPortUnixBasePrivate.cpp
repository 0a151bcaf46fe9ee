#include "backend/SerialPortUnixBasePrivate.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>

#include "support/NotificationThread.h"
#include "wire/LineConfig.h"

using namespace tovenar;
using uartix_detail::PortSession;
using uartix_detail::Transport;

namespace
{

// The terminal line discipline holds at most this many unread bytes, so a
// larger minimum byte count could never be reached.
constexpr unsigned int kMostWaitingBytes = 4095;

} // namespace

UartixUnixBase::Private::Private(const Fields& fields, uartix_detail::PortHooks portHooks)
    : hooks(std::move(portHooks)), errors(fields.lastError), buffer(fields.ring),
      calls(errors, buffer, fields.portLock, fields.mode), announcement(buffer), settings(fields.settings),
      lifecycle(errors, buffer, *this, *this, fields.published), intervalMs(fields.intervalMs),
      minByteReadNotify(fields.minByteReadNotify), reconnector(*this)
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
    // No call under way: none will reach for the lock either.
    if ((callsUnderWay.fetch_or(kCallsAwaited) & ~kCallsAwaited) == 0)
        return;
    gateMutex.lock();
    while (!lastCallLeft)
        gateIdle.wait(gateMutex);
    gateMutex.unlock();
}

void UartixUnixBase::Private::driveLine(ModemLine line, std::atomic<int>& want, bool on)
{
    want = on ? 1 : 0;
    if (lifecycle.current())
        onDevice([&](PortSession& s) { return s.transport().setModemLine(line, on); });
}

bool UartixUnixBase::Private::open()
{
    const uartix_detail::PortSettings opened = settings.snapshot();
    if (!lifecycle.open(opened))
        return false;
    reconnector.opened(opened.name);
    return true;
}

int UartixUnixBase::Private::readRaw(char* block, unsigned int size)
{
    // Within a receive pass: that pass's session, whose descriptors its
    // own driver keeps open. The block gets the bytes, as an override that
    // calls this read expects, and so does the ring.
    const std::shared_ptr<PortSession> passing = block != nullptr ? lifecycle.passingBlock(block) : nullptr;
    if (passing)
        return calls.readAndStore(*passing, block, size);
    std::shared_ptr<PortSession> session = lifecycle.current();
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

tovenar::PassAnnouncement UartixUnixBase::Private::announcementAfterPass()
{
    return announcement.afterPass(intervalUs());
}

bool UartixUnixBase::Private::announcementWhenQuiet()
{
    return announcement.lineQuiet(lifecycle.current(), passMinimum(), calls.synchronous());
}

int UartixUnixBase::Private::callerPass()
{
    const std::shared_ptr<PortSession> session = lifecycle.current();
    if (!session)
    {
        errors.record(NotOpenError, 0);
        return -1;
    }
    if (session->thread().handle() != i_thread_t() || lifecycle.inPool(session))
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

int UartixUnixBase::Private::receiveDescriptor()
{
    const std::shared_ptr<PortSession> session = lifecycle.current();
    if (!session)
    {
        errors.record(NotOpenError, 0);
        return -1;
    }
    return session->lost() ? -1 : session->transport().descriptor();
}

void UartixUnixBase::Private::enterPass()
{
    callsUnderWay.fetch_add(1);
}

void UartixUnixBase::Private::leavePass()
{
    if (callsUnderWay.fetch_sub(1) == (kCallsAwaited | 1u))
    {
        // The last call out while the destructor waits: it tells the wait
        // under the lock, so the wait cannot end before this has let it go.
        IAutoLock lock(&gateMutex);
        lastCallLeft = true;
        gateIdle.notifyAll();
    }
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
    if (!lifecycle.current())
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
    const std::shared_ptr<PortSession> session = lifecycle.current();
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
    return std::min({minByteReadNotify.load(std::memory_order_relaxed), kMostWaitingBytes, buffer.limit()});
}

int UartixUnixBase::Private::readPass(PortSession& session, unsigned int size)
{
    // The backend's own raw read goes straight into the ring; only a ring
    // at its limit takes the bytes through the block, where the newest win.
    if (ownCalls.load(std::memory_order_relaxed))
    {
        const int length = calls.readIntoRing(session, size);
        if (length != uartix_detail::SessionCalls::kNoRoom)
            return length;
    }
    // Otherwise through the public class's raw read, which a subclass may
    // override; the block tells that read which pass it serves.
    if (session.passBufferSize < size)
    {
        session.passBuffer.reset(new char[size]);
        session.passBufferSize = size;
    }
    char* block = session.passBuffer.get();
    session.passBlock.store(block, std::memory_order_relaxed);
    const int length = hooks.rawRead(block, static_cast<int>(size));
    session.passBlock.store(nullptr, std::memory_order_relaxed);
    return length;
}

void UartixUnixBase::Private::passDone(PortSession&)
{
    hooks.readReady();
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
    hooks.deviceLost();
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
    return settings.name();
}

uartix_detail::ReconnectTarget::Reopened UartixUnixBase::Private::reopen(const std::string& path)
{
    // Looked at first, so that a device that is back but held by another
    // program costs no failed open (and no diagnostic) at every retry.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EBUSY ? ReopenedBusy : ReopenedNot;
    const bool exclusive = lifecycle.exclusive.load();
    const bool held = exclusive && uartix_detail::lockExclusive(fd) == -1;
    if (exclusive && !held)
        uartix_detail::unlockExclusive(fd);
    ::close(fd);
    if (held)
        return ReopenedBusy;

    // The lost session goes first: one session per port. This thread runs
    // slots, so it does not wait for the old receive thread.
    lifecycle.stop(false);
    const std::string named = settings.name();
    if (path != named)
        settings.setName(path); // the device came back under another name
    if (open())
    {
        restoredSession = lifecycle.current();
        return ReopenedOpen;
    }
    if (path != named)
        settings.setName(named);
    const uartix_detail::ErrorRecord::Cause cause = errors.cause();
    const int error = cause.systemError;
    return cause.code == OpenError && (error == EBUSY || error == EWOULDBLOCK)
               ? ReopenedBusy
               : ReopenedFailed;
}

void UartixUnixBase::Private::restored()
{
    const std::shared_ptr<PortSession> session = restoredSession.lock();
    if (session && session == lifecycle.current() && !session->stopping())
        hooks.deviceRestored();
}

unsigned long long UartixUnixBase::Private::intervalUs()
{
    return interval.us(intervalMs.load(std::memory_order_relaxed), [this] { return settings.snapshot(); });
}

template <class Read>
int UartixUnixBase::Private::readToEnd(void* data, int size, int& count, const Read& read)
{
    if (size < 0 || count < 0 || count > size || (data == nullptr && size > 0))
        return InvalidParameterError;
    Call call(*this);
    const std::shared_ptr<PortSession> session = lifecycle.current();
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
