// Receive-path benchmark: tovenar::Uartix, used as an application uses it,
// beside a raw poll() + read() loop on the same kind of pseudo-terminal,
// which stands for what the machine allows.
//
// The network phase puts a pseudo-terminal behind a real ser2net (started
// and stopped by the bench, on 127.0.0.1 only) and measures rfc2217:// and
// socket:// ports beside the same kind of pty opened directly, and beside
// pyserial's rfc2217:// client where a python3 with pyserial exists.
//
// The framegap phase sends Modbus-RTU-like frames (64 bytes, in one write or
// as two halves 1 ms apart, then a long silence) and measures how long after
// a frame's last byte the quiet line is announced, with a read interval of
// 5 ms: framegap_<split|single>_overshoot_p50/_p99/_max (us past the
// interval), _early, _early_proven, _merged, _lost and _frames (counts).
// The manyports phase streams to N ports at once (N = 1, 16, 64, 256):
// manyports_<N>_throughput (MB/s, all lines together), _cpu_per_mb,
// _echo_p99 (one-byte round trips on one more line meanwhile), medians of
// three rounds, and _idle_cpu (the N ports open, nothing arriving); beside
// the raw loops (a thread per port) runs raw_epoll, one thread serving
// every port through epoll.
//
// Every figure is printed as one machine-readable line
//   impl=<uartix|raw|raw_epoll|uartix_rfc2217|uartix_socket|pyserial_rfc2217>
//   metric=<name> value=<number> unit=<unit>
// followed by a table. A missing ser2net or pyserial skips its rows with a
// note. The exit status is non-zero when a byte was lost or
// reordered, or when a phase could not run; never because of a speed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Uartix/SerialPort.h"
#include "Uartix/sigslot.h"

namespace
{

// ---- clocks ---------------------------------------------------------------

double wallSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// User plus system time of the whole process, every thread included.
double processCpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval& tv)
    { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

double clockSeconds(clockid_t id)
{
    timespec ts{};
    if (clock_gettime(id, &ts) != 0)
        return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleepSeconds(double s)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

void addNanoseconds(timespec& t, long ns)
{
    t.tv_nsec += ns;
    t.tv_sec += t.tv_nsec / 1000000000;
    t.tv_nsec %= 1000000000;
}

// Sleeps until @p t on CLOCK_MONOTONIC (the clock of wallSeconds()), so a
// schedule does not drift by the time spent between the sleeps.
void sleepUntil(const timespec& t)
{
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR)
    {
    }
}

// ---- the byte pattern -------------------------------------------------------

// Byte i of every stream; a lost, doubled or reordered byte breaks it.
char patternByte(std::uint64_t i)
{
    return static_cast<char>((i * 131u + 7u) & 0xFFu);
}

void fillPattern(char* out, std::uint64_t start, std::size_t n)
{
    for (std::size_t k = 0; k < n; ++k)
        out[k] = patternByte(start + k);
}

class SequenceCheck
{
public:
    void feed(const char* data, int n)
    {
        for (int k = 0; k < n; ++k, ++m_position)
        {
            if (data[k] != patternByte(m_position) && m_firstBad == UINT64_MAX)
                m_firstBad = m_position;
        }
    }
    bool intact() const { return m_firstBad == UINT64_MAX; }
    std::uint64_t firstBad() const { return m_firstBad; }

private:
    std::uint64_t m_position = 0;
    std::uint64_t m_firstBad = UINT64_MAX;
};

// ---- pseudo-terminals -------------------------------------------------------

bool makeRaw(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

// Writes all of @p n bytes, or fails.
bool writeAll(int fd, const char* data, std::size_t n)
{
    while (n > 0)
    {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

class Pty
{
public:
    Pty() = default;
    ~Pty()
    {
        if (m_master >= 0)
            ::close(m_master);
        if (m_slave >= 0)
            ::close(m_slave);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // The master is made raw as well: otherwise its own line discipline
    // would rewrite the bytes that come back (a 0x0A turning into 0x0D 0x0A).
    bool open()
    {
        char name[PATH_MAX] = {};
        if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
            return false;
        m_path = name;
        return makeRaw(m_master);
    }

    int master() const { return m_master; }
    int slave() const { return m_slave; }
    const std::string& path() const { return m_path; }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

// ---- the receiving application, shared by both variants ---------------------

enum class Behaviour
{
    Echo, // write every chunk back
    Sink  // check every chunk against the pattern
};

// What the application does when it is told that data is ready. Both
// variants hand it their own read and write; nothing else differs.
class Handler
{
public:
    Handler(Behaviour behaviour, std::size_t bufferSize)
        : m_behaviour(behaviour), m_buffer(bufferSize)
    {
    }

    // One notification: when it came, before anything was read, and how
    // many bytes the read handed over.
    struct Announcement
    {
        double at;
        int bytes;
    };

    template <class Read, class Write>
    void onReady(Read read, Write write)
    {
        const double at = m_logging.load(std::memory_order_relaxed) ? wallSeconds() : 0.0;
        noteThread();
        m_emissions.fetch_add(1, std::memory_order_relaxed);
        const int n = read(m_buffer.data(), static_cast<int>(m_buffer.size()));
        if (m_logging.load(std::memory_order_relaxed))
        {
            std::lock_guard<std::mutex> guard(m_logMutex);
            m_announcements.push_back({at, n});
        }
        if (n <= 0)
            return;
        if (m_behaviour == Behaviour::Echo)
        {
            for (int done = 0; done < n;)
            {
                const int w = write(m_buffer.data() + done, n - done);
                if (w <= 0)
                {
                    m_writeFailed.store(true);
                    break;
                }
                done += w;
            }
        }
        else
        {
            m_check.feed(m_buffer.data(), n);
        }
        const std::uint64_t total = m_bytes.fetch_add(static_cast<std::uint64_t>(n)) +
                                    static_cast<std::uint64_t>(n);
        if (total >= m_target.load())
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_doneAt == 0.0)
                m_doneAt = wallSeconds();
            m_arrived.notify_all();
        }
    }

    // wallSeconds() when the target was reached; 0 before.
    double doneAt()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_doneAt;
    }

    // Call before the bytes are sent; then waitForTarget() sees them all.
    void expect(std::uint64_t target) { m_target.store(target); }
    // Call before the bytes are sent: every notification is then logged.
    void logAnnouncements() { m_logging.store(true); }
    // Read only once the receiver has stopped.
    const std::vector<Announcement>& announcements() const { return m_announcements; }
    bool waitForTarget(double timeoutSeconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_arrived.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                                  [this] { return m_bytes.load() >= m_target.load(); });
    }

    std::uint64_t bytes() const { return m_bytes.load(); }
    std::uint64_t emissions() const { return m_emissions.load(); }
    bool writeFailed() const { return m_writeFailed.load(); }
    // Read only once the receiver has stopped.
    const SequenceCheck& check() const { return m_check; }

    // CPU time of the thread that ran the first notification, since then.
    // Meaningful when every notification runs on that one thread.
    bool receiveThreadCpu(double& seconds) const
    {
        if (!m_haveThread.load())
            return false;
        seconds = clockSeconds(m_threadClock) - m_threadCpuAtStart;
        return true;
    }

    // The CPU clock of that thread, and its time when it first ran a
    // notification: several lines' handlers may share one thread.
    bool receiveThread(clockid_t& clock, double& cpuAtStart) const
    {
        if (!m_haveThread.load())
            return false;
        clock = m_threadClock;
        cpuAtStart = m_threadCpuAtStart;
        return true;
    }

private:
    void noteThread()
    {
        if (m_haveThread.load(std::memory_order_relaxed))
            return;
        if (pthread_getcpuclockid(pthread_self(), &m_threadClock) != 0)
            return;
        m_threadCpuAtStart = clockSeconds(m_threadClock);
        m_haveThread.store(true);
    }

    const Behaviour m_behaviour;
    std::vector<char> m_buffer;
    SequenceCheck m_check;
    std::atomic<std::uint64_t> m_bytes{0};
    std::atomic<std::uint64_t> m_emissions{0};
    std::atomic<std::uint64_t> m_target{UINT64_MAX};
    std::atomic<bool> m_writeFailed{false};
    std::atomic<bool> m_haveThread{false};
    std::atomic<bool> m_logging{false};
    std::mutex m_logMutex;
    std::vector<Announcement> m_announcements;
    clockid_t m_threadClock{};
    double m_threadCpuAtStart = 0.0;
    std::mutex m_mutex;
    double m_doneAt = 0.0; // guarded by m_mutex
    std::condition_variable m_arrived;
};

// One receiving end of a pseudo-terminal: the library or the raw loop.
class Receiver
{
public:
    Receiver(Behaviour behaviour, std::size_t bufferSize) : m_handler(behaviour, bufferSize) {}
    virtual ~Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    virtual bool start(Pty& pty, unsigned int intervalMs, unsigned int ringSize) = 0;
    virtual void stop() = 0;
    Handler& handler() { return m_handler; }

protected:
    Handler m_handler;
};

class UartixReceiver : public Receiver, public sigslot::has_slots<sigslot::multi_threaded_local>
{
public:
    using Receiver::Receiver;
    ~UartixReceiver() override { stop(); }

    bool start(Pty& pty, unsigned int intervalMs, unsigned int ringSize) override
    {
        m_port.init(pty.path(), 115200, tovenar::ParityNone, tovenar::DataBits8, tovenar::StopOne,
                    tovenar::FlowNone, ringSize);
        m_port.setReadIntervalTimeout(intervalMs);
        m_port.readReady.connect(this, &UartixReceiver::onReadReady);
        if (!m_port.open())
        {
            std::fprintf(stderr, "uartix: open(%s) failed, error %d\n", pty.path().c_str(),
                         m_port.getLastError());
            return false;
        }
        return true;
    }

    void stop() override { m_port.close(); }

    void onReadReady()
    {
        m_handler.onReady([this](char* p, int n)
                          { return m_sink ? m_port.readAllData(p) : m_port.readData(p, n); },
                          [this](const char* p, int n) { return m_port.writeData(p, n); });
    }

    void setSink(bool sink) { m_sink = sink; }

private:
    bool m_sink = false;
    tovenar::Uartix m_port; // last: closed and gone before the handler
};

class RawReceiver : public Receiver
{
public:
    using Receiver::Receiver;
    ~RawReceiver() override
    {
        stop();
        for (int fd : m_wake)
            if (fd >= 0)
                ::close(fd);
    }

    // With an interval, bytes gather in a buffer of @p ringSize until the
    // line has been quiet that long (or the buffer is full): the raw form
    // of the library's read interval timeout.
    bool start(Pty& pty, unsigned int intervalMs, unsigned int ringSize) override
    {
        if (!makeRaw(pty.slave()) || pipe2(m_wake, O_CLOEXEC) != 0)
            return false;
        m_fd = pty.slave();
        m_intervalMs = intervalMs;
        if (intervalMs > 0)
            m_gathered.resize(ringSize);
        m_thread = std::thread([this] { loop(); });
        return true;
    }

    void stop() override
    {
        if (!m_thread.joinable())
            return;
        const char stopByte = 0;
        writeAll(m_wake[1], &stopByte, 1);
        m_thread.join();
    }

private:
    // Blocks in poll() until the line or the stop pipe has something; with
    // gathered bytes waiting, at most one interval (nothing gathered, no
    // time-out: waking for nothing would only cost).
    void loop()
    {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        while (true)
        {
            const int r = ::poll(fds, 2, m_used > 0 ? static_cast<int>(m_intervalMs) : -1);
            if (r < 0)
            {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (r == 0)
            {
                announce(); // quiet for one interval
                continue;
            }
            if (fds[1].revents != 0)
                return;
            if ((fds[0].revents & POLLIN) != 0 && m_intervalMs == 0)
                m_handler.onReady([this](char* p, int n)
                                  { return static_cast<int>(::read(m_fd, p, size_t(n))); },
                                  [this](const char* p, int n) { return writeBack(p, n); });
            else if ((fds[0].revents & POLLIN) != 0)
                gather();
            else if (fds[0].revents != 0)
                return; // hang-up or error: nothing more will come
        }
    }

    int writeBack(const char* p, int n) { return static_cast<int>(::write(m_fd, p, size_t(n))); }

    void gather()
    {
        const ssize_t n = ::read(m_fd, m_gathered.data() + m_used, m_gathered.size() - m_used);
        if (n > 0)
            m_used += static_cast<std::size_t>(n);
        if (m_used == m_gathered.size())
            announce();
    }

    // Hands the gathered bytes to the application as its read.
    void announce()
    {
        m_handler.onReady(
            [this](char* p, int n)
            {
                const std::size_t k = std::min(m_used, static_cast<std::size_t>(n));
                std::memcpy(p, m_gathered.data(), k);
                std::memmove(m_gathered.data(), m_gathered.data() + k, m_used - k);
                m_used -= k;
                return static_cast<int>(k);
            },
            [this](const char* p, int n) { return writeBack(p, n); });
    }

    int m_fd = -1;
    unsigned int m_intervalMs = 0;
    std::vector<char> m_gathered;
    std::size_t m_used = 0;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};

// One thread serving many lines through epoll: what it would cost to serve
// every port from a single thread, beside a thread per port (manyports).
class EpollLoop
{
public:
    EpollLoop() : m_epoll(::epoll_create1(EPOLL_CLOEXEC)), m_wake(::eventfd(0, EFD_CLOEXEC))
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = m_wake;
        m_ok = m_epoll >= 0 && m_wake >= 0 && ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event) == 0;
        if (m_ok)
            m_thread = std::thread([this] { loop(); });
    }

    ~EpollLoop()
    {
        if (m_thread.joinable())
        {
            const std::uint64_t one = 1;
            writeAll(m_wake, reinterpret_cast<const char*>(&one), sizeof one);
            m_thread.join();
        }
        for (int fd : {m_wake, m_epoll})
            if (fd >= 0)
                ::close(fd);
    }

    EpollLoop(const EpollLoop&) = delete;
    EpollLoop& operator=(const EpollLoop&) = delete;

    bool add(int fd, Handler* handler)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (!m_ok || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0)
            return false;
        m_lines[fd] = handler;
        return true;
    }

    // Once it returns, the handler is not called again.
    void remove(int fd)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        m_lines.erase(fd);
    }

