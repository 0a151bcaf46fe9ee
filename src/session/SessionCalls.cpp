#include "session/SessionCalls.h"

#include <algorithm>
#include <climits>

#include "support/Deadline.h"
#include "wire/LineConfig.h"

using namespace tovenar;

namespace uartix_detail
{

void SessionCalls::recordUnusable(const PortSession& session)
{
    if (session.lost() && !session.stopping())
        m_errors.record(ResourceError, EIO);
    else
        m_errors.record(NotOpenError, 0);
}

void SessionCalls::recordRequestFailure(const PortSession& session, int result, int error)
{
    if (session.stopping())
        m_errors.record(NotOpenError, 0);
    else if (result == Transport::kNotOnThisWire)
        m_errors.record(UnsupportedOperationError, 0);
    else if (result == Transport::kRefused)
        m_errors.record(InvalidParameterError, error);
    else
        m_errors.recordDeviceFailure(error);
}

unsigned int SessionCalls::takeFromRing(PortSession& session, void* data, unsigned int size)
{
    const unsigned int taken = m_buffer.take(static_cast<char*>(data), size);
    if (taken > 0 && session.wantsRoom.load())
        session.signalRoom();
    return taken;
}

void SessionCalls::clearRing(PortSession& session)
{
    m_buffer.clear();
    if (session.wantsRoom.load())
        session.signalRoom();
}

unsigned long long SessionCalls::readableNow(const std::shared_ptr<PortSession>& session)
{
    unsigned long long count = m_buffer.used();
    if (synchronous() && session && session->enter())
    {
        const int waiting = session->transport().bytesWaiting();
        if (waiting > 0)
            count += static_cast<unsigned int>(waiting);
        session->leave();
    }
    return count;
}

int SessionCalls::read(const std::shared_ptr<PortSession>& session, void* data, int size, int timeoutMs)
{
    if (!session)
    {
        m_errors.record(NotOpenError, 0);
        return -1;
    }
    if (!synchronous() && timeoutMs >= 0 && size > 0 && !waitReady(session, timeoutMs))
        return session->stopping() || session->lost() ? -1 : 0;
    IAutoLock lock(&m_portLock);
    // What the receive thread already took is older than anything still on
    // the device, so it is handed out first in both modes.
    const int fromRing = static_cast<int>(takeFromRing(*session, data, static_cast<unsigned int>(size)));
    if (!synchronous() || fromRing > 0 || size == 0)
        return fromRing;
    // The receive thread cannot take bytes meanwhile: it reads under the
    // port lock that this call holds.
    return readDevice(*session, data, size, timeoutMs);
}

int SessionCalls::readAll(const std::shared_ptr<PortSession>& session, char* data, unsigned int capacity)
{
    if (!session)
    {
        m_errors.record(NotOpenError, 0);
        return -1;
    }
    // Without the wire to read, the ring's own lock orders this take with a
    // pass's store, as for the in-place read: the port lock would only make
    // the take wait behind a pass's read of the wire.
    if (!synchronous())
        return static_cast<int>(takeFromRing(*session, data, capacity));
    IAutoLock lock(&m_portLock);
    const unsigned int fromRing = takeFromRing(*session, data, capacity);
    if (fromRing > 0 || !session->enter())
        return static_cast<int>(fromRing);
    const int waiting = session->transport().bytesWaiting();
    session->leave();
    if (waiting <= 0)
        return 0;
    // The bytes counted wait on the wire, so this read does not wait.
    const unsigned int size = std::min(static_cast<unsigned int>(waiting), capacity);
    return readDevice(*session, data, static_cast<int>(size));
}

int SessionCalls::discard(PortSession& session, BufferDirection direction)
{
    const int flushed = session.transport().flushQueues(direction);
    if (flushed < 0)
        return flushed;
    if ((direction & InputBuffer) != 0)
        clearRing(session);
    return 0;
}

bool SessionCalls::reconfigure(const std::shared_ptr<PortSession>& session, const PortSettings& settings)
{
    bool timedOut = false;
    bool refusedHere = false; // a setting refused before the device was asked
    const int result = onDevice(session, [&](PortSession& s) {
        const int applied = s.transport().reconfigure(settings);
        if (applied == 0)
            s.setLine(settings.baudRate, settings.bitsPerCharacter());
        else
        {
            timedOut = applied == -1 && errno == ETIMEDOUT;
            refusedHere = applied == Transport::kRefused && errno == 0;
        }
        return applied;
    });
    if (result == 0)
        return true;
    // A refusal, a closed port, a wire without line settings and a failed
    // device are recorded as such already; a server that never answered
    // has no errno of a failure, and a refusal of the library's own says why.
    if (timedOut)
        m_errors.record(TimeoutError, 0);
    else if (refusedHere)
        m_errors.record(InvalidParameterError, 0,
                        lineRefusal(settings.parity, settings.dataBits, settings.stopbits, settings.flowControl));
    return false;
}

int SessionCalls::drain(PortSession& session)
{
    Transport& wire = session.transport();
    for (;;)
    {
        const int queued = wire.outputQueue();
        if (queued < 0)
            return queued;
        // The queue count leaves out the UART's own FIFO and shift
        // register; where the driver reports them, they count too.
        if (queued == 0 && wire.transmitterEmpty())
            return 0;
        if (session.stopping())
            return -1;
        session.sleep(session.lineTimeNs(static_cast<unsigned int>(std::max(queued, 1))));
    }
}

int SessionCalls::readAndStore(PortSession& session, char* block, unsigned int size)
{
    IAutoLock lock(&m_portLock);
    if (session.stopping())
        return 0;
    const unsigned long long clears = m_buffer.clearCount();
    const ssize_t length = session.transport().readSome(block, size);
    if (length > 0)
        m_buffer.storeUnlessCleared(block, static_cast<unsigned int>(length), clears);
    return passResult(session, length, size);
}

int SessionCalls::readIntoRing(PortSession& session, unsigned int size)
{
    IAutoLock lock(&m_portLock);
    if (session.stopping())
        return 0;
    Transport& wire = session.transport();
    const long long length =
        m_buffer.fill(size, [&wire](char* place, unsigned int count)
                      { return static_cast<long long>(wire.readSome(place, count)); });
    if (length == ReadBuffer::kNoRoom)
        return kNoRoom;
    return passResult(session, length, size);
}

int SessionCalls::passResult(PortSession& session, long long length, unsigned int size)
{
    if (length > 0)
    {
        m_buffer.wakeReaders();
        return static_cast<int>(length);
    }
    if (length < 0 && Transport::wouldBlock(errno))
        return 0; // the counted bytes went to another reader of the terminal
    if (size == 0 || (length == 0 && !session.transport().hungUp()))
        return 0;
    return -1;
}

unsigned int SessionCalls::viewRing(const char*& first, unsigned int& firstSize, const char*& second,
                                    unsigned int& secondSize)
{
    return m_buffer.view(first, firstSize, second, secondSize);
}

unsigned int SessionCalls::consumeRing(PortSession& session, unsigned int count)
{
    const unsigned int consumed = m_buffer.consume(count);
    if (session.wantsRoom.load())
        session.signalRoom(); // also for 0: a view that ended lets a full ring give way again
    return consumed;
}

int SessionCalls::readDevice(PortSession& session, void* data, int size, int timeoutMs)
{
    if (session.lost())
    {
        m_errors.record(ResourceError, EIO);
        return -1;
    }
    if (!session.enter())
        return -1;
    const Deadline deadline(timeoutMs);
    Transport& wire = session.transport();
    int result = -1;
    for (;;)
    {
        if (session.lost())
        {
            m_errors.record(ResourceError, EIO);
            break;
        }
        const ssize_t length = wire.readSome(static_cast<char*>(data), static_cast<size_t>(size));
        if (length > 0)
        {
            result = static_cast<int>(length);
            break;
        }
        if (length < 0 && !Transport::wouldBlock(errno))
        {
            const int error = errno;
            if (wire.hungUp())
                m_errors.record(ResourceError, error);
            break;
        }
        if (length == 0 && wire.hungUp())
        {
            m_errors.record(ResourceError, EIO);
            break;
        }
        if (deadline.passed())
        {
            m_errors.record(TimeoutError, 0);
            result = 0;
            break;
        }
        session.waitWire(POLLIN, deadline.remainingMs());
        if (session.stopping())
            break;
    }
    session.leave();
    return result;
}

bool SessionCalls::waitReady(const std::shared_ptr<PortSession>& session, int timeoutMs)
{
    const int answer = awaitReadable(session, timeoutMs);
    if (answer == 0)
        m_errors.record(TimeoutError, 0);
    return answer > 0;
}

int SessionCalls::awaitReadable(const std::shared_ptr<PortSession>& session, int timeoutMs)
{
    const Deadline deadline(timeoutMs);
    return m_buffer.waitForReaders(deadline, [&] {
        if (readableNow(session) > 0)
            return 1;
        if (session->stopping())
            return -1;
        if (session->lost())
        {
            m_errors.record(ResourceError, EIO);
            return -1;
        }
        return 0;
    });
}

bool SessionCalls::discardUntilQuiet(const std::shared_ptr<PortSession>& session, unsigned int quietMs,
                                     int timeoutMs)
{
    const Deadline deadline(timeoutMs);
    const int quiet = static_cast<int>(std::min<unsigned int>(quietMs, INT_MAX));
    char dropped[4096];
    for (;;)
    {
        // A wait cut short by the deadline proves no quiet: it is a time-out.
        const int left = deadline.remainingMs();
        const bool last = left >= 0 && left < quiet;
        const int answer = awaitReadable(session, last ? left : quiet);
        if (answer < 0)
            return false;
        if (answer == 0)
        {
            if (last)
                m_errors.record(TimeoutError, 0);
            return !last;
        }
        // Bytes are there, so this read does not wait; the quiet starts again after them.
        if (read(session, dropped, static_cast<int>(sizeof dropped), 0) < 0)
            return false;
    }
}

int SessionCalls::writeAll(PortSession& session, const char* data, int size, int timeoutMs)
{
    if (session.lost())
    {
        m_errors.record(WriteError, EIO);
        return -1;
    }
    if (!session.enter())
    {
        m_errors.record(NotOpenError, 0);
        return -1;
    }
    Transport& wire = session.transport();
    int written = 0;
    bool failed = false;
    int error = 0;
    {
        IAutoLock lock(&wire.writeLock());
        // Control bytes owed go first; a timed write waits for them only
        // until its deadline, and no data may go ahead of them.
        const Deadline deadline(timeoutMs);
        failed = !wire.sendOwedControl(timeoutMs < 0);
        while (!failed && timeoutMs >= 0 && wire.controlOwed() && !deadline.passed() && !session.stopping())
        {
            session.waitWire(POLLOUT, deadline.remainingMs());
            failed = !wire.sendOwedControl(false);
        }
        if (!failed && (timeoutMs < 0 || !wire.controlOwed()))
            written = wire.writeAll(data, size, failed, deadline.remainingMs());
        if (failed)
            error = errno != 0 ? errno : EIO;
        else
            wire.sendOwedControl(false); // answers decoded meanwhile
    }
    session.leave();
    if (failed)
    {
        m_errors.record(WriteError, error);
        if (written == 0)
            return -1;
    }
    else if (written < size && !session.stopping())
        m_errors.record(TimeoutError, 0);
    return written;
}

template <class Take>
int SessionCalls::readToEnd(const std::shared_ptr<PortSession>& session, unsigned int size,
                            unsigned int& count, int timeoutMs, const Take& take)
{
    enum Answer
    {
        Ended = 1,
        Full,
        Closed,
        Lost
    };
    const Deadline deadline(timeoutMs);
    const int answer = m_buffer.waitForReaders(deadline, [&] {
        const unsigned int before = count;
        // What came is handed out before a stop or a loss is reported.
        const bool ended = take(session->stopping() || session->lost());
        if (count > before && session->wantsRoom.load())
            session->signalRoom();
        if (ended)
            return static_cast<int>(Ended);
        if (count >= size)
            return static_cast<int>(Full);
        if (session->stopping())
            return static_cast<int>(Closed);
        if (session->lost())
            return static_cast<int>(Lost);
        return 0;
    });
    int code = NoError;
    switch (answer)
    {
    case Ended:
        return NoError;
    case Full:
        code = BufferFullError;
        break;
    case Closed:
        code = NotOpenError;
        break;
    case Lost:
        code = ResourceError;
        break;
    default:
        code = TimeoutError;
        break;
    }
    // A full buffer is the caller's limit, not the port's failure.
    if (code != BufferFullError)
        m_errors.record(code, code == ResourceError ? EIO : 0);
    return code;
}

int SessionCalls::readUntil(const std::shared_ptr<PortSession>& session, char* data, unsigned int size,
                            unsigned int& count, std::string_view delimiter, int timeoutMs)
{
    return readToEnd(session, size, count, timeoutMs, [&](bool) {
        bool found = false;
        count = m_buffer.takeUntil(data, count, size, delimiter, found);
        return found;
    });
}

int SessionCalls::readFrame(const std::shared_ptr<PortSession>& session, char* data, unsigned int size,
                            unsigned int& count, int timeoutMs)
{
    return readToEnd(session, size, count, timeoutMs, [&](bool unfinishedToo) {
        bool ended = false;
        // A lost device sends nothing more: its last bytes are a whole
        // frame, and the loss comes with the next read.
        const bool streamEnded = session->lost() && !session->stopping();
        count = m_buffer.takeFrame(data, count, size, unfinishedToo, streamEnded, ended);
        return ended;
    });
}

} // namespace uartix_detail
