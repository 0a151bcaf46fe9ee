#include "Uartix/SerialPortUnixBase.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "JoinOnce.h"
#include "LineConfig.h"
#include "NotificationThread.h"
#include "Uartix/SerialPortWatcherUnixBase.h"

using namespace tovenar;

namespace
{

// The terminal line discipline holds at most this many unread bytes, so a
// larger minimum byte count could never be reached.
constexpr unsigned int kMostWaitingBytes = 4095;

// Back-off while the device cannot say how much is waiting but has not
// hung up either, so that a fault does not turn the wait into a spin.
constexpr long long kFaultBackoffNs = 5LL * 1000 * 1000;

// Bounds of the wait for the rest of a partial chunk (1 to minimum-1
// bytes there): never a spin, never a stall of more than this.
constexpr long long kPartialWaitMinNs = 200LL * 1000;
constexpr long long kPartialWaitMaxNs = 50LL * 1000 * 1000;

constexpr short kFaultEvents = POLLHUP | POLLERR | POLLNVAL;

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

/// True when @p fd reports hang-up or an error right now.
bool deviceHungUp(int fd)
{
    pollfd device = {fd, POLLIN, 0};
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
    i_thread_t thread = i_thread_t(); // written once, before the session is shared

    IMutex mutex; // guards the fields below
    IConditionVariable changed;
    int users = 0;
    bool threadExited = false;
    bool joining = false;
    bool joined = false;
    bool fdsOpen = true;

    Session(int deviceFd, int wake, int room, int rate, unsigned int bits)
        : fd(deviceFd), wakeFd(wake), roomFd(room), baudRate(rate), frameBits(bits)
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
            signalEvent(wakeFd);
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

    /// Waits for @p events on the device, or a stop. The device's revents.
    short waitDevice(short events) const
    {
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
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

    void closeDescriptorsLocked()
    {
        if (!fdsOpen)
            return;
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

    IMutex gateMutex; // leaf: calls
    IConditionVariable gateIdle;
    int calls = 0;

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
            char discard[256];
            while (excess > 0)
            {
                const unsigned int step =
                    static_cast<unsigned int>(std::min<unsigned long long>(excess, sizeof discard));
                ring.read(discard, step);
                excess -= step;
            }
        }
        ring.write(data, size);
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
        const ssize_t length = ::read(session.fd, block, size);
        if (length > 0)
        {
            store(block, static_cast<unsigned int>(length));
            return static_cast<int>(length);
        }
        if (length < 0 && wouldBlock(errno))
            return 0; // the counted bytes went to another reader of the terminal
        if (size == 0 || (length == 0 && !deviceHungUp(session.fd)))
            return 0;
        return -1;
    }

    /// Waits for the rest of a partial chunk for about the time the missing
    /// bytes take on the line, longer each time nothing more came.
    class PartialWait
    {
    public:
        long long next(const Session& session, unsigned int count, unsigned int minimum)
        {
            if (count == m_lastCount)
            {
                m_waitNs = std::min(m_waitNs * 2, kPartialWaitMaxNs);
            }
            else
            {
                const long long bits = static_cast<long long>(minimum - count) * session.frameBits;
                const long long ns = bits * 1000000000LL / std::max(session.baudRate, 1);
                m_waitNs = std::max(kPartialWaitMinNs, std::min(ns, kPartialWaitMaxNs));
            }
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
        port.m_lastError = ResourceError;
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
        while (!session.stopping())
        {
            if (session.lost.load())
            {
                session.waitForStop();
                break;
            }
            int count = 0;
            if (::ioctl(session.fd, FIONREAD, &count) != 0)
            {
                if (deviceHungUp(session.fd))
                    reportLost(session);
                else
                    session.sleep(kFaultBackoffNs);
                continue;
            }
            const unsigned int minimum = std::min(
                {port.getMinByteReadNotify(), kMostWaitingBytes, ringLimitNow()});
            const unsigned int waiting = static_cast<unsigned int>(std::max(count, 0));
            if (waiting < minimum)
            {
                if (waiting > 0)
                {
                    session.sleep(partial.next(session, waiting, minimum));
                }
                else if ((session.waitDevice(POLLIN) & kFaultEvents) != 0)
                {
                    // Bytes that came before the hang-up are still read first.
                    int left = 0;
                    if (::ioctl(session.fd, FIONREAD, &left) != 0 || left == 0)
                        reportLost(session);
                }
                continue;
            }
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
            if (block.size() < room)
                block.resize(room);
            // With a minimum of 0 and nothing waiting, the pass reads nothing
            // and still announces.
            if (readAndStore(session, block.data(), room) < 0)
            {
                reportLost(session);
                continue;
            }
            if (session.stopping())
                break; // closed during the pass: no emission after close
            port.readReady._emit();
        }
    }

    unsigned int ringLimitNow()
    {
        IAutoLock lock(&ringMutex);
        return ringLimit;
    }

    /// A synchronous read of the device: waits in poll() for at least one byte.
    int readDevice(Session& session, void* data, int size)
    {
        if (!session.enter())
            return -1;
        int result = -1;
        for (;;)
        {
            if (session.lost.load())
            {
                port.m_lastError = ResourceError;
                break;
            }
            const ssize_t length = ::read(session.fd, data, static_cast<size_t>(size));
            if (length > 0)
            {
                result = static_cast<int>(length);
                break;
            }
            if (length < 0 && !wouldBlock(errno))
            {
                if (deviceHungUp(session.fd))
                    port.m_lastError = ResourceError;
                break;
            }
            if (length == 0 && deviceHungUp(session.fd))
            {
                port.m_lastError = ResourceError;
                break;
            }
            session.waitDevice(POLLIN);
            if (session.stopping())
                break;
        }
        session.leave();
        return result;
    }

    /// Writes everything, waiting in poll() while the line takes no more.
    int writeAll(Session& session, const char* data, int size)
    {
        if (!session.enter())
        {
            port.m_lastError = NotOpenError;
            return -1;
        }
        int written = 0;
        bool failed = session.lost.load();
        {
            IAutoLock lock(&writeMutex);
            while (!failed && written < size && !session.stopping())
            {
                const ssize_t length =
                    ::write(session.fd, data + written, static_cast<size_t>(size - written));
                if (length > 0)
                    written += static_cast<int>(length);
                else if (length < 0 && wouldBlock(errno))
                    session.waitDevice(POLLOUT);
                else
                    failed = true;
            }
        }
        session.leave();
        if (failed)
        {
            port.m_lastError = WriteError;
            if (written == 0)
                return -1;
        }
        return written;
    }
};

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
        m_lastError = OpenError;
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
        std::fprintf(stderr, "invalid baud rate %d\n", baudRate);
        m_lastError = InvalidParameterError;
        return false;
    }