private:
    void loop()
    {
        epoll_event events[64];
        while (true)
        {
            const int n = ::epoll_wait(m_epoll, events, 64, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return;
            std::lock_guard<std::mutex> guard(m_mutex);
            for (int i = 0; i < n; ++i)
            {
                const int fd = events[i].data.fd;
                if (fd == m_wake)
                    return;
                const auto line = m_lines.find(fd);
                if (line == m_lines.end())
                    continue; // removed after epoll_wait() returned
                line->second->onReady(
                    [fd](char* p, int k) { return static_cast<int>(::read(fd, p, size_t(k))); },
                    [fd](const char* p, int k) { return static_cast<int>(::write(fd, p, size_t(k))); });
            }
        }
    }

    const int m_epoll;
    const int m_wake;
    bool m_ok = false;
    std::mutex m_mutex; // m_lines, and no handler runs while it is taken elsewhere
    std::map<int, Handler*> m_lines;
    std::thread m_thread;
};

// The loop that raw_epoll receivers started now join.
EpollLoop* g_epollLoop = nullptr;

class EpollReceiver : public Receiver
{
public:
    using Receiver::Receiver;
    ~EpollReceiver() override { stop(); }

    bool start(Pty& pty, unsigned int /*intervalMs*/, unsigned int /*ringSize*/) override
    {
        m_loop = g_epollLoop;
        if (m_loop == nullptr || !makeRaw(pty.slave()))
            return false;
        m_fd = pty.slave();
        m_added = m_loop->add(m_fd, &m_handler);
        return m_added;
    }

    void stop() override
    {
        if (m_added)
            m_loop->remove(m_fd);
        m_added = false;
    }

private:
    EpollLoop* m_loop = nullptr; // the loop it joined, which outlives it
    int m_fd = -1;
    bool m_added = false;
};

enum class Impl
{
    Uartix,
    Raw,
    RawEpoll // many ports only
};

const char* implName(Impl impl)
{
    return impl == Impl::Uartix ? "uartix" : impl == Impl::Raw ? "raw" : "raw_epoll";
}

std::unique_ptr<Receiver> makeReceiver(Impl impl, Behaviour behaviour, unsigned int ringSize)
{
    if (impl == Impl::Raw)
        return std::make_unique<RawReceiver>(behaviour, ringSize);
    if (impl == Impl::RawEpoll)
        return std::make_unique<EpollReceiver>(behaviour, ringSize);
    auto port = std::make_unique<UartixReceiver>(behaviour, ringSize);
    // A sink drains the ring with readAllData(); the buffer is as large as the ring.
    port->setSink(behaviour == Behaviour::Sink);
    return port;
}

// A pseudo-terminal with a started receiver on its slave side.
struct Line
{
    Pty pty;
    std::unique_ptr<Receiver> receiver;
};

bool openLine(Line& line, Impl impl, Behaviour behaviour, unsigned int intervalMs,
              unsigned int ringSize)
{
    if (!line.pty.open())
    {
        std::perror("openpty");
        return false;
    }
    line.receiver = makeReceiver(impl, behaviour, ringSize);
    return line.receiver->start(line.pty, intervalMs, ringSize);
}

// ---- results ------------------------------------------------------------------

struct Figure
{
    std::string impl;
    std::string metric;
    double value;
    std::string unit;
};

std::vector<Figure> g_figures;
std::vector<std::string> g_failures;

void report(const std::string& impl, const std::string& metric, double value,
            const std::string& unit)
{
    g_figures.push_back({impl, metric, value, unit});
    std::printf("impl=%s metric=%s value=%.6g unit=%s\n", impl.c_str(), metric.c_str(), value,
                unit.c_str());
    std::fflush(stdout);
}

void fail(const std::string& what)
{
    g_failures.push_back(what);
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
}

const Figure* findFigure(const std::string& impl, const std::string& metric)
{
    for (const Figure& f : g_figures)
        if (f.impl == impl && f.metric == metric)
            return &f;
    return nullptr;
}

// Reports uartix/raw for a metric that both variants have.
void reportRatio(const std::string& metric, const std::string& name)
{
    const Figure* ours = findFigure("uartix", metric);
    const Figure* raw = findFigure("raw", metric);
    if (ours != nullptr && raw != nullptr && raw->value > 0.0)
        report("uartix", name, ours->value / raw->value, "x_raw");
}

