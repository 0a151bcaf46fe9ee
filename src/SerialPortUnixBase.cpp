#include "Uartix/SerialPortUnixBase.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "Diagnostics.h"
#include "JoinOnce.h"
#include "LineConfig.h"
#include "NetworkAddress.h"
#include "NetworkPortOpener.h"
#include "NotificationThread.h"
#include "TelnetCodec.h"
#include "Uartix/SerialPortWatcherUnixBase.h"

using namespace tovenar;

namespace
{

// The terminal line discipline holds at most this many unread bytes, so a
// larger minimum byte count could never be reached.
constexpr unsigned int kMostWaitingBytes = 4095;

// The most one pass reads: well above what a terminal holds, and it keeps
// a large ring from costing a block of its size, zeroed, per open port.
constexpr unsigned int kMostPerPass = 64 * 1024;

// Back-off while the device cannot say how much is waiting but has not
// hung up either, so that a fault does not turn the wait into a spin.
constexpr long long kFaultBackoffNs = 5LL * 1000 * 1000;

// Bounds of the wait for the rest of a partial chunk (1 to minimum-1
// bytes there): never a spin, never a stall of more than this.
constexpr long long kPartialWaitMinNs = 200LL * 1000;
constexpr long long kPartialWaitMaxNs = 50LL * 1000 * 1000;

// POLLRDHUP: a socket whose server has gone reports only that and POLLIN.
constexpr short kFaultEvents = POLLHUP | POLLERR | POLLNVAL | POLLRDHUP;

// How often a writer looks again while an RFC 2217 server has suspended
// our output; only then, so an ordinary write never waits for it.
constexpr long long kSuspendedCheckNs = 10LL * 1000 * 1000;

// One line on standard error when another holder has the device.
std::string busyMessage(const std::string& name)
{
    return "open port error: " + name + " is busy (locked by another program)\n";
}

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

/// True when @p fd reports hang-up or an error right now.
bool deviceHungUp(int fd)
{
    pollfd device = {fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&device, 1, 0) == 1 && (device.revents & kFaultEvents) != 0;
}

/// Bits on the line for one character of this frame: start, data, parity, stop.
unsigned int bitsPerCharacter(DataBits dataBits, Parity parity, StopBits stopbits)
{
    const unsigned int data =
        dataBits >= DataBits5 && dataBits <= DataBits8 ? static_cast<unsigned int>(dataBits) : 8u;
    const unsigned int parityBit = parity == ParityOdd || parity == ParityEven ? 1u : 0u;
    const unsigned int stop = stopbits == StopTwo ? 2u : 1u;
    return 1u + data + parityBit + stop;
}

/// A point in time @p timeoutMs from its making; a negative time-out never passes.
class Deadline
{
public:
    explicit Deadline(int timeoutMs) : m_unlimited(timeoutMs < 0)
    {
        clock_gettime(CLOCK_MONOTONIC, &m_end);
        if (m_unlimited)
            return;
        m_end.tv_sec += timeoutMs / 1000;
        m_end.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (m_end.tv_nsec >= 1000000000L)
        {
            ++m_end.tv_sec;
            m_end.tv_nsec -= 1000000000L;
        }
    }

    /// Milliseconds left, rounded up; -1 without a limit.
    int remainingMs() const
    {
        if (m_unlimited)
            return -1;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long ns = (static_cast<long long>(m_end.tv_sec) - now.tv_sec) * 1000000000LL +
                             (m_end.tv_nsec - now.tv_nsec);
        return ns <= 0 ? 0 : static_cast<int>((ns + 999999LL) / 1000000LL);
    }

