/*
 * Gives the bench phases their clocks, bounded and unbounded descriptor I/O, child handling and
 * sample statistics. The pattern writers hand writeAll() or writeAllBounded() to
 * writePatternWith(), so one failed write ends the stream. Deadlines passed in or computed here
 * are on the wallSeconds() clock and cannot be mixed with calendar time. Failures come back as
 * false, -1 or 0.0, and reporting them is left to the caller, except in raiseDescriptorLimit(),
 * which prints its own.
 */
#include "Support.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace bench
{

double wallSeconds()
{
    // The monotonic clock has an arbitrary origin, so only differences mean anything; setting the
    // system time does not disturb them.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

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
    // A clock that cannot be read counts as 0.0, which a caller cannot tell from no time used.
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
    // The carry goes into the seconds before the remainder is cut: 999999500 ns plus 1000 gives
    // 1000000500, so one second more and 500 ns. Expects ns not negative.
    t.tv_nsec += ns;
    t.tv_sec += t.tv_nsec / 1000000000;
    t.tv_nsec %= 1000000000;
}

void sleepUntil(const timespec& t)
{
    // The target is absolute, so going back to sleep after a signal does not lengthen the wait.
    // The error is the return value here, not errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR)
    {
    }
}

double idleCpuPerSecond(double seconds)
{
    // Start-up work falls into this pause, before the first CPU reading.
    sleepSeconds(0.2);
    const double cpu0 = processCpuSeconds(), t0 = wallSeconds();
    sleepSeconds(seconds);
    const double cpu = processCpuSeconds() - cpu0;
    // Divides by the time measured, since a sleep may overrun: 0.02 s of CPU over 2.0 s gives
    // 0.01, one percent of a core.
    return cpu / (wallSeconds() - t0);
}

bool makeRaw(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return false;
    // Raw mode turns off echo, line buffering and newline translation, any of which would alter or
    // hold back the bytes.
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
        // Zero counts as failure too, or the loop could spin. EAGAIN also ends up here, so a
        // descriptor that may fill up needs to be blocking.
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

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
        // Reached only when a write moved nothing, through EAGAIN, EINTR or a zero return;
        // progress skips both checks.
        if (stop.load() || wallSeconds() > deadline)
            return false;
        // Waits in slices of 100 ms at most, so that a stop set meanwhile is noticed soon.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
    return true;
}

bool readOneByte(int fd, char& out, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    while (true)
    {
        // An interrupted poll starts over with the full timeout.
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        const ssize_t n = ::read(fd, &out, 1);
        if (n == 1)
            return true;
        // Readiness can prove false on a non-blocking descriptor, so EAGAIN polls again; end of
        // file returns false.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return false;
    }
}

bool readLine(int fd, std::string& pending, std::string& line, double seconds)
{
    const double deadline = wallSeconds() + seconds;
    while (true)
    {
        // Looks in the leftovers first, as one read may bring several lines: "a\nb" yields "a" and
        // keeps "b". Pass the same pending string for the same descriptor each time.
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
        // At end of file an unfinished line stays in pending and is not returned.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return false;
        if (n > 0)
            pending.append(buffer, static_cast<std::size_t>(n));
    }
}

bool writePattern(int fd, std::uint64_t total)
{
    return writePatternWith(total, [fd](const char* data, std::size_t n) { return writeAll(fd, data, n); });
}

bool writePatternBounded(int fd, std::uint64_t total, const std::atomic<bool>& stop, double deadline)
{
    return writePatternWith(total, [&](const char* data, std::size_t n)
                            { return writeAllBounded(fd, data, n, stop, deadline); });
}

int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const int one = 1;
    // The tests run in order, so a failed socket() is never connected, and one branch closes the
    // descriptor for the later failures.
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

bool onPath(const char* program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    // The bound includes dirs.size() so that an empty last entry is seen: "/bin:" gives "/bin",
    // then at start 5 an empty entry, which means the current directory.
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

int reapChild(pid_t pid, double seconds)
{
    int status = 0;
    // With WNOHANG, waitpid() returns 0 while the child runs, so only its own pid ends the wait.
    const bool done = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds);
    // After SIGKILL the blocking waitpid() collects the child, leaving no zombie.
    if (!done)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    // A child ended by a signal also gives -1, the same as one killed here.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        // Raising the soft limit up to the hard one needs no privilege; if it fails, the bench
        // goes on with the old limit.
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            std::perror("setrlimit(RLIMIT_NOFILE)");
    }
}

double percentile(std::vector<double> sorted, double q)
{
    // Nearest rank, without interpolation: 101 samples at q 0.99 give 99.5, cut to index 99. The
    // samples must be in ascending order and not empty.
    const std::size_t i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

double median(std::vector<double> v)
{
    // Sorts its own copy, so the caller's order stays. An even count takes the upper middle value:
    // 1, 2, 3, 4 gives 3. Needs at least one value.
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace bench