void printTable()
{
    std::vector<std::string> metrics;
    for (const Figure& f : g_figures)
        if (f.unit != "x_raw" && f.metric.compare(0, 4, "net_") != 0 && std::find(metrics.begin(), metrics.end(), f.metric) == metrics.end())
            metrics.push_back(f.metric);

    if (metrics.empty())
        return;
    std::printf("\n%-32s %14s %14s %10s  %s\n", "metric", "uartix", "raw", "uartix/raw", "unit");
    for (const std::string& m : metrics)
    {
        const Figure* ours = findFigure("uartix", m);
        const Figure* raw = findFigure("raw", m);
        char a[32] = "-", b[32] = "-", r[32] = "-";
        if (ours != nullptr)
            std::snprintf(a, sizeof a, "%.4g", ours->value);
        if (raw != nullptr)
            std::snprintf(b, sizeof b, "%.4g", raw->value);
        if (ours != nullptr && raw != nullptr && raw->value > 0.0)
            std::snprintf(r, sizeof r, "%.2f", ours->value / raw->value);
        const std::string& unit = ours != nullptr ? ours->unit : raw->unit;
        std::printf("%-32s %14s %14s %10s  %s\n", m.c_str(), a, b, r, unit.c_str());
    }
}

// ---- phases ---------------------------------------------------------------------

struct Options
{
    bool quick = false;
    double idleSeconds = 3.0;
    int warmup = 200;
    int roundTrips = 2000;
    std::uint64_t throughputBytes = 64ull << 20;
    int throughputRounds = 5;
    std::string only; // run just this phase; empty for all
    double streamSeconds = 3.0;
    double manyPortsIdleSeconds = 2.0;
    int manyPortsRounds = 3;
};

constexpr unsigned int kSmallRing = 1u << 16;
constexpr unsigned int kLargeRing = 1u << 22;

// Process CPU per wall second over @p seconds, once the receive threads
// of the lines just opened have settled.
double idleCpuPerSecond(double seconds)
{
    sleepSeconds(0.2);
    const double cpu0 = processCpuSeconds(), t0 = wallSeconds();
    sleepSeconds(seconds);
    const double cpu = processCpuSeconds() - cpu0;
    return cpu / (wallSeconds() - t0);
}

// 1. Idle: CPU per wall second of @p ports open lines with nothing arriving.
void idlePhase(Impl impl, int ports, const Options& opt)
{
    std::vector<Line> lines(static_cast<std::size_t>(ports));
    for (Line& line : lines)
        if (!openLine(line, impl, Behaviour::Sink, 0, kSmallRing))
            return fail(std::string(implName(impl)) + " idle: cannot open a line");
    const double cpuPerSecond = idleCpuPerSecond(opt.idleSeconds);
    for (Line& line : lines)
        line.receiver->stop();
    std::uint64_t emissions = 0;
    for (Line& line : lines)
        emissions += line.receiver->handler().emissions();
    const std::string metric = "idle_cpu_" + std::to_string(ports) + "port";
    report(implName(impl), metric, cpuPerSecond, "core");
    if (ports > 1)
        report(implName(impl), metric + "_per_port", cpuPerSecond / ports, "core");
    if (emissions != 0)
        std::fprintf(stderr, "note: %s idle emitted %llu times with nothing sent\n",
                     implName(impl), static_cast<unsigned long long>(emissions));
}

// Waits for one byte on @p fd; false after @p timeoutMs.
bool readOneByte(int fd, char& out, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    while (true)
    {
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        const ssize_t n = ::read(fd, &out, 1);
        if (n == 1)
            return true;
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return false;
    }
}

double percentile(std::vector<double> sorted, double q)
{
    const std::size_t i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

// <prefix>_p50, _p99 and _max of @p samples; nothing when there are none.
void reportSpread(const std::string& impl, const std::string& prefix, std::vector<double> samples,
                  const std::string& unit)
{
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    report(impl, prefix + "_p50", percentile(samples, 0.50), unit);
    report(impl, prefix + "_p99", percentile(samples, 0.99), unit);
    report(impl, prefix + "_max", samples.back(), unit);
}

// One echoed byte: master -> application -> master. False after 2 s.
bool roundTrip(Line& line, char out, double& us)
{
    char back = 0;
    const double t0 = wallSeconds();
    if (!writeAll(line.pty.master(), &out, 1) || !readOneByte(line.pty.master(), back, 2000))
        return false;
    us = (wallSeconds() - t0) * 1e6;
    return back == out;
}

// 2. Latency: one byte out of the master, echoed back by the application.
// Both variants run side by side, trip after trip in alternating order, so
// that a noisy moment of the machine falls on both alike.
void latencyPhase(const Options& opt)
{
    const Impl impls[2] = {Impl::Uartix, Impl::Raw};
    Line lines[2];
    std::vector<double> us[2];
    for (int v = 0; v < 2; ++v)
    {
        if (!openLine(lines[v], impls[v], Behaviour::Echo, 0, kSmallRing))
            return fail(std::string(implName(impls[v])) + " latency: cannot open a line");
        us[v].reserve(static_cast<std::size_t>(opt.roundTrips));
    }
    sleepSeconds(0.05);
    for (int i = 0; i < opt.warmup + opt.roundTrips; ++i)
    {
        for (int k = 0; k < 2; ++k)
        {
            const int v = (i + k) % 2;
            double t = 0.0;
            if (!roundTrip(lines[v], patternByte(static_cast<std::uint64_t>(i)), t))
                return fail(std::string(implName(impls[v])) +
                            " latency: no echo, or a wrong one, within 2 s at trip " +
                            std::to_string(i));
            if (i >= opt.warmup)
                us[v].push_back(t);
        }
    }
    for (int v = 0; v < 2; ++v)
    {
        lines[v].receiver->stop();
        if (lines[v].receiver->handler().writeFailed())
            return fail(std::string(implName(impls[v])) + " latency: echo write failed");
        reportSpread(implName(impls[v]), "rtt", us[v], "us");
    }
}

// Streams the pattern into @p fd in 4 KiB chunks.
bool writePattern(int fd, std::uint64_t total)
{
    std::vector<char> chunk(4096);
    for (std::uint64_t sent = 0; sent < total;)
    {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - sent));
        fillPattern(chunk.data(), sent, n);
        if (!writeAll(fd, chunk.data(), n))
            return false;
        sent += n;
    }
    return true;
}

bool sequenceIntact(Impl impl, const char* phase, Handler& h, std::uint64_t expected)
{
    const std::string who = std::string(implName(impl)) + " " + phase;
    if (!h.check().intact())
    {
        fail(who + ": sequence broken at byte " + std::to_string(h.check().firstBad()));
        return false;
    }
    if (h.bytes() != expected)
    {
        fail(who + ": received " + std::to_string(h.bytes()) + " of " + std::to_string(expected) +
             " bytes");
        return false;
    }
    return true;
}

struct ThroughputRun
{
    double mbPerSecond;
    double cpuPerMb;
    double rxCpuPerMb; // negative when unknown
    double emissions;
};