    const int deviceFd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (deviceFd == -1)
    {
        const int openErrno = errno;
        char message[256];
        std::snprintf(message, sizeof message, "open port error: Unable to open %s", name.c_str());
        errno = openErrno;
        std::perror(message);
        m_lastError = OpenError;
        return false;
    }

    // The descriptor stays non-blocking: every wait is a poll() that the
    // wake-up descriptor can end, so no read or write holds up a close.
    if (::fcntl(deviceFd, F_SETFL, O_NONBLOCK) < 0)
    {
        ::close(deviceFd);
        m_lastError = SystemError;
        return false;
    }

    if (uartSet(deviceFd, baudRate, parity, dataBits, stopbits, flowControl) == -1)
    {
        std::fputs("uart set failed\n", stderr);
        ::close(deviceFd);
        m_lastError = InvalidParameterError;
        return false;
    }

    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int roomFd = wakeFd == -1 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (roomFd == -1)
    {
        if (wakeFd != -1)
            ::close(wakeFd);
        ::close(deviceFd);
        m_lastError = SystemError;
        return false;
    }

    auto session = std::make_shared<Session>(deviceFd, wakeFd, roomFd, baudRate,
                                             bitsPerCharacter(dataBits, parity, stopbits));
    d->prepareRing(readBufferSize);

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
        m_isThreadRunning = false;
        m_lastError = SystemError;
        {
            IAutoLock lock(&d->sessionsMutex);
            d->current.reset();
            fd = -1;
        }
        session->markThreadless();
        session->requestStop();
        session->finish(); // waits for any reader that got in meanwhile
        d->forget({session});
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
        m_lastError = NotOpenError;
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
    unsigned long long count = d->bufferedBytes();
    if (m_operateMode.load(std::memory_order_relaxed) == SynchronousOperate)
    {
        std::shared_ptr<Session> session = d->currentSession();
        if (session && session->enter())
        {
            int waiting = 0;
            if (::ioctl(session->fd, FIONREAD, &waiting) == 0 && waiting > 0)
                count += static_cast<unsigned int>(waiting);
            session->leave();
        }
    }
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
        m_lastError = NotOpenError;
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
        m_lastError = NotOpenError;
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
        m_lastError = NotOpenError;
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
    m_lastError = NoError;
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
    (void)set;
}

void UartixUnixBase::setRts(bool set)
{
    (void)set;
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

bool UartixUnixBase::startThreadMonitor(const std::shared_ptr<Session>& session)
{
    auto* start = new ThreadStart{this, session};
    if (i_thread_create(&session->thread, nullptr, &UartixUnixBase::commThreadMonitor, start) != 0)
    {
        session->thread = i_thread_t();
        delete start;
        std::fputs("Create read thread error.", stdout);
        std::fflush(stdout);
        return false;
    }
    return true;
}

bool UartixUnixBase::stopThreadMonitor(bool mayWait)
{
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

int UartixUnixBase::uartSet(int fd, int baudRate, Parity parity, DataBits dataBits,
                            StopBits stopbits, FlowControl flowControl)
{
    return uartix_detail::uartSet(fd, baudRate, parity, dataBits, stopbits, flowControl);
}

int UartixUnixBase::rate2Constant(int baudrate)
{
    return uartix_detail::rate2Constant(baudrate);
}