    bool passed() const { return !m_unlimited && remainingMs() == 0; }

private:
    bool m_unlimited;
    timespec m_end;
};
/// The folder part of @p path ("." for a bare name).
std::string folderOf(const std::string& path)
{
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/// True when @p path leads to a device that can be opened now. Opened
/// without becoming our controlling terminal and closed at once.
bool deviceAnswers(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

void signalEvent(int eventFd)
{
    const uint64_t one = 1;
    // The count is never read back for the wake-up: once set, every wait ends.
    const ssize_t written = ::write(eventFd, &one, sizeof one);
    (void)written;
}

} // namespace

/// One successful open: the device, its wake-up descriptors and the receive
/// thread. The descriptors close once the session has been told to stop,
/// its thread has ended and no call is using them, whichever comes last.
struct UartixUnixBase::Session
{
    const int fd;
    const int wakeFd; // signalled once, by requestStop(); ends every wait
    const int roomFd; // signalled by readers when a full ring gets room
    const int baudRate;
    const unsigned int frameBits;

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> wantsRoom{false};
    std::atomic<bool> lost{false};
    // Set by the receive thread from just before a read until the pass has
    // been announced, so that a quiet-line check never misses the bytes
    // that are neither on the device nor announced yet.
    std::atomic<bool> passUnderWay{false};
    // A quiet-line announcement held back for bytes that the receive
    // thread had not announced yet; the thread announces again at the end
    // of its pass, so the countdown starts over from those bytes.
    std::atomic<bool> announcementOwed{false};
    i_thread_t thread = i_thread_t(); // written once, before the session is shared

    // Network ports; both written once, before the session is shared.
    bool socket = false;
    std::unique_ptr<uartix_detail::TelnetCodec> telnet; // rfc2217:// only; fed under the port lock

    IMutex controlMutex;        // leaf: pendingControl
    std::string pendingControl; // Telnet answers not sent yet

    IMutex mutex; // guards the fields below
    IConditionVariable changed;
    int users = 0;
    bool threadExited = false;
    bool joining = false;
    bool joined = false;
    bool fdsOpen = true;
    bool locked; // holds the exclusive lock and TIOCEXCL on fd
    // The driver's line-error counters at the open; written before the
    // session is shared. Zero where the driver keeps none.
    tovenar::LineErrorCounts countsAtOpen;

    Session(int deviceFd, int wake, int room, int rate, unsigned int bits, bool exclusive)
        : fd(deviceFd), wakeFd(wake), roomFd(room), baudRate(rate), frameBits(bits),
          locked(exclusive)
    {
    }

    ~Session() { closeDescriptors(); }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool stopping() const { return stopRequested.load(); }

    void requestStop()
    {
        IAutoLock lock(&mutex);
        stopRequested = true;
        if (fdsOpen)
        {
            // The device is free once close() returns, also when the
            // descriptor itself closes later, at the end of a slot.
            releaseLockLocked();
            signalEvent(wakeFd);
        }
    }

    void signalRoom()
    {
        IAutoLock lock(&mutex);
        if (fdsOpen)
            signalEvent(roomFd);
    }

    /// Registers a call that uses the descriptors; false once stopping.
    bool enter()
    {
        IAutoLock lock(&mutex);
        if (stopRequested.load() || !fdsOpen)
            return false;
        ++users;
        return true;
    }

    void leave()
    {
        IAutoLock lock(&mutex);
        --users;
        releaseIfDone();
        changed.notifyAll();
    }

    /// The receive thread's last act: it touches nothing of the port after this.
    void markExited()
    {
        IAutoLock lock(&mutex);
        threadExited = true;
        releaseIfDone();
        changed.notifyAll();
    }

    /// For a session whose thread never started.
    void markThreadless()
    {
        IAutoLock lock(&mutex);
        threadExited = true;
        joined = true;
    }

    bool hasExited()
    {
        IAutoLock lock(&mutex);
        return threadExited;
    }

    bool finished()
    {
        IAutoLock lock(&mutex);
        return joined && !fdsOpen;
    }

    /// Joins the receive thread (the first caller joins, the others wait
    /// for it) and waits until the descriptors are closed. Only after
    /// requestStop(), and never on the session's own receive thread.
    void finish()
    {
        mutex.lock();
        uartix_detail::joinOnceLocked(mutex, changed, joining, joined, thread);
        threadExited = true;
        releaseIfDone();
        while (fdsOpen)
        {
            changed.wait(mutex);
            releaseIfDone();
        }
        mutex.unlock();
    }

    /// Sleeps for @p ns unless a stop is requested first.
    void sleep(long long ns) const
    {
        pollfd wake = {wakeFd, POLLIN, 0};
        const timespec timeout = {static_cast<time_t>(ns / 1000000000LL),
                                  static_cast<long>(ns % 1000000000LL)};
        ::ppoll(&wake, 1, &timeout, nullptr);
    }

    /// Waits for @p events on the device, or a stop, for at most
    /// @p timeoutMs (-1: no limit). The device's revents, 0 on a time-out.
    short waitDevice(short events, int timeoutMs = -1) const
    {
        const short asked = (events & POLLIN) ? static_cast<short>(events | POLLRDHUP) : events;
        pollfd fds[2] = {{fd, asked, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, timeoutMs) < 0)
            return 0;
        return fds[0].revents;
    }

    /// Waits until closePort(): what a session with a lost device does.
    void waitForStop() const
    {
        while (!stopping())
        {
            pollfd wake = {wakeFd, POLLIN, 0};
            ::poll(&wake, 1, -1);
        }
    }

    /// Waits until a reader signals room or a stop comes.
    void waitForRoomSignal() const
    {
        pollfd fds[2] = {{roomFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) > 0 && (fds[0].revents & POLLIN))
        {
            uint64_t count;
            const ssize_t got = ::read(roomFd, &count, sizeof count);
            (void)got;
        }
    }

private:
    // With the mutex held.
    void releaseIfDone()
    {
        if (users == 0 && threadExited && stopRequested.load())
            closeDescriptorsLocked();
    }

    void releaseLockLocked()
    {
        if (locked)
            uartix_detail::unlockExclusive(fd);
        locked = false;
    }

    void closeDescriptorsLocked()
    {
        if (!fdsOpen)
            return;
        releaseLockLocked();
        fdsOpen = false;
        ::close(roomFd);
        ::close(wakeFd);
        ::close(fd);
    }

    void closeDescriptors()
    {
        IAutoLock lock(&mutex);
        closeDescriptorsLocked();
    }
};

/// The backend's state that its callers never see.
struct UartixUnixBase::Private
{
    explicit Private(UartixUnixBase& owner) : port(owner), restorer(*this)
    {
        watcher.rescanned.connect(&restorer, &Restorer::onRescanned);
    }

    UartixUnixBase& port;

    /// Receives the reconnect watcher's rescans.
    struct Restorer : public sigslot::has_slots<sigslot::multi_threaded_local>
    {
        explicit Restorer(Private& owner) : p(owner) {}
        void onRescanned() { p.tryRestore(); }
        Private& p;
    };

    std::atomic<bool> reconnect{false}; // the setting
    std::atomic<bool> wanted{false};    // opened and not closed by the application
    IMutex reconnectMutex;              // outermost: `waiting` and the reopen
    bool waiting = false;               // a lost device is waited for
    std::atomic<bool> armed{false};     // waiting, and the watcher is in place
    UartixWatcherUnixBase watcher;      // started at the first loss to wait for
    Restorer restorer;

    IMutex lifecycle; // serialises openPort() and closePort()

    IMutex sessionsMutex;                              // leaf
    std::shared_ptr<Session> current;                  // the open session, or null
    std::vector<std::shared_ptr<Session>> sessions;    // every session not yet finished

    IMutex ringMutex;              // leaf: port.p_buffer and the three fields below
    unsigned int ringRequest = 4096; // the size the ring was made for
    unsigned int ringLimit = 4096;   // what it may hold
    unsigned long long dropped = 0;

    IMutex writeMutex;
    mutable IMutex settingsMutex; // leaf: the seven stored settings

    // Callers of waitForReadyRead() wait here; the receive thread wakes them
    // only when there are some. Taken before the ring lock and a session's.
    IMutex readyMutex;
    IConditionVariable readyChanged;
    std::atomic<int> readyWaiters{0};

    // A network port's open waits for its server; closePort() ends that
    // wait through this descriptor.
    IMutex connectMutex; // leaf: the two fields below
    int connectAbortFd = -1;
    bool connectAborted = false;

    IMutex gateMutex; // leaf: calls
    IConditionVariable gateIdle;
    int calls = 0;

    // Line control: wanted output lines (-1: leave as the device has them),
    // the exclusive-access setting and the errno of the last failure.
    std::atomic<int> wantDtr{-1};
    std::atomic<int> wantRts{-1};
    std::atomic<bool> exclusive{true};
    std::atomic<int> systemError{0};

    /// At open: the output lines asked for before it.
    void applyWantedLines(int deviceFd)
    {
        const int dtr = wantDtr.load();
        const int rts = wantRts.load();
        if (dtr >= 0)
            uartix_detail::setModemLine(deviceFd, ModemLineDtr, dtr != 0);
        if (rts >= 0)
            uartix_detail::setModemLine(deviceFd, ModemLineRts, rts != 0);
    }

    /// Keeps the wanted state for the next open and drives the line now
    /// when the port is open.
    void driveLine(ModemLine line, std::atomic<int>& want, bool on)
    {
        want = on ? 1 : 0;
        if (currentSession())
            onDevice([&](Session& s) { return uartix_detail::setModemLine(s.fd, line, on); });
    }

    /// Stores a failure: the code and its system cause (0 for none).
    void record(int code, int error)
    {
        systemError.store(error);
        port.m_lastError.store(code);
    }

    /// A failed device request: a missing feature, a device gone, or else.
    void recordDeviceFailure(int error)
    {
        if (uartix_detail::isUnsupported(error))
            record(UnsupportedOperationError, error);
        else if (error == EIO || error == ENXIO || error == ENODEV)
            record(ResourceError, error);
        else
            record(SystemError, error);
    }

    /// Runs @p request on the open session's descriptor, which stays open
    /// meanwhile. -1 with the failure recorded: NotOpenError when the port
    /// is closed, also when it closes while the request runs.
    template <class Request>
    int onDevice(const Request& request);

    /// Counts a call under way, so that the destructor can wait for it.
    class Call
    {
    public:
        explicit Call(Private& p) : m_p(p)
        {
            IAutoLock lock(&m_p.gateMutex);
            ++m_p.calls;
        }
        ~Call()
        {
            IAutoLock lock(&m_p.gateMutex);
            if (--m_p.calls == 0)
                m_p.gateIdle.notifyAll();
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        Private& m_p;
    };

    void waitForCalls()
    {
        gateMutex.lock();
        while (calls != 0)
            gateIdle.wait(gateMutex);
        gateMutex.unlock();
    }

    std::shared_ptr<Session> currentSession()
    {
        IAutoLock lock(&sessionsMutex);
        return current;
    }

    /// Joins the threads that have already ended (without waiting for any
    /// that still runs a slot) and forgets their sessions.
    void reapExited()
    {
        std::vector<std::shared_ptr<Session>> ended;
        {
            IAutoLock lock(&sessionsMutex);
            for (const auto& session : sessions)
                if (session != current && session->hasExited())
                    ended.push_back(session);
        }
        for (const auto& session : ended)
            session->finish();
        forget(ended);
    }

    void forget(const std::vector<std::shared_ptr<Session>>& done)
    {
        IAutoLock lock(&sessionsMutex);
        sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                      [&](const std::shared_ptr<Session>& s) {
                                          return std::find(done.begin(), done.end(), s) != done.end() &&
                                                 s->finished();
                                      }),
                       sessions.end());
    }

    static unsigned int limitFor(unsigned int request, unsigned int capacity)
    {
        return request == 0 || request > capacity ? capacity : request;
    }

    /// With the ring lock held: a new ring for @p request bytes.
    void replaceRingLocked(unsigned int request)
    {
        delete port.p_buffer;
        port.p_buffer = nullptr;
        try
        {
            port.p_buffer = new RingBuffer<char>(request);
        }
        catch (const std::bad_alloc&)
        {
            // A capacity the machine cannot give: keep the port usable with
            // the default capacity rather than without any buffer.
            port.p_buffer = new RingBuffer<char>(4096);
        }
        ringRequest = request;
        ringLimit = limitFor(request, port.p_buffer->getBufferSize());
    }

    /// At open: a size set since the ring was made applies now.
    void prepareRing(unsigned int request)
    {
        IAutoLock lock(&ringMutex);
        if (port.p_buffer == nullptr || request != ringRequest)
            replaceRingLocked(request);
        dropped = 0;
    }

    /// Room a pass may fill. Synchronous readers are waited for, never
    /// overrun; in asynchronous mode a ring that is still full after the
    /// application was told gives way to the newest bytes.
    unsigned int roomForPass(bool synchronous)
    {
        IAutoLock lock(&ringMutex);
        const unsigned int used = port.p_buffer->getUsedLen();
        const unsigned int room = ringLimit > used ? ringLimit - used : 0;
        if (room == 0 && !synchronous)
            return ringLimit;
        return room;
    }

    /// Appends @p size bytes, dropping the oldest beyond the limit.
    void store(const char* data, unsigned int size)
    {
        IAutoLock lock(&ringMutex);
        RingBuffer<char>& ring = *port.p_buffer;
        const unsigned long long used = ring.getUsedLen();
        if (used + size > ringLimit)
        {
            unsigned long long excess = used + size - ringLimit;
            dropped += excess;
            if (excess > used)
            {
                // Older bytes of this very block go first.
                const unsigned int skipped = static_cast<unsigned int>(excess - used);
                data += skipped;
                size -= skipped;
                excess = used;
            }
            dropOldestLocked(excess);
        }
        ring.write(data, size);
    }

    /// With the ring lock held: drops the @p count oldest bytes.
    void dropOldestLocked(unsigned long long count)
    {
        char discard[256];
        while (count > 0)
        {
            const unsigned int step =
                static_cast<unsigned int>(std::min<unsigned long long>(count, sizeof discard));
            port.p_buffer->read(discard, step);
            count -= step;
        }
    }

    /// Empties the ring; a receive thread waiting for room has it now.
    void clearRing(Session& session)
    {
        {
            IAutoLock lock(&ringMutex);
            dropOldestLocked(port.p_buffer->getUsedLen());
        }
        if (session.wantsRoom.load())
            session.signalRoom();
    }

    /// What a read hands out now: the ring, and in synchronous mode what
    /// waits on the device.
    unsigned long long readableNow(const std::shared_ptr<Session>& session)
    {
        unsigned long long count = bufferedBytes();
        if (port.m_operateMode.load(std::memory_order_relaxed) == SynchronousOperate && session &&
            session->enter())
        {
            int waiting = 0;
            if (::ioctl(session->fd, FIONREAD, &waiting) == 0 && waiting > 0)
                count += static_cast<unsigned int>(waiting);
            session->leave();
        }
        return count;
    }

    int takeFromRing(Session& session, void* data, unsigned int size)
    {
        int taken;
        {
            IAutoLock lock(&ringMutex);
            taken = port.p_buffer->read(static_cast<char*>(data), size);
        }
        if (taken > 0 && session.wantsRoom.load())
            session.signalRoom();
        return taken;
    }

    unsigned int bufferedBytes()
    {
        IAutoLock lock(&ringMutex);
        return port.p_buffer->getUsedLen();
    }

    /// The read-and-store step of a pass, under the port lock so that a
    /// synchronous reader never sees bytes out of order. Never waits.
    int readAndStore(Session& session, char* block, unsigned int size)
    {
        IAutoLock lock(port.p_mutex);
        if (session.stopping())
            return 0;
        const ssize_t length = readSome(session, block, size);
        if (length > 0)
        {
            store(block, static_cast<unsigned int>(length));
            wakeReadyWaiters();
            return static_cast<int>(length);
        }
        if (length < 0 && wouldBlock(errno))
            return 0; // the counted bytes went to another reader of the terminal
        if (size == 0 || (length == 0 && !deviceHungUp(session.fd)))
            return 0;
        return -1;
    }

    /// About the time @p bytes take on the line, within the bounds of a wait.
    static long long lineTimeNs(const Session& session, unsigned int bytes)
    {
        const long long bits = static_cast<long long>(bytes) * session.frameBits;
        const long long ns = bits * 1000000000LL / std::max(session.baudRate, 1);
        return std::max(kPartialWaitMinNs, std::min(ns, kPartialWaitMaxNs));
    }

    /// Waits for the rest of a partial chunk for about the time the missing
    /// bytes take on the line, longer each time nothing more came.
    class PartialWait
    {
    public:
        long long next(const Session& session, unsigned int count, unsigned int minimum)
        {
            if (count == m_lastCount)
                m_waitNs = std::min(m_waitNs * 2, kPartialWaitMaxNs);
            else
                m_waitNs = lineTimeNs(session, minimum - count);
            m_lastCount = count;
            return m_waitNs;
        }
        void reset() { m_lastCount = 0; }

    private:
        unsigned int m_lastCount = 0;
        long long m_waitNs = 0;
    };

    void reportLost(Session& session)
    {
        if (session.lost.exchange(true))
            return;
        record(ResourceError, EIO);
        wakeReadyWaiters();
        if (!session.stopping())
        {
            port.deviceLost._emit();
            // A slot may have closed the port meanwhile: then no wait.
            armReconnect(session);
        }
    }

    /// On the receive thread of a session that lost its device: starts the
    /// wait for it when reconnection is on. The watcher looks at the path's
    /// folder and its link target's, for aliases re-pointed or made late.
    void armReconnect(const Session& session)
    {
        if (!reconnect.load())
            return;
        {
            IAutoLock lock(&reconnectMutex);
            if (!wanted.load() || session.stopping())
                return;
            waiting = true;
        }
        const std::string path = port.getPortName();
        watcher.watchFolder(folderOf(path));
        char target[4096];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
        if (length > 0)
        {
            target[length] = '\0';
            const std::string resolved =
                target[0] == '/' ? std::string(target) : folderOf(path) + "/" + target;
            watcher.watchFolder(folderOf(resolved));
        }
        // Started without any lock held: it may join a thread left behind.
        // A watcher that already ran adds the folders when it wakes, and the
        // rescan that follows sees a change made before they were in place.
        watcher.start();
        // The device may be back already.
        if (deviceAnswers(path))
            watcher.rescanNow();
        bool stillWaiting;
        {
            IAutoLock lock(&reconnectMutex);
            stillWaiting = waiting;
            armed = waiting;
        }
        if (!stillWaiting)
            watcher.stop(); // a close came meanwhile; this thread never waits
    }

    /// On the watcher's thread after each rescan: reopens the port when its
    /// path leads to a device again.
    void tryRestore()
    {
        std::shared_ptr<Session> restored;
        {
            IAutoLock lock(&reconnectMutex);
            if (!waiting || !wanted.load() || !deviceAnswers(port.getPortName()))
                return;
            // The lost session goes first: one session per port. This
            // thread runs slots, so it does not wait for the old receive
            // thread, which ends by itself and is joined later.
            port.stopThreadMonitor(false);
            if (!port.openPort())
                return; // still waiting; the next event tries again
            waiting = false;
            armed = false;
            restored = currentSession();
        }
        // Not emitted under the reconnect lock: a slot may close the port.
        if (restored && restored == currentSession() && !restored->stopping())
            port.deviceRestored._emit();
    }

    /// The application closes the port: no wait goes on after this.
    void endReconnect()
    {
        IAutoLock lock(&reconnectMutex);
        wanted = false;
        waiting = false;
        armed = false;
    }


    /// The receive loop of one session.
    void receive(Session& session)
    {
        std::vector<char> block;
        PartialWait partial;
        // With a minimum of one byte the loop reads without asking the
        // device how much waits first, and polls only after a read that
        // left it empty: the system calls of a plain poll() + read() loop.
        bool mayBeEmpty = true;
        while (!session.stopping())
        {
            if (session.lost.load())
            {
                session.waitForStop();
                break;
            }
            const unsigned int minimum = minimumForPass();
            if (minimum == 1)
            {
                if (mayBeEmpty && !awaitInput(session))
                    continue;
            }
            else if (!enoughWaiting(session, partial, minimum))
                continue;
            partial.reset();

            const bool synchronous = port.m_operateMode.load() == SynchronousOperate;
            const unsigned int room = roomForPass(synchronous);
            if (room == 0)
            {
                session.wantsRoom = true;
                if (roomForPass(true) == 0)
                    session.waitForRoomSignal();
                session.wantsRoom = false;
                continue;
            }
            const unsigned int asked = std::min(room, kMostPerPass);
            if (block.size() < asked)
                block.resize(asked);
            session.passUnderWay = true;
            // With a minimum of 0 and nothing waiting, the pass reads nothing
            // and still announces.
            const int length = readAndStore(session, block.data(), asked);
            if (length < 0)
            {
                session.passUnderWay = false;
                reportLost(session);
                continue;
            }
            if (session.stopping())
                break; // closed during the pass: no emission after close
            mayBeEmpty = static_cast<unsigned int>(length) < asked;
            if (length > 0 || minimum == 0)
                port.readReady._emit();
            session.passUnderWay = false;
            if (session.announcementOwed.load() && session.announcementOwed.exchange(false))
                port.readReady._emit();
        }
    }

    /// Waits until the device has input or a fault; false when there is
    /// nothing to read (a stop, or a hang-up that was reported).
    bool awaitInput(Session& session)
    {
        const short events = session.waitDevice(POLLIN);
        if ((events & POLLIN) != 0)
            return true;
        if ((events & kFaultEvents) != 0)
            return !faultEndsInput(session);
        return false;
    }

    /// With a minimum above one (or of zero): true once that many bytes
    /// wait; otherwise waits a little, or for input, and gives false.
    bool enoughWaiting(Session& session, PartialWait& partial, unsigned int minimum)
    {
        int count = 0;
        if (::ioctl(session.fd, FIONREAD, &count) != 0)
        {
            if (deviceHungUp(session.fd))
                reportLost(session);
            else
                session.sleep(kFaultBackoffNs);
            return false;
        }
        const unsigned int waiting = static_cast<unsigned int>(std::max(count, 0));
        if (waiting >= minimum)
            return true;
        if (waiting > 0)
        {
            wakeReadyWaiters(); // a synchronous read would take these
            session.sleep(partial.next(session, waiting, minimum));
        }
        else if ((session.waitDevice(POLLIN) & kFaultEvents) != 0)
            faultEndsInput(session);
        return false;
    }

    /// After poll() reported a hang-up or error: bytes that came before it
    /// are still read first; with none left the device is reported lost.
    bool faultEndsInput(Session& session)
    {
        int left = 0;
        if (::ioctl(session.fd, FIONREAD, &left) == 0 && left > 0)
            return false;
        reportLost(session);
        return true;
    }

    /// For the quiet-line announcement, on the timer thread: true when the
    /// receive thread has bytes to announce that the caller has not seen
    /// (waiting on the device for a pass, or in a pass not yet announced).
    /// Then it announces again once it has, and the caller holds back.
    bool holdQuietAnnouncement()
    {
        const std::shared_ptr<Session> session = currentSession();
        if (!session || !session->enter())
            return false;
        // Owed first, then the device, then the pass: a pass that begins
        // after the device was seen empty reads bytes that came after it.
        session->announcementOwed = true;
        bool pending = false;
        int waiting = 0;
        if (::ioctl(session->fd, FIONREAD, &waiting) == 0 &&
            static_cast<unsigned int>(std::max(waiting, 0)) >= std::max(minimumForPass(), 1u) &&
            roomForPass(port.m_operateMode.load() == SynchronousOperate) > 0)
            pending = true;
        if (session->passUnderWay.load())
            pending = true;
        // Not pending, and the receive thread has not taken the debt: the
        // line is quiet. Taken: it announces again, so the caller holds back.
        if (!pending && !session->announcementOwed.exchange(false))
            pending = true;
        session->leave();
        return pending;
    }

    unsigned int ringLimitNow()
    {
        IAutoLock lock(&ringMutex);
        return ringLimit;
    }

    /// The bytes that must wait on the device before a pass reads them.
    unsigned int minimumForPass()
    {
        return std::min({port.getMinByteReadNotify(), kMostWaitingBytes, ringLimitNow()});
    }

    /// A synchronous read of the device: waits in poll() for at least one
    /// byte, for at most @p timeoutMs (-1: no limit; then 0 and TimeoutError).
    int readDevice(Session& session, void* data, int size, int timeoutMs = -1)
    {
        if (!session.enter())
            return -1;
        const Deadline deadline(timeoutMs);
        int result = -1;
        for (;;)
        {
            if (session.lost.load())
            {
                record(ResourceError, EIO);
                break;
            }
            const ssize_t length = readSome(session, static_cast<char*>(data), static_cast<size_t>(size));
            if (length > 0)
            {
                result = static_cast<int>(length);
                break;
            }
            if (length < 0 && !wouldBlock(errno))
            {
                const int error = errno;
                if (deviceHungUp(session.fd))
                    record(ResourceError, error);
                break;
            }
            if (length == 0 && deviceHungUp(session.fd))
            {
                record(ResourceError, EIO);
                break;
            }
            if (deadline.passed())
            {
                record(TimeoutError, 0);
                result = 0;
                break;
            }
            session.waitDevice(POLLIN, deadline.remainingMs());
            if (session.stopping())
                break;
        }
        session.leave();
        return result;
    }

    /// Wakes the callers of waitForReadyRead(), if there are any, to look again.
    void wakeReadyWaiters()
    {
        if (readyWaiters.load() == 0)
            return;
        IAutoLock lock(&readyMutex);
        readyChanged.notifyAll();
    }

    /// Waits until a read would hand out a byte, a stop, a lost device or the deadline.
    bool waitReady(const std::shared_ptr<Session>& session, int timeoutMs)
    {
        const Deadline deadline(timeoutMs);
        ++readyWaiters;
        bool ready = false;
        readyMutex.lock();
        for (;;)
        {
            if (readableNow(session) > 0)
            {
                ready = true;
                break;
            }
            if (session->stopping())
                break;
            if (session->lost.load())
            {
                record(ResourceError, EIO);
                break;
            }
            if (deadline.passed())
            {
                record(TimeoutError, 0);
                break;
            }
            if (timeoutMs < 0)
                readyChanged.wait(readyMutex);
            else
                readyChanged.timeWait(readyMutex, static_cast<unsigned int>(deadline.remainingMs()));
        }
        readyMutex.unlock();
        --readyWaiters;
        return ready;
    }

    /// Writes everything, waiting in poll() while the line takes no more.
    int writeAll(Session& session, const char* data, int size)
    {
        if (!session.enter())
        {
            record(NotOpenError, 0);
            return -1;
        }
        int written = 0;
        bool failed = session.lost.load();
        int error = failed ? EIO : 0;
        {
            IAutoLock lock(&writeMutex);
            if (!failed)
                failed = !flushControlLocked(session);
            if (!failed)
                written = session.telnet ? sendEscaped(session, data, size, failed)
                                         : sendRaw(session, data, size, true, failed);
            if (failed && error == 0)
                error = errno != 0 ? errno : EIO;
        }
        session.leave();
        if (failed)
        {
            record(WriteError, error);
            if (written == 0)
                return -1;
        }
        return written;
    }

    /// One read of the descriptor, with read()'s results. On an rfc2217://
    /// port the Telnet commands are taken out (and answered); a read that
    /// brought nothing else counts as one that would block.
    ssize_t readSome(Session& session, char* data, size_t size)
    {
        const ssize_t length = ::read(session.fd, data, size);
        if (length <= 0 || !session.telnet)
            return length;
        const size_t kept = session.telnet->decode(data, static_cast<size_t>(length));
        queueControl(session, session.telnet->takeReplies());
        if (kept == 0)
        {
            errno = EAGAIN;
            return -1;
        }
        return static_cast<ssize_t>(kept);
    }

    /// One write to the descriptor; a socket whose server has gone gives
    /// EPIPE rather than a signal that would end the process.
    static ssize_t writeSome(Session& session, const char* data, size_t size)
    {
        if (session.socket)
            return ::send(session.fd, data, size, MSG_NOSIGNAL);
        return ::write(session.fd, data, size);
    }

    /// With the write lock held: writes @p size bytes as they are, waiting
    /// in poll() while the line takes no more, and, for data when
    /// @p honourSuspend, while the server has suspended our output.
    int sendRaw(Session& session, const char* data, int size, bool honourSuspend, bool& failed)
    {
        int written = 0;
        while (!failed && written < size && !session.stopping())
        {
            if (honourSuspend && session.telnet && session.telnet->outputSuspended())
            {
                session.sleep(kSuspendedCheckNs);
                continue;
            }
            const ssize_t length =
                writeSome(session, data + written, static_cast<size_t>(size - written));
            if (length > 0)
                written += static_cast<int>(length);
            else if (length < 0 && wouldBlock(errno))
                session.waitDevice(POLLOUT);
            else
                failed = true;
        }
        return written;
    }

    /// With the write lock held: @p size data bytes with 0xFF doubled, in
    /// blocks. Returns how many of the caller's bytes went out whole.
    int sendEscaped(Session& session, const char* data, int size, bool& failed)
    {
        constexpr int kBlock = 4096;
        std::string encoded;
        int done = 0;
        while (done < size && !failed && !session.stopping())
        {
            const int chunk = std::min(kBlock, size - done);
            encoded.clear();
            uartix_detail::TelnetCodec::escape(data + done, static_cast<size_t>(chunk), encoded);
            const int sent = sendRaw(session, encoded.data(), static_cast<int>(encoded.size()), true, failed);
            if (sent == static_cast<int>(encoded.size()))
            {
                done += chunk;
                continue;
            }
            // Cut short: count the bytes whose encoding went out in full.
            int out = 0;
            for (int i = 0; i < chunk; ++i)
            {
                out += static_cast<unsigned char>(data[done + i]) == 0xFF ? 2 : 1;
                if (out > sent)
                    break;
                ++done;
            }
            break;
        }
        return done;
    }

    /// With the write lock held: sends the Telnet answers owed. False when
    /// the connection failed.
    bool flushControlLocked(Session& session)
    {
        std::string pending;
        {
            IAutoLock lock(&session.controlMutex);
            pending.swap(session.pendingControl);
        }
        bool failed = false;
        if (!pending.empty())
            sendRaw(session, pending.data(), static_cast<int>(pending.size()), false, failed);
        return !failed;
    }

    /// Queues Telnet answers and sends them at once unless a writer is
    /// under way (then it sends them before its next block): a reader must
    /// never wait behind a write that the far end holds up.
    void queueControl(Session& session, const std::string& bytes)
    {
        if (bytes.empty())
            return;
        {
            IAutoLock lock(&session.controlMutex);
            session.pendingControl += bytes;
        }
        if (::pthread_mutex_trylock(&writeMutex.getLock()) == 0)
        {
            flushControlLocked(session);
            ::pthread_mutex_unlock(&writeMutex.getLock());
        }
    }

    /// Sends one SET-CONTROL value on an rfc2217:// port. False when the
    /// port is not open, is not such a port, its server refused
    /// COM-PORT-OPTION, or the connection failed. The calls for DTR, RTS and
    /// break use it.
    bool sendControl(unsigned char value)
    {
        Call call(*this);
        std::shared_ptr<Session> session = currentSession();
        if (!session || !session->telnet || !session->telnet->comPortAccepted() || !session->enter())
            return false;
        const std::string bytes =
            uartix_detail::TelnetCodec::command(uartix_detail::TelnetCodec::kSetControl, value);
        bool failed = false;
        {
            IAutoLock lock(&writeMutex);
            if (flushControlLocked(*session))
                sendRaw(*session, bytes.data(), static_cast<int>(bytes.size()), false, failed);
            else
                failed = true;
        }
        session->leave();
        return !failed;
    }

    /// True when the open port is a network connection rather than a device.
    bool onNetworkPort()
    {
        std::shared_ptr<Session> session = currentSession();
        return session && session->socket;
    }

    /// A line-control request on a network port: carried by @p send where
    /// the protocol has it, UnsupportedOperationError where it has not.
    bool networkControl(bool sent)
    {
        if (!sent)
            record(UnsupportedOperationError, 0);
        return sent;
    }

    bool setNetworkDtr(bool on)
    {
        return sendControl(on ? uartix_detail::TelnetCodec::kDtrOn : uartix_detail::TelnetCodec::kDtrOff);
    }

    bool setNetworkRts(bool on)
    {
        return sendControl(on ? uartix_detail::TelnetCodec::kRtsOn : uartix_detail::TelnetCodec::kRtsOff);
    }

    bool setNetworkBreak(bool on)
    {
        return sendControl(on ? uartix_detail::TelnetCodec::kBreakOn
                              : uartix_detail::TelnetCodec::kBreakOff);
    }

    /// The last modem state an rfc2217:// server notified (RFC 2217 bits:
    /// 0x80 carrier detect, 0x40 ring, 0x20 DSR, 0x10 CTS, low nibble their
    /// changes); -1 when none came or the port is no such port.
    int networkModemState()
    {
        std::shared_ptr<Session> session = currentSession();
        return session && session->telnet ? session->telnet->modemState() : -1;
    }

    /// The last line state an rfc2217:// server notified; -1 as above.
    int networkLineState()
    {
        std::shared_ptr<Session> session = currentSession();
        return session && session->telnet ? session->telnet->lineState() : -1;
    }

    /// Connects a network port for openPort(); the socket, or -1 after the
    /// open error was reported.
    int openNetwork(const std::string& name, const uartix_detail::NetworkPortOpener::Line& line,
                    uartix_detail::NetworkPortOpener::Opened& opened)
    {
        uartix_detail::NetworkAddress address;
        std::string reason;
        int socketFd = -1;
        int error = EINVAL;
        if (address.parse(name, reason))
        {
            const int abortFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (abortFd == -1)
            {
                port.m_lastError = SystemError;
                return -1;
            }
            {
                IAutoLock lock(&connectMutex);
                connectAbortFd = abortFd;
                connectAborted = false;
            }
            socketFd = uartix_detail::NetworkPortOpener::open(address, line, abortFd, opened, reason);
            error = errno;
            bool aborted;
            {
                IAutoLock lock(&connectMutex);
                aborted = connectAborted;
                connectAbortFd = -1;
            }
            ::close(abortFd);
            if (aborted && socketFd != -1)
            {
                // Closed just as the connection came: the close wins.
                ::close(socketFd);
                socketFd = -1;
                reason = "closed while connecting";
                error = ECANCELED;
            }
        }
        if (socketFd == -1)
        {
            std::fprintf(stderr, "open port error: Unable to open %s: %s\n", name.c_str(), reason.c_str());
            errno = error;
            port.m_lastError = OpenError;
        }
        return socketFd;
    }

    /// Ends the wait of an open that is connecting, if one is.
    void abortConnect()
    {
        IAutoLock lock(&connectMutex);
        if (connectAbortFd != -1)
        {
            connectAborted = true;
            signalEvent(connectAbortFd);
        }
    }
};

template <class Request>
int UartixUnixBase::Private::onDevice(const Request& request)
{
    Call call(*this);
    std::shared_ptr<Session> session = currentSession();
    if (!session || !session->enter())
    {
        record(NotOpenError, 0);
        return -1;
    }
    const int result = request(*session);
    const int error = errno;
    session->leave();
    if (result >= 0)
        return result;
    if (session->stopping())
        record(NotOpenError, 0);
    else
        recordDeviceFailure(error);
    return -1;
}

namespace
{

struct ThreadStart
{
    UartixUnixBase* backend;
    std::shared_ptr<void> session; // keeps the session alive for the thread
};

} // namespace

UartixUnixBase::UartixUnixBase() : UartixUnixBase(std::string()) {}

UartixUnixBase::UartixUnixBase(const std::string& portName)
    : UartixBase()
    , m_portName(portName)
    , m_baudRate(9600)
    , m_parity(ParityNone)
    , m_dataBits(DataBits8)
    , m_stopbits(StopOne)
    , m_flowControl(FlowNone)
    , m_readBufferSize(4096)
    , fd(-1)
    , m_monitorThread(i_thread_t())
    , m_isThreadRunning(false)
    , p_buffer(new RingBuffer<char>(m_readBufferSize))
    , d(new Private(*this))
{
}

UartixUnixBase::~UartixUnixBase()
{
    d->endReconnect();
    stopThreadMonitor(true);
    // No receive thread is left to start the watcher again; its thread may
    // be reopening the port, so it ends before anything is freed.
    d->watcher.stop();
    // Calls still inside read or write were woken by the stop; they leave
    // before anything they use is freed.
    d->waitForCalls();
    delete p_buffer;
    p_buffer = nullptr;
    delete d;
    d = nullptr;
}

void UartixUnixBase::init(std::string portName, int baudRate, Parity parity, DataBits dataBits,
                          StopBits stopbits, FlowControl flowControl, unsigned int readBufferSize)
{
    {
        IAutoLock lock(&d->settingsMutex);
        m_portName = portName;
        m_baudRate = baudRate;
        m_parity = parity;
        m_dataBits = dataBits;
        m_stopbits = stopbits;
        m_flowControl = flowControl;
        m_readBufferSize = readBufferSize;
    }
    // Replaced under the ring lock, so a running receive thread simply
    // stores into the new ring from its next pass on.
    {
        IAutoLock lock(&d->ringMutex);
        d->replaceRingLocked(readBufferSize);
    }
    // A receive thread waiting for room in the old, full ring has it now.
    std::shared_ptr<Session> session = d->currentSession();
    if (session && session->wantsRoom.load())
        session->signalRoom();
}

bool UartixUnixBase::openPort()
{
    // Threads left behind by closes from slots are joined first, without
    // the lifecycle lock: the lock is never held while joining.
    d->reapExited();
    IAutoLock lifecycle(&d->lifecycle);

    if (d->currentSession())
    {
        // One session per port: a second open is refused.
        d->record(OpenError, 0);
        return false;
    }

    std::string name;
    int baudRate;
    Parity parity;
    DataBits dataBits;
    StopBits stopbits;
    FlowControl flowControl;
    unsigned int readBufferSize;
    {
        IAutoLock settings(&d->settingsMutex);
        name = m_portName;
        baudRate = m_baudRate;
        parity = m_parity;
        dataBits = m_dataBits;
        stopbits = m_stopbits;
        flowControl = m_flowControl;
        readBufferSize = m_readBufferSize;
    }

    // A rate of 0 would hang up a real line: refuse it before touching it.
    if (baudRate <= 0)
    {
        uartix_detail::diagnose("invalid baud rate " + std::to_string(baudRate) + "\n");
        d->record(InvalidParameterError, 0);
        return false;
    }

    // A network name connects to its server instead; openNetwork() reports its own failures.
    const bool network = uartix_detail::NetworkAddress::isNetworkName(name);
    uartix_detail::NetworkPortOpener::Opened opened;
    const int deviceFd =
        network ? d->openNetwork(name, {baudRate, parity, dataBits, stopbits, flowControl}, opened)
                : ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (deviceFd == -1 && network)
        return false;
    if (deviceFd == -1)
    {
        const int openErrno = errno;
        if (openErrno == EBUSY)
        {
            // TIOCEXCL set by another holder.
            uartix_detail::diagnose(busyMessage(name));
        }
        else
        {
            char message[256];
            std::snprintf(message, sizeof message, "open port error: Unable to open %s", name.c_str());
            errno = openErrno;
            uartix_detail::diagnoseErrno(message);
        }
        d->record(OpenError, openErrno);
        return false;
    }

    // The descriptor stays non-blocking: every wait is a poll() that the
    // wake-up descriptor can end, so no read or write holds up a close.
    if (::fcntl(deviceFd, F_SETFL, O_NONBLOCK) < 0)
    {
        const int error = errno;
        ::close(deviceFd);
        d->record(SystemError, error);
        return false;
    }

    // Locked before anything is changed, so that a busy device keeps the
    // settings its holder gave it. A network port has no device to lock.
    const bool exclusive = !network && d->exclusive.load();
    if (exclusive && uartix_detail::lockExclusive(deviceFd) == -1)
    {
        const int error = errno;
        uartix_detail::diagnose(busyMessage(name));
        ::close(deviceFd);
        d->record(OpenError, error);
        return false;
    }
    // Undoes what this open did to the device so far; for the failures below.
    auto abandon = [&](const uartix_detail::SavedLine& saved) {
        uartix_detail::restoreLine(deviceFd, saved);
        if (exclusive)
            uartix_detail::unlockExclusive(deviceFd);
        ::close(deviceFd);
    };

    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int roomFd = wakeFd == -1 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (roomFd == -1)
    {
        const int error = errno;
        if (wakeFd != -1)
            ::close(wakeFd);
        abandon(uartix_detail::SavedLine());
        d->record(SystemError, error);
        return false;
    }

    // The lines asked for before open(), as early as possible; a device
    // without modem lines is simply left as it is.
    if (!network)
        d->applyWantedLines(deviceFd);

    // A network port's line is the server's: rfc2217:// sent it while connecting.
    uartix_detail::SavedLine saved;
    if (!network && uartix_detail::uartSet(deviceFd, baudRate, parity, dataBits, stopbits,
                                           flowControl, &saved) == -1)
    {
        const int error = errno;
        uartix_detail::diagnose("uart set failed\n");
        ::close(roomFd);
        ::close(wakeFd);
        abandon(saved);
        d->record(InvalidParameterError, error);
        return false;
    }

    auto session = std::make_shared<Session>(deviceFd, wakeFd, roomFd, baudRate,
                                             bitsPerCharacter(dataBits, parity, stopbits),
                                             exclusive);
    session->socket = network;
    session->telnet = std::move(opened.telnet);
    uartix_detail::lineErrorCounts(deviceFd, session->countsAtOpen); // counted since boot
    d->prepareRing(readBufferSize);
    if (!opened.early.empty())
        d->store(opened.early.data(), static_cast<unsigned int>(opened.early.size()));

    // Published before the thread starts, so that a slot called by its
    // first pass already finds the port open.
    {
        IAutoLock lock(&d->sessionsMutex);
        d->current = session;
        d->sessions.push_back(session);
        fd = deviceFd;
    }
    m_isThreadRunning = true;
    if (!startThreadMonitor(session))
    {
        const int startError = errno;
        m_isThreadRunning = false;
        {
            IAutoLock lock(&d->sessionsMutex);
            d->current.reset();
            fd = -1;
        }
        // The device goes back to what it was; the descriptor is still open.
        uartix_detail::restoreLine(deviceFd, saved);
        session->markThreadless();
        session->requestStop();
        session->finish(); // waits for any reader that got in meanwhile
        d->forget({session});
        d->record(SystemError, startError);
        return false;
    }
    m_monitorThread = session->thread;
    d->wanted = true;
    return true;
}

void UartixUnixBase::closePort()
{
    // The wait ends first, so that no reopen follows this close.
    d->endReconnect();
    stopThreadMonitor(!uartix_detail::onNotificationThread());
    // After the receive threads are joined none can start it again; from a
    // thread that runs slots this does not wait either.
    d->watcher.stop();
}

void UartixUnixBase::closePortNoWait()
{
    // The watcher, if it runs, stays idle until the next close or the
    // destructor: stopping it here could mean waiting for its thread.
    d->endReconnect();
    stopThreadMonitor(false);
}

bool UartixUnixBase::isOpened()
{
    return fd.load() != -1;
}

int UartixUnixBase::readData(void* data, int size)
{
    if (size < 0 || (data == nullptr && size > 0))
        return -1;
    Private::Call call(*d);
    IAutoLock lock(p_mutex);
    std::shared_ptr<Session> session = d->currentSession();
    if (!session)
    {
        d->record(NotOpenError, 0);
        return -1;
    }

    // What the receive thread already took is older than anything still on
    // the device, so it is handed out first in both modes.
    const int fromRing = d->takeFromRing(*session, data, static_cast<unsigned int>(size));
    if (m_operateMode.load(std::memory_order_relaxed) == AsynchronousOperate || fromRing > 0 ||
        size == 0)
        return fromRing;
    // The receive thread cannot take bytes meanwhile: it reads under the
    // port lock that this call holds.
    return d->readDevice(*session, data, size);
}

int UartixUnixBase::readAllData(void* data)
{
    Private::Call call(*d);
    unsigned long long count = d->readableNow(d->currentSession());
    // A buffer of getReadBufferSize() bytes is always enough.
    const unsigned int size = getReadBufferSize();
    if (size > 0)
        count = std::min<unsigned long long>(count, size);
    return readData(data, static_cast<int>(count));
}

int UartixUnixBase::readLineData(void* data, int size)
{
    (void)data;
    if (size < 0)
        return -1;
    Private::Call call(*d);
    IAutoLock lock(p_mutex);
    if (!isOpened())
        d->record(NotOpenError, 0);
    return -1;
}

int UartixUnixBase::writeData(const void* data, int size)
{
    if (size < 0 || (data == nullptr && size > 0))
        return -1;
    Private::Call call(*d);
    std::shared_ptr<Session> session = d->currentSession();
    if (!session)
    {
        d->record(NotOpenError, 0);
        return -1;
    }
    return d->writeAll(*session, static_cast<const char*>(data), size);
}

int UartixUnixBase::readDataUnix(void* data, int size)
{
    if (size < 0 || (data == nullptr && size > 0))
        return -1;
    Private::Call call(*d);
    std::shared_ptr<Session> session = d->currentSession();
    if (!session)
    {
        d->record(NotOpenError, 0);
        return -1;
    }
    return d->readAndStore(*session, static_cast<char*>(data), static_cast<unsigned int>(size));
}

void UartixUnixBase::setDebugModel(bool isDebug)
{
    (void)isDebug;
}

void UartixUnixBase::setReadIntervalTimeout(unsigned int msecs)
{
    m_readIntervalTimeoutMS.store(msecs, std::memory_order_relaxed);
}

void UartixUnixBase::setMinByteReadNotify(unsigned int minByteReadNotify)
{
    m_minByteReadNotify.store(minByteReadNotify, std::memory_order_relaxed);
}

int UartixUnixBase::getLastError() const
{
    return m_lastError.load(std::memory_order_relaxed);
}

void UartixUnixBase::clearError()
{
    d->record(NoError, 0);
}

namespace
{

// The stored settings are guarded by a lock of their own, never the port
// lock, so that setters and getters do not wait behind a synchronous read.
template <class T>
void storeSetting(IMutex& mutex, T& field, const T& value)
{
    IAutoLock lock(&mutex);
    field = value;
}

template <class T>
T loadSetting(IMutex& mutex, const T& field)
{
    IAutoLock lock(&mutex);
    return field;
}

} // namespace

void UartixUnixBase::setPortName(std::string portName)
{
    storeSetting(d->settingsMutex, m_portName, portName);
}

std::string UartixUnixBase::getPortName() const
{
    return loadSetting(d->settingsMutex, m_portName);
}

void UartixUnixBase::setBaudRate(int baudRate)
{
    storeSetting(d->settingsMutex, m_baudRate, baudRate);
}

int UartixUnixBase::getBaudRate() const
{
    return loadSetting(d->settingsMutex, m_baudRate);
}

void UartixUnixBase::setParity(Parity parity)
{
    storeSetting(d->settingsMutex, m_parity, parity);
}

Parity UartixUnixBase::getParity() const
{
    return loadSetting(d->settingsMutex, m_parity);
}

void UartixUnixBase::setDataBits(DataBits dataBits)
{
    storeSetting(d->settingsMutex, m_dataBits, dataBits);
}

DataBits UartixUnixBase::getDataBits() const
{
    return loadSetting(d->settingsMutex, m_dataBits);
}

void UartixUnixBase::setStopBits(StopBits stopbits)
{
    storeSetting(d->settingsMutex, m_stopbits, stopbits);
}

StopBits UartixUnixBase::getStopBits() const
{
    return loadSetting(d->settingsMutex, m_stopbits);
}

void UartixUnixBase::setFlowControl(FlowControl flowControl)
{
    storeSetting(d->settingsMutex, m_flowControl, flowControl);
}

FlowControl UartixUnixBase::getFlowControl() const
{
    return loadSetting(d->settingsMutex, m_flowControl);
}

void UartixUnixBase::setReadBufferSize(unsigned int size)
{
    storeSetting(d->settingsMutex, m_readBufferSize, size);
}

unsigned int UartixUnixBase::getReadBufferSize() const
{
    return loadSetting(d->settingsMutex, m_readBufferSize);
}

void UartixUnixBase::setDtr(bool set)
{
    // Carried by SET-CONTROL on rfc2217:// ports; socket:// has no way to.
    if (d->onNetworkPort())
    {
        d->wantDtr = set ? 1 : 0;
        d->networkControl(d->setNetworkDtr(set));
        return;
    }
    d->driveLine(ModemLineDtr, d->wantDtr, set);
}

void UartixUnixBase::setRts(bool set)
{
    if (d->onNetworkPort())
    {
        d->wantRts = set ? 1 : 0;
        d->networkControl(d->setNetworkRts(set));
        return;
    }
    d->driveLine(ModemLineRts, d->wantRts, set);
}

unsigned long long UartixUnixBase::getDroppedByteCount()
{
    IAutoLock lock(&d->ringMutex);
    return d->dropped;
}

bool UartixUnixBase::isThreadRunning()
{
    return m_isThreadRunning.load();
}

bool UartixUnixBase::isReadBufferHalfFull()
{
    IAutoLock lock(&d->ringMutex);
    return 2ull * p_buffer->getUsedLen() >= d->ringLimit;
}

void UartixUnixBase::setAutoReconnect(bool enable)
{
    d->reconnect = enable;
}

bool UartixUnixBase::isAutoReconnect() const
{
    return d->reconnect.load();
}

bool UartixUnixBase::isWaitingForDevice() const
{
    return d->armed.load();
}

bool UartixUnixBase::holdQuietAnnouncement()
{
    return d->holdQuietAnnouncement();
}

bool UartixUnixBase::startThreadMonitor(const std::shared_ptr<Session>& session)
{
    auto* start = new ThreadStart{this, session};
    const int result =
        i_thread_create(&session->thread, nullptr, &UartixUnixBase::commThreadMonitor, start);
    if (result != 0)
    {
        session->thread = i_thread_t();
        delete start;
        uartix_detail::diagnose("Create read thread error.", true);
        errno = result; // for the caller's record
        return false;
    }
    return true;
}

bool UartixUnixBase::stopThreadMonitor(bool mayWait)
{
    // An open that waits for a network server holds the lifecycle lock:
    // end its wait first.
    d->abortConnect();
    std::vector<std::shared_ptr<Session>> pending;
    {
        IAutoLock lifecycle(&d->lifecycle);
        IAutoLock lock(&d->sessionsMutex);
        if (d->current)
        {
            d->current->requestStop();
            d->current.reset();
        }
        fd = -1;
        m_isThreadRunning = false;
        m_monitorThread = i_thread_t();
        if (mayWait)
            pending = d->sessions;
    }
    d->wakeReadyWaiters();
    // Joined without any lock: a thread's last pass, its slots included,
    // may still take the port's locks. A second closer waits here too, for
    // the same sessions, until they are done.
    for (const auto& session : pending)
        session->finish();
    if (!pending.empty())
        d->forget(pending);
    return true;
}

void* UartixUnixBase::commThreadMonitor(void* pParam)
{
    if (pParam == nullptr)
        return nullptr;
    auto* start = static_cast<ThreadStart*>(pParam);
    UartixUnixBase* self = start->backend;
    std::shared_ptr<Session> session = std::static_pointer_cast<Session>(start->session);
    delete start;

    uartix_detail::t_onReceiveThread = true;
    self->d->receive(*session);
    session->markExited();
    return nullptr;
}

bool UartixUnixBase::waitForReadyRead(int msecs)
{
    Private::Call call(*d);
    std::shared_ptr<Session> session = d->currentSession();
    if (!session)
    {
        d->record(NotOpenError, 0);
        return false;
    }
    return d->waitReady(session, msecs);
}

int UartixUnixBase::readDataWithTimeout(void* data, int size, int msecs)
{
    if (size < 0 || (data == nullptr && size > 0))
        return -1;
    if (msecs < 0)
        return readData(data, size);
    Private::Call call(*d);
    std::shared_ptr<Session> session = d->currentSession();
    if (!session)
    {
        d->record(NotOpenError, 0);
        return -1;
    }
    if (m_operateMode.load(std::memory_order_relaxed) == SynchronousOperate)
    {
        IAutoLock lock(p_mutex);
        const int fromRing = d->takeFromRing(*session, data, static_cast<unsigned int>(size));
        if (fromRing > 0 || size == 0)
            return fromRing;
        return d->readDevice(*session, data, size, msecs);
    }
    if (size > 0 && !d->waitReady(session, msecs))
        return session->stopping() || session->lost.load() ? -1 : 0;
    return readData(data, size);
}

int UartixUnixBase::uartSet(int fd, int baudRate, Parity parity, DataBits dataBits,
                            StopBits stopbits, FlowControl flowControl)
{
    return uartix_detail::uartSet(fd, baudRate, parity, dataBits, stopbits, flowControl);
}

int UartixUnixBase::rate2Constant(int baudrate)
{
    return uartix_detail::rate2Constant(baudrate);
}

// ---------------------------------------------------------------------------
// Line control

int UartixUnixBase::getModemLines()
{
    if (d->onNetworkPort())
    {
        // What an rfc2217:// server last notified, in the bits of RFC 2217.
        const int state = d->networkModemState();
        if (state < 0)
        {
            d->record(UnsupportedOperationError, 0);
            return -1;
        }
        return ((state & 0x10) ? ModemLineCts : 0) | ((state & 0x20) ? ModemLineDsr : 0) |
               ((state & 0x40) ? ModemLineRi : 0) | ((state & 0x80) ? ModemLineDcd : 0);
    }
    return d->onDevice([](Session& s) { return uartix_detail::modemLines(s.fd); });
}

bool UartixUnixBase::sendBreak(unsigned int msecs)
{
    if (msecs == 0)
    {
        d->record(InvalidParameterError, 0);
        return false;
    }
    if (d->onNetworkPort())
    {
        if (!d->networkControl(d->setNetworkBreak(true)))
            return false;
        std::shared_ptr<Session> session = d->currentSession();
        if (session)
            session->sleep(static_cast<long long>(msecs) * 1000000LL);
        return d->networkControl(d->setNetworkBreak(false));
    }
    return d->onDevice([&](Session& s) {
               // Writes wait for the break: bytes sent in the middle would
               // cut it short.
               IAutoLock lock(&d->writeMutex);
               if (uartix_detail::setBreak(s.fd, true) == -1)
                   return -1;
               // Timed here, not by tcsendbreak's quarter seconds; a close
               // ends it early.
               s.sleep(static_cast<long long>(msecs) * 1000000LL);
               const int released = uartix_detail::setBreak(s.fd, false);
               return s.stopping() ? -1 : released;
           }) == 0;
}

bool UartixUnixBase::setBreakEnabled(bool on)
{
    if (d->onNetworkPort())
        return d->networkControl(d->setNetworkBreak(on));
    return d->onDevice([&](Session& s) { return uartix_detail::setBreak(s.fd, on); }) == 0;
}

bool UartixUnixBase::discardBuffers(BufferDirection direction)
{
    if (direction != InputBuffer && direction != OutputBuffer && direction != AllBuffers)
    {
        d->record(InvalidParameterError, 0);
        return false;
    }
    return d->onDevice([&](Session& s) {
               if (uartix_detail::flushQueues(s.fd, direction) == -1)
                   return -1;
               if ((direction & InputBuffer) != 0)
                   d->clearRing(s);
               return 0;
           }) == 0;
}

bool UartixUnixBase::drainOutput()
{
    return d->onDevice([&](Session& s) {
               for (;;)
               {
                   const int queued = uartix_detail::outputQueue(s.fd);
                   if (queued < 0)
                       return -1;
                   // The queue count leaves out the UART's own FIFO and
                   // shift register; where the driver reports them, they
                   // count too.
                   const bool sent = queued == 0 && uartix_detail::transmitterEmpty(s.fd);
                   if (sent)
                       return 0;
                   if (s.stopping())
                       return -1;
                   s.sleep(Private::lineTimeNs(s, static_cast<unsigned int>(std::max(queued, 1))));
               }
           }) == 0;
}

int UartixUnixBase::bytesAvailable()
{
    Private::Call call(*d);
    std::shared_ptr<Session> session = d->currentSession();
    if (!session)
    {
        d->record(NotOpenError, 0);
        return -1;
    }
    return static_cast<int>(std::min<unsigned long long>(d->readableNow(session), INT_MAX));
}

int UartixUnixBase::bytesToWrite()
{
    return d->onDevice([](Session& s) { return uartix_detail::outputQueue(s.fd); });
}

void UartixUnixBase::setExclusiveAccess(bool exclusive)
{
    d->exclusive = exclusive;
}

bool UartixUnixBase::getExclusiveAccess() const
{
    return d->exclusive.load();
}

bool UartixUnixBase::setRs485(const Rs485Settings& settings)
{
    return d->onDevice([&](Session& s) { return uartix_detail::setRs485(s.fd, settings); }) == 0;
}

bool UartixUnixBase::setLowLatency(bool on)
{
    return d->onDevice([&](Session& s) { return uartix_detail::setLowLatency(s.fd, on); }) == 0;
}

int UartixUnixBase::getLastSystemError() const
{
    return d->systemError.load();
}

bool UartixUnixBase::getLineErrorCounts(LineErrorCounts& counts)
{
    return d->onDevice([&](Session& s) {
               LineErrorCounts now;
               if (uartix_detail::lineErrorCounts(s.fd, now) == -1)
                   return -1;
               counts = uartix_detail::countsSince(s.countsAtOpen, now);
               return 0;
           }) == 0;
}

int UartixUnixBase::getActualBaudRate()
{
    return d->onDevice([](Session& s) { return uartix_detail::runningRate(s.fd); });
}