// 3. Throughput: a writer thread floods each master; the application
// drains. Both variants stream at the same time, each on its own line with
// its own writer, so that a noisy moment of this shared machine (whose
// other tenants take CPU time that the threads are charged with) falls on
// both alike: the ratios of one round are what holds.
bool throughputRound(const Options& opt, ThroughputRun (&out)[2])
{
    const Impl impls[2] = {Impl::Uartix, Impl::Raw};
    Line lines[2];
    for (int v = 0; v < 2; ++v)
    {
        if (!openLine(lines[v], impls[v], Behaviour::Sink, 0, kLargeRing))
        {
            fail(std::string(implName(impls[v])) + " throughput: cannot open a line");
            return false;
        }
        lines[v].receiver->handler().expect(opt.throughputBytes);
    }
    sleepSeconds(0.05);

    std::atomic<bool> writeOk[2] = {{true}, {true}};
    double writerCpu[2] = {0.0, 0.0};
    double wall[2] = {0.0, 0.0};
    const double t0 = wallSeconds();
    std::thread writers[2];
    for (int v = 0; v < 2; ++v)
        writers[v] = std::thread(
            [&, v]
            {
                writeOk[v] = writePattern(lines[v].pty.master(), opt.throughputBytes);
                writerCpu[v] = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
            });
    bool arrived = true;
    for (int v = 0; v < 2; ++v)
    {
        arrived = lines[v].receiver->handler().waitForTarget(std::max(0.0, t0 + 120.0 - wallSeconds())) &&
                  arrived;
        // Its own end, also when the other variant's line finished later.
        wall[v] = lines[v].receiver->handler().doneAt() - t0;
    }
    if (!arrived)
    {
        // A writer is blocked on a line that nobody drains any more, and
        // cannot be joined: report and end the run here.
        fail("throughput: not all bytes arrived within 120 s");
        printTable();
        std::fflush(nullptr);
        std::_Exit(1);
    }
    bool ok = true;
    for (int v = 0; v < 2; ++v)
    {
        Handler& h = lines[v].receiver->handler();
        double rxCpu = 0.0;
        const bool haveRxCpu = h.receiveThreadCpu(rxCpu);
        lines[v].receiver->stop();
        writers[v].join();
        if (!writeOk[v])
        {
            fail(std::string(implName(impls[v])) + " throughput: writing to the master failed");
            ok = false;
            continue;
        }
        ok = sequenceIntact(impls[v], "throughput", h, opt.throughputBytes) && ok;
        const double mb = static_cast<double>(opt.throughputBytes) / 1e6;
        // The variant's own threads: its writer and the thread that receives.
        out[v].mbPerSecond = mb / wall[v];
        out[v].cpuPerMb = haveRxCpu ? (writerCpu[v] + rxCpu) / mb : -1.0;
        out[v].rxCpuPerMb = haveRxCpu ? rxCpu / mb : -1.0;
        out[v].emissions = static_cast<double>(h.emissions());
    }
    return ok;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The median of one figure over a variant's rounds.
template <class Run>
double medianOf(const std::vector<Run>& runs, double Run::*field)
{
    std::vector<double> values;
    for (const Run& r : runs)
        values.push_back(r.*field);
    return median(values);
}

// Each figure is the median of its rounds, the ratios the median of the
// rounds' own ratios.
void throughputPhase(const Options& opt)
{
    const Impl impls[2] = {Impl::Uartix, Impl::Raw};
    std::vector<ThroughputRun> runs[2];
    std::vector<double> ratios[3];
    for (int round = 0; round < opt.throughputRounds; ++round)
    {
        ThroughputRun run[2]{};
        if (!throughputRound(opt, run))
            return;
        for (int v = 0; v < 2; ++v)
            runs[v].push_back(run[v]);
        ratios[0].push_back(run[0].mbPerSecond / run[1].mbPerSecond);
        ratios[1].push_back(run[0].cpuPerMb / run[1].cpuPerMb);
        ratios[2].push_back(run[0].rxCpuPerMb / run[1].rxCpuPerMb);
    }
    report("uartix", "throughput_ratio", median(ratios[0]), "x_raw");
    report("uartix", "cpu_per_mb_ratio", median(ratios[1]), "x_raw");
    report("uartix", "rx_thread_cpu_per_mb_ratio", median(ratios[2]), "x_raw");
    for (int v = 0; v < 2; ++v)
    {
        auto pick = [&](double ThroughputRun::*field) { return medianOf(runs[v], field); };
        const char* name = implName(impls[v]);
        report(name, "throughput", pick(&ThroughputRun::mbPerSecond), "MB/s");
        report(name, "cpu_per_mb", pick(&ThroughputRun::cpuPerMb), "cpu_s/MB");
        if (pick(&ThroughputRun::rxCpuPerMb) >= 0.0)
            report(name, "rx_thread_cpu_per_mb", pick(&ThroughputRun::rxCpuPerMb), "cpu_s/MB");
        report(name, "throughput_emissions", pick(&ThroughputRun::emissions), "count");
    }
}

// 4. A steady stream of 16 bytes every millisecond, read with @p intervalMs.
void streamPhase(Impl impl, unsigned int intervalMs, const Options& opt)
{
    const std::string tag = "stream_i" + std::to_string(intervalMs);
    Line line;
    if (!openLine(line, impl, Behaviour::Sink, intervalMs, kSmallRing))
        return fail(std::string(implName(impl)) + " " + tag + ": cannot open a line");
    Handler& h = line.receiver->handler();
    const int chunks = static_cast<int>(opt.streamSeconds * 1000.0);
    const std::uint64_t total = static_cast<std::uint64_t>(chunks) * 16u;
    h.expect(total);
    sleepSeconds(0.05);

    char chunk[16];
    const double cpu0 = processCpuSeconds(), t0 = wallSeconds();
    const double writerCpu0 = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int k = 0; k < chunks; ++k)
    {
        fillPattern(chunk, static_cast<std::uint64_t>(k) * 16u, sizeof chunk);
        if (!writeAll(line.pty.master(), chunk, sizeof chunk))
            return fail(std::string(implName(impl)) + " " + tag + ": writing failed");
        addNanoseconds(next, 1000000);
        sleepUntil(next);
    }
    // The timed path announces the last bytes one interval after the stream ends.
    const bool arrived = h.waitForTarget(5.0 + intervalMs / 1000.0);
    const double wall = wallSeconds() - t0, cpu = processCpuSeconds() - cpu0;
    const double writerCpu = clockSeconds(CLOCK_THREAD_CPUTIME_ID) - writerCpu0;
    line.receiver->stop();
    if (!arrived)
        return fail(std::string(implName(impl)) + " " + tag + ": the stream did not arrive within 5 s");
    if (!sequenceIntact(impl, tag.c_str(), h, total))
        return;
    report(implName(impl), tag + "_cpu", cpu / wall, "core");
    // The same without the writer (this thread): what receiving the stream costs.
    report(implName(impl), tag + "_rx_cpu", (cpu - writerCpu) / wall, "core");
    report(implName(impl), tag + "_emissions", static_cast<double>(h.emissions()) / wall,
           "per_s");
}

// ---- quiet-line announcements (framegap) -----------------------------------------

constexpr unsigned int kFrameGapMs = 5; // the read interval timeout T
constexpr std::size_t kFrameBytes = 64;
// A split frame's halves are 1 ms apart; 12 ms of silence follow its end
// (more than 2 T), so one frame's announcement is due well before the next.
constexpr long kHalfGapNs = 1000000;
constexpr long kFramePeriodNs = 13000000;

// wallSeconds() before the first and the last write() of a frame, and
// after the last one returned: the frame's end.
struct FrameTimes
{
    double firstWrite = 0.0;
    double lastWrite = 0.0;
    double end = 0.0;
};

// Frame k is bytes k * 64 onwards of the pattern, written at @p start + k
// periods: whole, or as two halves 1 ms apart.
bool writeFrames(int fd, bool split, timespec start, std::vector<FrameTimes>& times)
{
    char frame[kFrameBytes];
    const std::size_t first = split ? kFrameBytes / 2 : kFrameBytes;
    for (std::size_t k = 0; k < times.size(); ++k, addNanoseconds(start, kFramePeriodNs))
    {
        fillPattern(frame, k * kFrameBytes, kFrameBytes);
        sleepUntil(start);
        FrameTimes& t = times[k];
        t.firstWrite = t.lastWrite = wallSeconds();
        if (!writeAll(fd, frame, first))
            return false;
        if (split)
        {
            timespec half = start;
            addNanoseconds(half, kHalfGapNs);
            sleepUntil(half);
            t.lastWrite = wallSeconds();
            if (!writeAll(fd, frame + first, kFrameBytes - first))
                return false;
        }
        t.end = wallSeconds();
    }
    return true;
}

struct FrameGapCount
{
    std::vector<double> overshootUs;
    int early = 0;  // came less than T after the last write began, or carried less than a frame
    int proven = 0; // early whatever the machine did meanwhile (see countFrames)
    int merged = 0; // carried more than one frame
    std::uint64_t lost = 0;
};

// Sorts one line's announcements against its frames.
FrameGapCount countFrames(const Handler& h, const std::vector<FrameTimes>& times, bool split)
{
    FrameGapCount c;
    const double interval = kFrameGapMs * 1e-3;
    std::uint64_t received = 0;
    for (const Handler::Announcement& a : h.announcements())
    {
        const std::uint64_t n = a.bytes > 0 ? static_cast<std::uint64_t>(a.bytes) : 0;
        received += n;
        if (n > kFrameBytes)
            ++c.merged;
        bool early = n < kFrameBytes || received % kFrameBytes != 0;
        if (n > 0 && received <= times.size() * kFrameBytes)
        {
            const std::uint64_t last = received - 1; // the last byte it carries
            const FrameTimes& f = times[last / kFrameBytes];
            const bool firstHalf = split && last % kFrameBytes < kFrameBytes / 2;
            const std::uint64_t writeStart =
                last - last % kFrameBytes + (split && !firstHalf ? kFrameBytes / 2 : 0);
            // No byte comes before its write() begins. An announcement of
            // the bytes of one write alone, nothing older waiting, less than
            // T after that write began, is early whatever held up the writer
            // or the pty. (With older bytes in it, the quiet may rightly have
            // been seen after those, the newer ones read by a late slot.)
            if (received - n == writeStart &&
                a.at - (firstHalf ? f.firstWrite : f.lastWrite) < interval)
                ++c.proven;
            if (received % kFrameBytes == 0)
            {
                c.overshootUs.push_back((a.at - f.end - interval) * 1e6);
                // Judged from the start of the last write, not its return: a
                // writer preempted inside write() returns milliseconds after
                // its bytes came, but they never come before it begins.
                early = early || a.at - f.lastWrite < interval;
            }
        }
        if (early)
            ++c.early;
    }
    // Frames up to the first wrong byte are known to have come whole.
    const std::uint64_t intact = std::min<std::uint64_t>(h.bytes(), h.check().firstBad());
    c.lost = times.size() - std::min<std::uint64_t>(intact / kFrameBytes, times.size());
    return c;
}

// 5. Frame gaps: both variants announce a quiet line after T = 5 ms. Four
// lines run at once, each with its own writer (library and raw loop, split
// and single-write frames), their schedules a quarter period apart so one
// line's announcement does not meet another's writes.
void frameGapPhase(const Options& opt)
{
    struct FrameLine
    {
        Impl impl;
        bool split;
        Line line;
        std::vector<FrameTimes> times;
        bool writeOk = true;
    };
    FrameLine lines[4] = {{Impl::Uartix, true, {}, {}, true},
                          {Impl::Raw, true, {}, {}, true},
                          {Impl::Uartix, false, {}, {}, true},
                          {Impl::Raw, false, {}, {}, true}};
    const std::size_t frames = opt.quick ? 150 : 5000;
    for (FrameLine& l : lines)
    {
        if (!openLine(l.line, l.impl, Behaviour::Sink, kFrameGapMs, kSmallRing))
            return fail(std::string(implName(l.impl)) + " framegap: cannot open a line");
        l.line.receiver->handler().logAnnouncements();
        l.line.receiver->handler().expect(frames * kFrameBytes);
        l.times.resize(frames);
    }
    sleepSeconds(0.05);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    addNanoseconds(start, 20000000);
    std::vector<std::thread> writers;
    for (std::size_t v = 0; v < 4; ++v)
    {
        timespec at = start;
        addNanoseconds(at, static_cast<long>(v) * kFramePeriodNs / 4);
        FrameLine& l = lines[v];
        writers.emplace_back([&l, at]
                             { l.writeOk = writeFrames(l.line.pty.master(), l.split, at, l.times); });
    }
    for (std::thread& w : writers)
        w.join();
    for (FrameLine& l : lines)
    {
        l.line.receiver->handler().waitForTarget(2.0); // the last frame is due after T
        l.line.receiver->stop();
    }

    for (FrameLine& l : lines)
    {
        const std::string name = implName(l.impl);
        const std::string prefix = std::string("framegap_") + (l.split ? "split" : "single");
        if (!l.writeOk)
        {
            fail(name + " " + prefix + ": writing to the master failed");
            continue;
        }
        const FrameGapCount c = countFrames(l.line.receiver->handler(), l.times, l.split);
        reportSpread(name, prefix + "_overshoot", c.overshootUs, "us");
        report(name, prefix + "_early", c.early, "count");
        report(name, prefix + "_early_proven", c.proven, "count");
        report(name, prefix + "_merged", c.merged, "count");
        report(name, prefix + "_lost", static_cast<double>(c.lost), "count");
        report(name, prefix + "_frames", static_cast<double>(frames), "count");
        if (l.impl != Impl::Uartix)
            continue;
        if (c.lost > 0)
            fail(name + " " + prefix + ": " + std::to_string(c.lost) +
                 " frame(s) lost, incomplete or out of order");
        if (c.proven > 0)
            fail(name + " " + prefix + ": " + std::to_string(c.proven) +
                 " announcement(s) less than the interval after their bytes were written");
        // Other early announcements come from a writer or pty held up for
        // milliseconds (a half frame then rightly looks like a frame); this
        // machine's noise makes about 1 % of them. One on every other frame
        // is a fault, such as a quiet time that a chunk does not restart.
        if (static_cast<std::size_t>(c.early) > frames / 4)
            fail(name + " " + prefix + ": early on " + std::to_string(c.early) + " of " +
                 std::to_string(frames) + " frames");
        else if (c.early > c.proven)
            std::fprintf(stderr, "note: %s %s: %d early announcement(s) not proven early\n",
                         name.c_str(), prefix.c_str(), c.early - c.proven);
    }
}

// ---- many ports at once (manyports) ------------------------------------------------

// Streams @p perLine bytes of the pattern into every non-blocking master of
// @p fds, one 4 KiB write to each that poll() finds writable, round after
// round. False on an error, or once @p deadline (wallSeconds) has passed.
bool streamToMasters(const std::vector<int>& fds, std::uint64_t perLine, double deadline)
{
    // The pattern repeats every 256 bytes: any stretch of it starts in here.
    static const std::vector<char> pattern = []
    {
        std::vector<char> p(4096 + 256);
        fillPattern(p.data(), 0, p.size());
        return p;
    }();
    std::vector<std::uint64_t> sent(fds.size(), 0);
    std::vector<pollfd> waiting;
    std::vector<std::size_t> index;
    while (true)
    {
        waiting.clear();
        index.clear();
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (sent[i] < perLine)
            {
                waiting.push_back({fds[i], POLLOUT, 0});
                index.push_back(i);
            }
        if (waiting.empty())
            return true;
        if (wallSeconds() > deadline)
            return false;
        if (::poll(waiting.data(), waiting.size(), 100) < 0 && errno != EINTR)
            return false;
        for (std::size_t k = 0; k < waiting.size(); ++k)
        {
            if ((waiting[k].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                return false;
            if ((waiting[k].revents & POLLOUT) == 0)
                continue;
            const std::size_t i = index[k];
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(4096, perLine - sent[i]));
            const ssize_t w = ::write(fds[i], pattern.data() + sent[i] % 256, n);
            if (w > 0)
                sent[i] += static_cast<std::uint64_t>(w);
            else if (w < 0 && errno != EAGAIN && errno != EINTR)
                return false;
        }
    }
}

struct ManyPortsRun
{
    double mbPerSecond;
    double cpuPerMb;
    double echoP99;
};

// One variant's part of a round: its streaming lines, its echo line and
// what its threads did.
struct ManyPortsSide
{
    Impl impl;
    std::vector<Line> lines;
    std::unique_ptr<Line> echo;
    std::unique_ptr<EpollLoop> epollLoop; // raw_epoll only; outlives its lines
    std::vector<std::vector<int>> slices; // masters, one slice per writer
    std::atomic<int> writersOk{0};
    std::vector<double> writerCpu;
    std::vector<double> us;
    std::atomic<bool> echoOk{true};
    double wall = 0.0;

    ~ManyPortsSide()
    {
        echo.reset();
        lines.clear(); // leave the loop before it goes
    }
};

bool openManyPorts(ManyPortsSide& side, int ports, const std::string& who)
{
    if (side.impl == Impl::RawEpoll)
        g_epollLoop = (side.epollLoop = std::make_unique<EpollLoop>()).get();
    std::vector<Line>(static_cast<std::size_t>(ports)).swap(side.lines);
    side.echo = std::make_unique<Line>();
    bool ok = true;
    for (Line& line : side.lines)
        ok = ok && openLine(line, side.impl, Behaviour::Sink, 0, kSmallRing) &&
             ::fcntl(line.pty.master(), F_SETFL, O_NONBLOCK) == 0;
    ok = ok && openLine(*side.echo, side.impl, Behaviour::Echo, 0, kSmallRing);
    g_epollLoop = nullptr;
    if (!ok)
        fail(who + ": cannot open a line");
    return ok;
}

// The CPU time that the threads receiving @p lines spent since each first
// ran a notification, every thread counted once.
double receiveCpu(const std::vector<Line>& lines)
{
    std::vector<clockid_t> seen;
    double cpu = 0.0;
    for (const Line& line : lines)
    {
        clockid_t clock{};
        double atStart = 0.0;
        if (!line.receiver->handler().receiveThread(clock, atStart) ||
            std::find(seen.begin(), seen.end(), clock) != seen.end())
            continue;
        seen.push_back(clock);
        cpu += clockSeconds(clock) - atStart;
    }
    return cpu;
}

// Idle: @p ports lines of @p impl open, nothing arriving; process CPU per
// wall second, so the cost of exactly those ports.
bool manyPortsIdle(Impl impl, int ports, const Options& opt, double& idleCpu)
{
    ManyPortsSide side;
    side.impl = impl;
    if (!openManyPorts(side, ports, std::string(implName(impl)) + " manyports_" + std::to_string(ports)))
        return false;
    side.echo.reset(); // not part of the figure
    idleCpu = idleCpuPerSecond(opt.manyPortsIdleSeconds);
    return true;
}

// One round: the three variants stream at the same time, each on its own
// @p ports lines from its own pool of at most four writer threads, so that
// a noisy moment of the machine falls on all alike. Meanwhile one more line
// of each echoes single bytes, so its round trips always run beside
// @p ports streams, for one port as well. A variant's CPU per MB counts its
// own threads: its writers and the threads that received.
bool manyPortsRound(int ports, const Options& opt, ManyPortsRun (&out)[3])
{
    const Impl impls[3] = {Impl::Uartix, Impl::Raw, Impl::RawEpoll};
    ManyPortsSide sides[3];
    // 64 MiB in all (16 MiB for one port) for each; a tenth of that in a quick run.
    const std::uint64_t total = (ports == 1 ? 16ull << 20 : 64ull << 20) / (opt.quick ? 10 : 1);
    const std::uint64_t perLine = total / static_cast<std::uint64_t>(ports);
    const int pool = std::min(ports, 4);
    for (int v = 0; v < 3; ++v)
    {
        ManyPortsSide& side = sides[v];
        side.impl = impls[v];
        if (!openManyPorts(side, ports, std::string(implName(impls[v])) + " manyports_" +
                                            std::to_string(ports)))
            return false;
        side.slices.resize(static_cast<std::size_t>(pool));
        side.writerCpu.assign(static_cast<std::size_t>(pool), 0.0);
        for (std::size_t i = 0; i < side.lines.size(); ++i)
        {
            side.lines[i].receiver->handler().expect(perLine);
            side.slices[i % side.slices.size()].push_back(side.lines[i].pty.master());
        }
    }
    sleepSeconds(0.05);

    std::atomic<bool> streamed{false};
    const double t0 = wallSeconds();
    std::vector<std::thread> threads;
    for (ManyPortsSide& side : sides)
    {
        for (std::size_t w = 0; w < side.slices.size(); ++w)
            threads.emplace_back(
                [&side, w, perLine, t0]
                {
                    side.writersOk += streamToMasters(side.slices[w], perLine, t0 + 120.0) ? 1 : 0;
                    side.writerCpu[w] = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
                });
        threads.emplace_back(
            [&side, &streamed]
            {
                for (std::uint64_t i = 0; !streamed.load(); ++i)
                {
                    double t = 0.0;
                    if (!roundTrip(*side.echo, patternByte(i), t))
                    {
                        side.echoOk = false;
                        return;
                    }
                    if (!streamed.load())
                        side.us.push_back(t);
                    sleepSeconds(0.001); // a probe, not a load of its own
                }
            });
    }
    // Each side's time ends when its last line has everything.
    bool arrived = true;
    std::vector<bool> done(3, false);
    while (arrived && std::find(done.begin(), done.end(), false) != done.end())
    {
        for (int v = 0; v < 3; ++v)
        {
            if (done[static_cast<std::size_t>(v)])
                continue;
            bool all = true;
            for (Line& line : sides[v].lines)
                all = all && line.receiver->handler().bytes() >= perLine;
            if (all)
            {
                done[static_cast<std::size_t>(v)] = true;
                sides[v].wall = wallSeconds() - t0;
            }
        }
        arrived = wallSeconds() < t0 + 120.0;
        sleepSeconds(0.0005);
    }
    double rxCpu[3];
    for (int v = 0; v < 3; ++v)
        rxCpu[v] = receiveCpu(sides[v].lines);
    streamed = true;
    for (std::thread& t : threads)
        t.join();

    bool ok = true;
    for (int v = 0; v < 3; ++v)
    {
        ManyPortsSide& side = sides[v];
        const std::string who = std::string(implName(impls[v])) + " manyports_" + std::to_string(ports);
        side.echo->receiver->stop();
        for (Line& line : side.lines)
            line.receiver->stop();
        if (side.writersOk.load() != pool)
        {
            fail(who + ": writing to the masters failed or took over 120 s");
            ok = false;
            continue;
        }
        bool intact = done[static_cast<std::size_t>(v)];
        for (Line& line : side.lines)
            intact = sequenceIntact(impls[v], ("manyports_" + std::to_string(ports)).c_str(),
                                    line.receiver->handler(), perLine) &&
                     intact;
        if (!intact)
        {
            ok = false;
            continue;
        }
        if (!side.echoOk || side.echo->receiver->handler().writeFailed() || side.us.empty())
        {
            fail(who + ": no echo, or a wrong one, within 2 s while the lines streamed");
            ok = false;
            continue;
        }
        const double mb = static_cast<double>(perLine * side.lines.size()) / 1e6;
        double writers = 0.0;
        for (double c : side.writerCpu)
            writers += c;
        out[v].mbPerSecond = mb / side.wall;
        out[v].cpuPerMb = (rxCpu[v] + writers) / mb;
        std::sort(side.us.begin(), side.us.end());
        out[v].echoP99 = percentile(side.us, 0.99);
    }
    return ok;
}

// 6. Many ports: for each N, the idle cost of each variant alone, then
// rounds in which the three stream at once. Figures are medians of the
// rounds, the ratios the medians of the rounds' own ratios.
void manyPortsPhase(const Options& opt)
{
    std::vector<int> counts = {1, 16};
    if (!opt.quick)
        counts.insert(counts.end(), {64, 256});
    const Impl impls[3] = {Impl::Uartix, Impl::Raw, Impl::RawEpoll};
    for (const int ports : counts)
    {
        const std::string prefix = "manyports_" + std::to_string(ports);
        for (const Impl impl : impls)
        {
            double idle = 0.0;
            if (!manyPortsIdle(impl, ports, opt, idle))
                return;
            report(implName(impl), prefix + "_idle_cpu", idle, "core");
        }
        std::vector<ManyPortsRun> runs[3];
        std::vector<double> ratios[2];
        for (int round = 0; round < opt.manyPortsRounds; ++round)
        {
            ManyPortsRun run[3]{};
            if (!manyPortsRound(ports, opt, run))
                return;
            for (int v = 0; v < 3; ++v)
                runs[v].push_back(run[v]);
            ratios[0].push_back(run[0].mbPerSecond / run[1].mbPerSecond);
            ratios[1].push_back(run[0].cpuPerMb / run[1].cpuPerMb);
        }
        for (int v = 0; v < 3; ++v)
        {
            const char* name = implName(impls[v]);
            report(name, prefix + "_throughput", medianOf(runs[v], &ManyPortsRun::mbPerSecond),
                   "MB/s");
            report(name, prefix + "_cpu_per_mb", medianOf(runs[v], &ManyPortsRun::cpuPerMb),
                   "cpu_s/MB");
            report(name, prefix + "_echo_p99", medianOf(runs[v], &ManyPortsRun::echoP99), "us");
        }
        report("uartix", prefix + "_throughput_ratio", median(ratios[0]), "x_raw");
        report("uartix", prefix + "_cpu_per_mb_ratio", median(ratios[1]), "x_raw");
    }
}

// ---- network ports behind ser2net -----------------------------------------------

// Sleeps in 1 ms steps until @p done or @p seconds have passed.
template <class Done>
bool waitUntil(Done done, double seconds)
{
    const double deadline = wallSeconds() + seconds;
    while (!done())
    {
        if (wallSeconds() > deadline)
            return done();
        sleepSeconds(0.001);
    }
    return true;
}

// A TCP port of 127.0.0.1 that nothing listens on right now, or -1.
int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Listening sockets are read from /proc, so no connection is made that
// ser2net would count as a client.
bool listeningOnLoopback(int port)
{
    std::FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr)
        return false;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, table) != nullptr)
    {
        char local[64] = {}, remote[64] = {}, state[16] = {};
        if (std::sscanf(line, "%*s %63s %63s %15s", local, remote, state) == 3)
            found = std::strcmp(local, wanted) == 0 && std::strcmp(state, "0A") == 0;
    }
    std::fclose(table);
    return found;
}

// Finds @p program on PATH, as execlp() would.
bool onPath(const char* program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();)
    {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate =
            (end > start ? dirs.substr(start, end - start) : std::string(".")) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Waits for child @p pid at most @p seconds, then kills it; its exit status
// or -1.
int reapChild(pid_t pid, double seconds)
{
    int status = 0;
    const bool done = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds);
    if (!done)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ser2net 4 serving one pseudo-terminal of the bench on a free loopback
// port; it is never given any other device.
class Ser2NetServer
{
public:
    Ser2NetServer(const std::string& ptyPath, bool rfc2217) : m_rfc2217(rfc2217)
    {
        if (ptyPath.compare(0, 9, "/dev/pts/") != 0 || (m_port = freeLoopbackPort()) <= 0)
            return;
        const std::string accepter = std::string("  accepter: ") +
                                     (rfc2217 ? "telnet(rfc2217),tcp,127.0.0.1," : "tcp,127.0.0.1,") +
                                     std::to_string(m_port);
        const std::string connector = "  connector: serialdev," + ptyPath + ",115200n81,local";
        m_pid = ::fork();
        if (m_pid == 0)
        {
            // A bench killed on a time-out takes its server with it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // -Y alone: the system's configuration (which names real ports) is not read.
            ::execlp("ser2net", "ser2net", "-n", "-u", "-Y", "connection: &uartixbench", "-Y",
                     accepter.c_str(), "-Y", connector.c_str(), "-Y", "  options:", "-Y",
                     "    kickolduser: true", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (m_pid > 0)
            waitUntil([&] { return listeningOnLoopback(m_port) || exited(); }, 20.0);
    }
    ~Ser2NetServer() { stop(); }
    Ser2NetServer(const Ser2NetServer&) = delete;
    Ser2NetServer& operator=(const Ser2NetServer&) = delete;

    bool ok() { return m_pid > 0 && !exited() && listeningOnLoopback(m_port); }
    std::string url() const
    {
        return std::string(m_rfc2217 ? "rfc2217" : "socket") + "://127.0.0.1:" + std::to_string(m_port);
    }

    void stop()
    {
        if (m_pid <= 0)
            return;
        if (!exited())
        {
            ::kill(m_pid, SIGTERM);
            if (!waitUntil([&] { return exited(); }, 10.0))
            {
                ::kill(m_pid, SIGKILL);
                waitUntil([&] { return exited(); }, 10.0);
            }
        }
        m_pid = -1;
    }

private:
    bool exited()
    {
        int status = 0;
        if (!m_reaped && m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_reaped = true;
        return m_pid <= 0 || m_reaped;
    }

    bool m_rfc2217;
    int m_port = -1;
    pid_t m_pid = -1;
    bool m_reaped = false;
};

// Writes all of @p n bytes to non-blocking @p fd unless @p stop is set or
// @p deadline (wallSeconds) passes: a server that stopped draining the line
// cannot hang the bench.
bool writeAllBounded(int fd, const char* data, std::size_t n, const std::atomic<bool>& stop,
                     double deadline)
{
    while (n > 0)
    {
        const ssize_t w = ::write(fd, data, n);
        if (w > 0)
        {
            data += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno != EINTR && errno != EAGAIN)
            return false;
        if (stop.load() || wallSeconds() > deadline)
            return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
    return true;
}

// The far end of the line: echoes on the pty master whatever the port sends.
class MasterEcho
{
public:
    ~MasterEcho()
    {
        stop();
        closePipe();
    }

    bool start(int master)
    {
        if (m_wake[0] < 0 && pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        m_fd = master;
        m_stop.store(false);
        m_thread = std::thread([this] { loop(); });
        return true;
    }

    void stop()
    {
        if (m_thread.joinable())
        {
            m_stop.store(true);
            const char stopByte = 0;
            writeAll(m_wake[1], &stopByte, 1);
            m_thread.join();
            char drain[16];
            while (::read(m_wake[0], drain, sizeof drain) > 0)
            {
            }
        }
    }

    void closePipe()
    {
        for (int& fd : m_wake)
            if (fd >= 0)
            {
                ::close(fd);
                fd = -1;
            }
    }

    bool failed() const { return m_failed.load(); }

private:
    void loop()
    {
        std::vector<char> buffer(4096);
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        while (!m_stop.load())
        {
            if (::poll(fds, 2, 1000) < 0 && errno != EINTR)
                return;
            if (fds[1].revents != 0)
                return;
            if ((fds[0].revents & POLLIN) == 0)
                continue;
            const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
            if (n > 0 && !writeAllBounded(m_fd, buffer.data(), static_cast<std::size_t>(n), m_stop,
                                          wallSeconds() + 10.0))
                m_failed.store(true);
        }
    }

    int m_fd = -1;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    std::thread m_thread;
};

// The application's side: a port opened by name, a pty path or a network
// URL alike. For round trips it keeps what arrives for awaitByte(); once
// sinking it checks a stream against the pattern, as the throughput phase does.
class NetClient : public sigslot::has_slots<sigslot::multi_threaded_local>
{
public:
    NetClient() : m_sink(Behaviour::Sink, kLargeRing) {}
    ~NetClient() override { close(); }

    bool open(const std::string& name)
    {
        m_port.init(name, 115200, tovenar::ParityNone, tovenar::DataBits8, tovenar::StopOne,
                    tovenar::FlowNone, kLargeRing);
        m_port.readReady.connect(this, &NetClient::onReadReady);
        return m_port.open();
    }
    void close() { m_port.close(); }
    int error() const { return m_port.getLastError(); }

    void onReadReady()
    {
        if (m_sinking.load())
        {
            m_sink.onReady([this](char* p, int) { return m_port.readAllData(p); },
                           [this](const char* p, int n) { return m_port.writeData(p, n); });
            return;
        }
        char buffer[4096];
        int n = 0;
        while ((n = m_port.readData(buffer, sizeof buffer)) > 0)
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_got.append(buffer, static_cast<std::size_t>(n));
            m_arrived.notify_all();
            if (n < static_cast<int>(sizeof buffer))
                break;
        }
    }

    bool write(char byte) { return m_port.writeData(&byte, 1) == 1; }

    bool awaitByte(char& out, double seconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_arrived.wait_for(lock, std::chrono::duration<double>(seconds),
                                [this] { return !m_got.empty(); }))
            return false;
        out = m_got[0];
        m_got.erase(0, 1);
        return true;
    }

    void discard()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_got.clear();
    }

    void startSinking(std::uint64_t target)
    {
        m_sink.expect(target);
        m_sinking.store(true);
    }
    Handler& sink() { return m_sink; }

private:
    Handler m_sink;
    std::atomic<bool> m_sinking{false};
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::string m_got;
    tovenar::Uartix m_port; // last: closed and gone before the rest
};

// ser2net sets the line up, and flushes it, when a client connects: bytes
// sent before that are not echoed. Until one comes back, the line is not served.
bool lineServed(NetClient& client)
{
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        char back = 0;
        if (!client.write('\x01'))
            return false;
        if (client.awaitByte(back, 0.5))
        {
            sleepSeconds(0.1); // an echo of an earlier attempt may still be on its way
            client.discard();
            return true;
        }
    }
    return false;
}

// One line of the network phase: a pseudo-terminal whose master echoes,
// reached directly (no server) or through its own ser2net.
struct NetLine
{
    std::string impl;
    Pty pty;
    std::unique_ptr<Ser2NetServer> server;
    MasterEcho echo;
    NetClient client; // last: its port closes before the echo and the server stop
    std::string name;
    std::vector<double> us;
};

bool openNetLine(NetLine& line, const std::string& impl, int serverKind)
{
    line.impl = impl;
    if (!line.pty.open() || ::fcntl(line.pty.master(), F_SETFL, O_NONBLOCK) != 0)
    {
        fail(impl + " network: cannot open a pseudo-terminal");
        return false;
    }
    line.name = line.pty.path();
    if (serverKind != 0)
    {
        line.server = std::make_unique<Ser2NetServer>(line.pty.path(), serverKind == 1);
        if (!line.server->ok())
        {
            fail(impl + " network: ser2net did not start");
            return false;
        }
        line.name = line.server->url();
    }
    if (!line.echo.start(line.pty.master()))
    {
        fail(impl + " network: cannot start the echo");
        return false;
    }
    if (!line.client.open(line.name))
    {
        fail(impl + " network: open(" + line.name + ") failed, error " +
             std::to_string(line.client.error()));
        return false;
    }
    if (!lineServed(line.client))
    {
        fail(impl + " network: nothing came back through " + line.name);
        return false;
    }
    return true;
}

// The pattern from the master to the port, every byte checked; MB/s or a
// negative value after a failure.
double netThroughput(NetLine& line, std::uint64_t total)
{
    line.echo.stop();
    Handler& h = line.client.sink();
    line.client.startSinking(total);
    std::atomic<bool> stop{false}, writeOk{true};
    const double t0 = wallSeconds();
    std::thread writer(
        [&]
        {
            std::vector<char> chunk(4096);
            const double deadline = t0 + 120.0;
            for (std::uint64_t sent = 0; sent < total && writeOk;)
            {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - sent));
                fillPattern(chunk.data(), sent, n);
                writeOk = writeAllBounded(line.pty.master(), chunk.data(), n, stop, deadline);
                sent += n;
            }
        });
    const bool arrived = h.waitForTarget(120.0);
    const double wall = wallSeconds() - t0;
    stop.store(true);
    writer.join();
    line.client.close(); // the sequence check is read once no pass runs any more
    if (!writeOk)
    {
        fail(line.impl + " network throughput: writing to the master failed");
        return -1.0;
    }
    const bool intact = h.check().intact() && h.bytes() == total;
    if (!arrived || !intact)
    {
        fail(line.impl + " network throughput: " +
             (h.check().intact() ? "received " + std::to_string(h.bytes()) + " of " +
                                       std::to_string(total) + " bytes"
                                 : "sequence broken at byte " + std::to_string(h.check().firstBad())));
        return -1.0;
    }
    return static_cast<double>(total) / 1e6 / wall;
}

// pyserial's client does the same round trips and takes the same stream.
// Byte i of the stream is (i * 131 + 7) & 0xFF, as patternByte().
const char* const kPyserialScript = R"PY(
import sys, time
import serial

url, warmup, trips, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
port = serial.serial_for_url(url, baudrate=115200, timeout=0.5)
for attempt in range(20):
    port.write(b'\x01')
    if port.read(1) == b'\x01':
        break
else:
    print('error nothing came back', flush=True)
    sys.exit(1)
time.sleep(0.1)
port.reset_input_buffer()
port.timeout = 2
samples = []
for i in range(warmup + trips):
    out = bytes([(i * 131 + 7) & 0xFF])
    t0 = time.perf_counter()
    port.write(out)
    back = port.read(1)
    t = (time.perf_counter() - t0) * 1e6
    if back != out:
        print('error no echo, or a wrong one, at trip %d' % i, flush=True)
        sys.exit(1)
    if i >= warmup:
        samples.append(t)
samples.sort()
pick = lambda q: samples[min(int(q * (len(samples) - 1) + 0.5), len(samples) - 1)]
print('rtt %f %f %f' % (pick(0.5), pick(0.99), samples[-1]), flush=True)
expected = bytes((i * 131 + 7) & 0xFF for i in range(total))
print('ready', flush=True)
sys.stdin.readline()
t0 = time.perf_counter()
got, bad = 0, -1
while got < total and time.perf_counter() - t0 < 120:
    chunk = port.read(max(1, min(port.in_waiting, total - got)))
    if bad < 0 and chunk != expected[got:got + len(chunk)]:
        bad = got + next(k for k in range(len(chunk)) if chunk[k] != expected[got + k])
    got += len(chunk)
t = time.perf_counter() - t0
print('throughput %f %d %d' % (total / 1e6 / t, got, bad), flush=True)
port.close()
)PY";

// A python3 that has pyserial, or empty. The distribution's own comes
// first: python3-serial installs there, whatever python3 is first on PATH.
std::string pythonWithPyserial()
{
    for (const char* candidate : {"/usr/bin/python3", "python3"})
    {
        if (candidate[0] == '/' ? ::access(candidate, X_OK) != 0 : !onPath(candidate))
            continue;
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp(candidate, candidate, "-c", "import serial.rfc2217", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid > 0 && reapChild(pid, 20.0) == 0)
            return candidate;
    }
    return std::string();
}

// Reads one line from @p fd within @p seconds; false at its end or time-out.
bool readLine(int fd, std::string& pending, std::string& line, double seconds)
{
    const double deadline = wallSeconds() + seconds;
    while (true)
    {
        const std::size_t end = pending.find('\n');
        if (end != std::string::npos)
        {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        const double left = deadline - wallSeconds();
        if (left <= 0.0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left * 1000.0) + 1) < 0 && errno != EINTR)
            return false;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return false;
        if (n > 0)
            pending.append(buffer, static_cast<std::size_t>(n));
    }
}

// Runs kPyserialScript against @p line's server (echo running) and feeds it
// the stream when it asks.
void pyserialRow(NetLine& line, const std::string& python, const Options& opt,
                 std::uint64_t total)
{
    const std::string impl = "pyserial_rfc2217";
    char scriptPath[] = "/tmp/uartix_bench_pyserial_XXXXXX";
    const int scriptFd = ::mkstemp(scriptPath);
    if (scriptFd < 0 || !writeAll(scriptFd, kPyserialScript, std::strlen(kPyserialScript)))
    {
        if (scriptFd >= 0)
        {
            ::close(scriptFd);
            ::unlink(scriptPath);
        }
        return fail(impl + ": cannot write the script");
    }
    ::close(scriptFd);
    int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
    {
        ::unlink(scriptPath);
        return fail(impl + ": no pipe");
    }
    const std::string warmup = std::to_string(opt.warmup), trips = std::to_string(opt.roundTrips),
                      bytes = std::to_string(total);
    // ser2net acknowledges no SET-CONTROL for a pty (it has no DTR or RTS),
    // and pyserial's open() waits for one unless told not to.
    const std::string url = line.server->url() + "?ign_set_control";
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::execlp(python.c_str(), python.c_str(), scriptPath, url.c_str(), warmup.c_str(),
                 trips.c_str(), bytes.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    std::string pending, text, problem;
    double p50 = 0, p99 = 0, mx = 0, mbps = 0;
    long long got = 0, bad = 0;
    std::atomic<bool> stop{false}, writeOk{true};
    std::thread writer;
    if (pid < 0)
        problem = "cannot start " + python;
    else if (!readLine(fromChild[0], pending, text, 120.0) ||
             std::sscanf(text.c_str(), "rtt %lf %lf %lf", &p50, &p99, &mx) != 3)
        problem = "round trips: " + (text.empty() ? std::string("no answer") : text);
    else if (!readLine(fromChild[0], pending, text, 120.0) || text != "ready")
        problem = "no stream: " + text;
    else
    {
        line.echo.stop();
        char drain[4096];
        while (::read(line.pty.master(), drain, sizeof drain) > 0)
        {
        }
        writeAll(toChild[1], "go\n", 3);
        writer = std::thread(
            [&]
            {
                std::vector<char> chunk(4096);
                const double deadline = wallSeconds() + 150.0;
                for (std::uint64_t sent = 0; sent < total && writeOk;)
                {
                    const std::size_t n = static_cast<std::size_t>(
                        std::min<std::uint64_t>(chunk.size(), total - sent));
                    fillPattern(chunk.data(), sent, n);
                    writeOk = writeAllBounded(line.pty.master(), chunk.data(), n, stop, deadline);
                    sent += n;
                }
            });
        if (!readLine(fromChild[0], pending, text, 150.0) ||
            std::sscanf(text.c_str(), "throughput %lf %lld %lld", &mbps, &got, &bad) != 3)
            problem = "throughput: " + (text.empty() ? std::string("no answer") : text);
        else if (bad >= 0)
            problem = "throughput: sequence broken at byte " + std::to_string(bad);
        else if (got != static_cast<long long>(total))
            problem = "throughput: received " + std::to_string(got) + " of " + bytes + " bytes";
    }
    stop.store(true);
    if (writer.joinable())
        writer.join();
    ::close(toChild[1]);
    const int status = pid > 0 ? reapChild(pid, 10.0) : -1;
    ::close(fromChild[0]);
    ::unlink(scriptPath);
    if (problem.empty() && status != 0)
        problem = "the script ended with status " + std::to_string(status);
    if (!problem.empty())
        return fail(impl + " network " + problem);
    report(impl, "net_rtt_p50", p50, "us");
    report(impl, "net_rtt_p99", p99, "us");
    report(impl, "net_rtt_max", mx, "us");
    report(impl, "net_throughput", mbps, "MB/s");
}

// 7. Network: one-byte round trips and a checked stream through
// rfc2217:// and socket:// ports, each behind its own ser2net, beside the
// same pty reached directly; then pyserial's rfc2217:// client.
void networkPhase(const Options& opt)
{
    if (!onPath("ser2net"))
    {
        std::printf("# note: network phase skipped, ser2net is not installed (scripts/deps.sh)\n");
        return;
    }
    const std::uint64_t total = opt.quick ? 256u << 10 : 8u << 20;
    const char* impls[3] = {"uartix", "uartix_rfc2217", "uartix_socket"};
    NetLine lines[3];
    for (int v = 0; v < 3; ++v)
        if (!openNetLine(lines[v], impls[v], v))
            return;
    // Trip after trip in rotating order, so a noisy moment falls on all alike.
    for (int i = 0; i < opt.warmup + opt.roundTrips; ++i)
        for (int k = 0; k < 3; ++k)
        {
            NetLine& line = lines[(i + k) % 3];
            const char out = patternByte(static_cast<std::uint64_t>(i));
            char back = 0;
            const double t0 = wallSeconds();
            if (!line.client.write(out) || !line.client.awaitByte(back, 2.0) || back != out)
                return fail(line.impl + " network: no echo, or a wrong one, within 2 s at trip " +
                            std::to_string(i));
            if (i >= opt.warmup)
                line.us.push_back((wallSeconds() - t0) * 1e6);
        }
    for (NetLine& line : lines)
    {
        if (line.echo.failed())
            return fail(line.impl + " network: the echo could not write");
        reportSpread(line.impl, "net_rtt", line.us, "us");
    }
    for (NetLine& line : lines)
    {
        const double mbps = netThroughput(line, total);
        if (mbps < 0.0)
            return;
        report(line.impl, "net_throughput", mbps, "MB/s");
    }

    const std::string python = pythonWithPyserial();
    if (python.empty())
    {
        std::printf("# note: pyserial_rfc2217 skipped, no python3 with pyserial "
                    "(apt-get install python3-serial)\n");
        return;
    }
    NetLine& rfc2217 = lines[1];
    if (!rfc2217.echo.start(rfc2217.pty.master()))
        return fail("pyserial_rfc2217 network: cannot start the echo");
    pyserialRow(rfc2217, python, opt, total);
}

void printNetworkTable()
{
    const char* impls[4] = {"uartix", "uartix_rfc2217", "uartix_socket", "pyserial_rfc2217"};
    const char* metrics[4] = {"net_rtt_p50", "net_rtt_p99", "net_rtt_max", "net_throughput"};
    if (findFigure("uartix", "net_rtt_p50") == nullptr)
        return;
    std::printf("\n%-18s %12s %12s %12s %12s\n", "network phase", "rtt p50 us", "rtt p99 us",
                "rtt max us", "MB/s");
    for (const char* impl : impls)
    {
        char cells[4][32];
        bool any = false;
        for (int m = 0; m < 4; ++m)
        {
            const Figure* f = findFigure(impl, metrics[m]);
            if (f != nullptr)
                std::snprintf(cells[m], sizeof cells[m], "%.4g", f->value);
            else
                std::snprintf(cells[m], sizeof cells[m], "-");
            any = any || f != nullptr;
        }
        if (any)
            std::printf("%-18s %12s %12s %12s %12s\n", impl, cells[0], cells[1], cells[2], cells[3]);
    }
}

const char* const kPhases[] = {"idle",     "latency",   "throughput", "stream",
                               "framegap", "manyports", "network"};

// The manyports phase holds 257 lines of several descriptors each.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            std::perror("setrlimit(RLIMIT_NOFILE)");
    }
}

} // namespace

int main(int argc, char** argv)
{
    Options opt;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--quick") == 0)
        {
            opt.quick = true;
            opt.idleSeconds = 0.5;
            opt.warmup = 50;
            opt.roundTrips = 200;
            opt.throughputBytes = 4ull << 20;
            opt.throughputRounds = 1;
            opt.streamSeconds = 0.5;
            opt.manyPortsIdleSeconds = 0.5;
            opt.manyPortsRounds = 1;
        }
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc &&
                 std::find(std::begin(kPhases), std::end(kPhases), std::string(argv[i + 1])) !=
                     std::end(kPhases))
        {
            opt.only = argv[++i];
        }
        else
        {
            std::fprintf(stderr,
                         "usage: %s [--quick] "
                         "[--only idle|latency|throughput|stream|framegap|manyports|network]\n",
                         argv[0]);
            return 2;
        }
    }

    raiseDescriptorLimit();
    {
        tovenar::Uartix probe;
        std::printf("# %s, %s run\n", probe.getVersion().c_str(), opt.quick ? "quick" : "full");
    }

    auto wanted = [&opt](const char* phase) { return opt.only.empty() || opt.only == phase; };
    if (wanted("idle"))
        for (Impl impl : {Impl::Uartix, Impl::Raw})
        {
            idlePhase(impl, 1, opt);
            idlePhase(impl, 8, opt);
        }
    if (wanted("latency"))
        latencyPhase(opt);
    if (wanted("throughput"))
        throughputPhase(opt);
    if (wanted("stream"))
    {
        streamPhase(Impl::Uartix, 30, opt);
        streamPhase(Impl::Uartix, 0, opt);
        streamPhase(Impl::Raw, 0, opt);
    }
    if (wanted("framegap"))
        frameGapPhase(opt);
    if (wanted("manyports"))
        manyPortsPhase(opt);
    if (wanted("network"))
        networkPhase(opt);

    reportRatio("rtt_p50", "rtt_p50_ratio");
    reportRatio("rtt_p99", "rtt_p99_ratio");
    for (const char* kind : {"split", "single"})
        for (const char* q : {"p50", "p99"})
        {
            const std::string metric = std::string("framegap_") + kind + "_overshoot_" + q;
            reportRatio(metric, metric + "_ratio");
        }
    {
        const Figure* timed = findFigure("uartix", "stream_i30_cpu");
        const Figure* direct = findFigure("uartix", "stream_i0_cpu");
        if (timed != nullptr && direct != nullptr && direct->value > 0.0)
            report("uartix", "stream_i30_vs_i0_cpu_ratio", timed->value / direct->value, "x_i0");
        const Figure* timedRx = findFigure("uartix", "stream_i30_rx_cpu");
        const Figure* directRx = findFigure("uartix", "stream_i0_rx_cpu");
        if (timedRx != nullptr && directRx != nullptr && directRx->value > 0.0)
            report("uartix", "stream_i30_vs_i0_rx_cpu_ratio", timedRx->value / directRx->value,
                   "x_i0");
    }

    printTable();
    printNetworkTable();
    if (!g_failures.empty())
    {
        std::fprintf(stderr, "\n%zu failure(s)\n", g_failures.size());
        return 1;
    }
    return 0;
}
