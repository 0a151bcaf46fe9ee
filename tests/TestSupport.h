// Small fixtures shared by the tests: a pseudo-terminal pair, a temporary
// folder tree, a capture of standard error, waiting for a condition with a
// generous deadline, counts of the process's descriptors, threads and CPU
// time, running a check in a forked child that cannot make threads,
// running a built program with pipes on its standard streams, and names
// for the cases of a parameterised test.
#ifndef UARTIX_TESTS_TESTSUPPORT_H
#define UARTIX_TESTS_TESTSUPPORT_H

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <ftw.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport
{

/// The next definition of @p name after this executable's own, for a test
/// that interposes a C library call and passes the rest on.
template <typename Fn>
Fn nextSymbol(const char* name)
{
    void* sym = ::dlsym(RTLD_NEXT, name);
    Fn fn = nullptr;
    std::memcpy(&fn, &sym, sizeof fn);
    return fn;
}

/// The C library's ioctl, for an executable that interposes its own.
inline int realIoctl(int fd, unsigned long request, void* arg)
{
    using Real = int (*)(int, unsigned long, void*);
    static const Real real = nextSymbol<Real>("ioctl");
    return real(fd, request, arg);
}

/// Defines this executable's ioctl as @p handler(fd, request, arg), arg
/// being the request's one argument. (A macro: the C library's variadic
/// signature can only be defined, not wrapped.)
#define UARTIX_TEST_IOCTL_STAND_IN(handler)                                  \
    extern "C" int ioctl(int fd, unsigned long request, ...) noexcept        \
    {                                                                        \
        va_list args;                                                        \
        va_start(args, request);                                             \
        void* arg = va_arg(args, void*);                                     \
        va_end(args);                                                        \
        return handler(fd, request, arg);                                    \
    }

/// For a stand-in of write() or send() that interrupts the writes to one
/// descriptor: every other write fails with EINTR before writing anything,
/// as when a signal comes during the call, and the writes in between take at
/// most 1000 bytes, so that interruptions come both before the first byte
/// of a caller's block and in its middle.
class WriteInterrupter
{
public:
    /// Starts over: the next write is interrupted.
    void reset()
    {
        m_writes = 0;
        m_interruptions = 0;
    }

    /// False, with errno EINTR, when this write is to fail; otherwise true
    /// with @p size cut to what it may write.
    bool pass(size_t& size)
    {
        if (m_writes++ % 2 == 0)
        {
            ++m_interruptions;
            errno = EINTR;
            return false;
        }
        size = std::min<size_t>(size, 1000);
        return true;
    }

    int interruptions() const { return m_interruptions.load(); }

private:
    std::atomic<int> m_writes{0};
    std::atomic<int> m_interruptions{0};
};

/// Runs @p close on two threads at once; how many of them returned before
/// @p done was true.
inline int closersReturningEarly(const std::function<void()>& close, const std::atomic<bool>& done)
{
    std::atomic<int> early{0};
    auto closer = [&] {
        close();
        if (!done.load())
            ++early;
    };
    std::thread first(closer);
    std::thread second(closer);
    first.join();
    second.join();
    return early.load();
}

/// Names each case of a parameterised test by its parameter's title: the
/// name generator of INSTANTIATE_TEST_SUITE_P for a table of cases.
struct TitleOfParam
{
    template <class Info>
    std::string operator()(const Info& info) const
    {
        return info.param.title;
    }
};

/// Waits until @p done() is true or @p seconds pass; returns the last value.
inline bool waitFor(const std::function<bool()>& done, double seconds = 10.0)
{
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(seconds);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// A pseudo-terminal pair. The port under test opens slavePath(), or works
/// on slave() directly; the test plays the far end of the line on the master.
class PtyPair
{
public:
    /// Raw: no echo or line editing gets between the two ends. AsOpened
    /// leaves the modes the kernel gives a new pty, for tests that check
    /// what a configuration call changes.
    enum class LineMode
    {
        Raw,
        AsOpened
    };

    explicit PtyPair(LineMode mode = LineMode::Raw)
    {
        if (openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0)
        {
            m_master = m_slave = -1;
            return;
        }
        if (mode == LineMode::Raw)
        {
            // On Linux the master's attributes are the slave's.
            termios raw;
            tcgetattr(m_master, &raw);
            cfmakeraw(&raw);
            tcsetattr(m_master, TCSANOW, &raw);
        }
        char* name = ttyname(m_slave);
        m_slavePath = name ? name : "";
    }

    ~PtyPair()
    {
        closeMaster();
        if (m_slave >= 0)
            ::close(m_slave);
    }

    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return m_master >= 0 && !m_slavePath.empty(); }
    const std::string& slavePath() const { return m_slavePath; }
    int master() const { return m_master; }
    int slave() const { return m_slave; }

    /// Hangs up the line, as a pulled cable does.
    void closeMaster()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }

    bool send(const std::string& bytes) const
    {
        return ::write(m_master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    /// Writes what fits within a short wait; for streams that must stop on
    /// request even when nobody reads the other end any more.
    void offer(const std::string& bytes) const
    {
        pollfd p = {m_master, POLLOUT, 0};
        if (::poll(&p, 1, 10) == 1 && (p.revents & POLLOUT))
        {
            const ssize_t n = ::write(m_master, bytes.data(), bytes.size());
            (void)n;
        }
    }

    /// Reads from the master until @p count bytes came or @p seconds passed.
    std::string receive(size_t count, double seconds = 10.0) const
    {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration<double>(seconds);
        while (got.size() < count && std::chrono::steady_clock::now() < deadline)
        {
            pollfd p = {m_master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

private:
    int m_master = -1;
    int m_slave = -1; // held open so the pair survives the port's close
    std::string m_slavePath;
};

/// Runs the receive passes of a port without a receive thread from a
/// thread of its own, as an application's event loop would: waits for the
/// port's descriptor, runs a pass, and looks again a little later when the
/// pass read nothing (a full buffer on a wire that holds its sender back
/// reads nothing until the application takes bytes).
template <class Port>
class CallerPasses
{
public:
    explicit CallerPasses(Port& port)
        : m_thread([this, &port] {
              while (!m_stop.load())
              {
                  pollfd p = {port.getReceiveDescriptor(), POLLIN, 0};
                  if (p.fd < 0 || ::poll(&p, 1, 20) != 1)
                  {
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      continue;
                  }
                  if (port.runReceivePass() <= 0)
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    ~CallerPasses()
    {
        m_stop = true;
        m_thread.join();
    }
    CallerPasses(const CallerPasses&) = delete;
    CallerPasses& operator=(const CallerPasses&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

/// Captures what is written to standard error (fd 2) while it lives.
class StderrCapture
{
public:
    StderrCapture()
    {
        std::fflush(stderr);
        m_file = std::tmpfile();
        if (m_file == nullptr)
            return; // nothing is redirected; ok() says so
        m_saved = ::dup(2);
        ::dup2(fileno(m_file), 2);
    }

    ~StderrCapture()
    {
        restore();
        if (m_file)
            std::fclose(m_file);
    }

    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    /// False when no capture could be set up: an empty text() proves nothing.
    bool ok() const { return m_file != nullptr; }

    /// Stops capturing and returns everything captured.
    std::string text()
    {
        restore();
        std::string out;
        if (m_file == nullptr)
            return out;
        std::rewind(m_file);
        char buffer[512];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
            out.append(buffer, n);
        return out;
    }

private:
    void restore()
    {
        if (m_saved >= 0)
        {
            std::fflush(stderr);
            ::dup2(m_saved, 2);
            ::close(m_saved);
            m_saved = -1;
        }
    }

    std::FILE* m_file = nullptr;
    int m_saved = -1;
};

/// Open descriptors of this process, not counting the one used to look.
/// How many of this process's open descriptors @p counts (given each one's
/// /proc/self/fd entry name), leaving out the one that reads the folder.
template <class Counts>
int countDescriptors(const Counts& counts)
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    const std::string own = std::to_string(dirfd(dir));
    int count = 0;
    while (const dirent* entry = readdir(dir))
    {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
            own != entry->d_name && counts(std::string(entry->d_name)))
            ++count;
    }
    closedir(dir);
    return count;
}

inline int openDescriptors()
{
    return countDescriptors([](const std::string&) { return true; });
}

/// How many of this process's descriptors lead to @p path (also once it
/// was removed, as a pty's name is when its line hangs up).
inline int descriptorsOn(const std::string& path)
{
    return countDescriptors([&](const std::string& name) {
        char target[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
        const std::string to(target, n > 0 ? static_cast<size_t>(n) : 0);
        return to == path || to == path + " (deleted)";
    });
}

/// Reads from @p port (anything with readData(void*, int)) until @p count
/// bytes came or a generous deadline passed; what came.
template <class Port>
std::string readAtLeast(Port& port, size_t count)
{
    std::string got;
    waitFor([&] {
        char buffer[8192];
        const int n = port.readData(buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, static_cast<size_t>(n));
        return got.size() >= count;
    });
    return got;
}

/// Threads of this process, the calling one included.
inline int threadCount()
{
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir))
    {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ++count;
    }
    closedir(dir);
    return count;
}

/// threadCount() once the process has started a thread and joined it, so
/// that helper threads a runtime starts with the first one (the thread
/// sanitizer's, for one) are in the baseline.
inline int threadBaseline()
{
    const int before = threadCount();
    std::thread([] {}).join();
    // The joined thread leaves /proc a moment after its join; a runtime's
    // helper thread stays, and is then part of the baseline.
    waitFor([&] { return threadCount() <= before; }, 0.5);
    return threadCount();
}

/// User plus system CPU time this process has used so far, in seconds.
inline double cpuSeconds()
{
    rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return -1.0;
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UARTIX_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UARTIX_UNDER_SANITIZER 1
#endif
#endif

/// Lets the threads that exhaustThreadCreation() parked end.
inline std::atomic<bool>& parkedThreadsRelease()
{
    static std::atomic<bool> release{false};
    return release;
}

/**
 * For a forked child only: caps the address space so that no new thread
 * stack fits, then parks threads on the stacks that earlier threads left
 * cached, until creating a thread really fails. False when that cannot be
 * brought about here. (Sanitizer runtimes need the address space: skip.)
 */
inline bool exhaustThreadCreation()
{
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr)
        return false;
    const bool read = std::fscanf(statm, "%ld", &pages) == 1;
    std::fclose(statm);
    if (!read)
        return false;
    rlimit limit;
    limit.rlim_cur = limit.rlim_max =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 512 * 1024;
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        return false;
    auto park = [](void*) -> void* {
        while (!parkedThreadsRelease().load())
            usleep(1000);
        return nullptr;
    };
    int parked = 0;
    for (pthread_t probe; pthread_create(&probe, nullptr, park, nullptr) == 0;)
    {
        if (++parked == 1000)
            return false;
    }
    return true;
}

/// Runs @p child in a forked process; its exit code, 128 + the signal
/// number when a signal ended it, or -1 when no child could be made.
inline int exitCodeOfChild(int (*child)())
{
    const pid_t pid = fork();
    if (pid == -1)
        return -1;
    if (pid == 0)
        _exit(child());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// How a ChildProcess runs its program.
struct ChildProcessOptions
{
    /// As root, run as nobody (uid and gid 65534), to meet a permission
    /// check; the child exits with 126 when it cannot drop.
    bool asNobody = false;
    /// Sent to a child that still runs when this object goes.
    int stopSignal = SIGTERM;
    /// Descriptors of the test that the child must not inherit.
    std::vector<int> closeInChild;
    /// How long each of ChildProcess's waits may take. Generous: a sanitizer
    /// build on a busy machine is slow, and no test asserts a speed.
    double deadlineSeconds = 10.0;
};

/// A built program run as a child process, its standard input, output and
/// error on pipes. Output is collected as it is read: nextLine() hands it
/// out line by line, out() and err() give all of it so far.
class ChildProcess
{
public:
    using Options = ChildProcessOptions;

    /// @p argv: the program's path first, then its arguments.
    explicit ChildProcess(std::vector<std::string> argv, Options options = Options())
        : m_options(std::move(options))
    {
        int in[2], out[2], err[2], report[2];
        if (argv.empty() || !makePipe(in) || !makePipe(out) || !makePipe(err) || !makePipe(report))
            return;
        // Built before the fork: the child of a threaded process may only
        // make async-signal-safe calls.
        std::vector<char*> args;
        for (std::string& word : argv)
            args.push_back(&word[0]);
        args.push_back(nullptr);

        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            for (int fd : m_options.closeInChild)
                ::close(fd);
            if (m_options.asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
                                       ::setuid(65534) != 0))
                _exit(126);
            ::execv(args[0], args.data());
            // The report pipe closes unwritten on a successful exec; a
            // failed one says so, as posix_spawn would.
            const int error = errno;
            const ssize_t n = ::write(report[1], &error, sizeof error);
            (void)n;
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        ::close(report[1]);
        m_in = in[1];
        m_out = out[0];
        m_err = err[0];
        int error = 0;
        const bool execFailed =
            m_pid > 0 && ::read(report[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error);
        ::close(report[0]);
        if (execFailed)
        {
            ::waitpid(m_pid, &m_status, 0);
            m_reaped = true;
        }
        m_started = m_pid > 0 && !execFailed;
    }

    ~ChildProcess()
    {
        if (m_pid > 0 && !m_reaped)
        {
            ::kill(m_pid, m_options.stopSignal);
            ::waitpid(m_pid, nullptr, 0);
        }
        closeInput();
        for (int fd : {m_out, m_err})
            if (fd >= 0)
                ::close(fd);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// The program runs (or ran): the pipes were made and its exec succeeded.
    bool started() const { return m_started; }
    pid_t pid() const { return m_pid; }

    void sendSignal(int signal) const
    {
        if (m_pid > 0 && !m_reaped)
            ::kill(m_pid, signal);
    }

    /// Writes @p text to the child's standard input.
    bool send(const std::string& text) const
    {
        return m_in >= 0 &&
               ::write(m_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    /// Ends the child's standard input.
    void closeInput()
    {
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
    }

    /// True once the child holds @p path open.
    bool holds(const std::string& path) const
    {
        for (int fd = 0; fd < 64; ++fd)
        {
            char link[64];
            char target[256];
            std::snprintf(link, sizeof link, "/proc/%d/fd/%d", static_cast<int>(m_pid), fd);
            const ssize_t n = ::readlink(link, target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)) == path)
                return true;
        }
        return false;
    }

    /// The next line of standard output without its newline; false on end
    /// of output or when no full line came before the deadline.
    bool nextLine(std::string& line)
    {
        const auto deadline = deadlineFromNow();
        for (;;)
        {
            const size_t end = m_stdout.find('\n', m_linesRead);
            if (end != std::string::npos)
            {
                line = m_stdout.substr(m_linesRead, end - m_linesRead);
                m_linesRead = end + 1;
                return true;
            }
            if (m_out < 0 || std::chrono::steady_clock::now() >= deadline)
                return false;
            pump(20);
        }
    }

    /// Every line nextLine() returned, for failure messages.
    std::string transcript() const { return m_stdout.substr(0, m_linesRead); }

    /// Waits for the child to end and sets its wait status; false if it
    /// still runs at the deadline.
    bool waitExit(int& status) { return waitExitFor(status, m_options.deadlineSeconds); }

    /// Reads standard output and error until both end, then waits for the
    /// child; its exit status, 128 + signal, or -1 when it still runs at the
    /// deadline.
    int finish()
    {
        const auto deadline = deadlineFromNow();
        while ((m_out >= 0 || m_err >= 0) && std::chrono::steady_clock::now() < deadline)
            pump(50);
        int status = 0;
        const double left =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (!waitExitFor(status, left > 0.1 ? left : 0.1))
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    /// All of standard output / error so far, what is ready now included.
    const std::string& out()
    {
        pump(0);
        return m_stdout;
    }
    const std::string& err()
    {
        pump(0);
        return m_stderr;
    }

private:
    static bool makePipe(int (&fds)[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

    std::chrono::steady_clock::time_point deadlineFromNow() const
    {
        return std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(m_options.deadlineSeconds));
    }

    bool waitExitFor(int& status, double seconds)
    {
        testsupport::waitFor(
            [&] {
                if (!m_reaped && ::waitpid(m_pid, &m_status, WNOHANG) == m_pid)
                    m_reaped = true;
                return m_reaped;
            },
            seconds);
        status = m_status;
        return m_reaped;
    }

    /// Waits up to @p timeoutMs for either output pipe and reads what is
    /// ready; a pipe that ends is closed.
    void pump(int timeoutMs)
    {
        pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        if (::poll(fds, 2, timeoutMs) <= 0)
            return;
        drain(fds[0], m_out, m_stdout);
        drain(fds[1], m_err, m_stderr);
    }

    static void drain(const pollfd& p, int& fd, std::string& into)
    {
        if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
            return;
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
        {
            into.append(buffer, static_cast<size_t>(n));
            return;
        }
        if (n < 0 && errno == EINTR)
            return;
        ::close(fd);
        fd = -1;
    }

    Options m_options;
    pid_t m_pid = -1;
    bool m_started = false;
    bool m_reaped = false;
    int m_status = 0;
    int m_in = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_stdout;
    std::string m_stderr;
    size_t m_linesRead = 0; // of m_stdout, through nextLine()
};

// A folder made with mkdtemp and removed with everything in it.
class TempTree
{
public:
    TempTree()
    {
        char pattern[] = "/tmp/uartix_test_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        m_root = made ? made : "";
    }

    ~TempTree()
    {
        if (!m_root.empty())
            ::nftw(m_root.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
    }

    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    bool ok() const { return !m_root.empty(); }
    std::string path(const std::string& relative) const { return m_root + "/" + relative; }

    bool dir(const std::string& relative) const
    {
        return ::mkdir(path(relative).c_str(), 0755) == 0;
    }
    // Makes the folder and any missing parents.
    bool dirs(const std::string& relative) const
    {
        for (std::string::size_type slash = relative.find('/'); slash != std::string::npos;
             slash = relative.find('/', slash + 1))
        {
            const std::string parent = relative.substr(0, slash);
            struct stat st;
            if (::stat(path(parent).c_str(), &st) != 0 && !dir(parent))
                return false;
        }
        return dir(relative);
    }
    bool file(const std::string& relative, const std::string& content = "x") const
    {
        std::ofstream out(path(relative));
        out << content;
        return static_cast<bool>(out);
    }
    bool link(const std::string& target, const std::string& relative) const
    {
        return ::symlink(target.c_str(), path(relative).c_str()) == 0;
    }

private:
    static int removeOne(const char* p, const struct stat*, int, FTW*) { return ::remove(p); }

    std::string m_root;
};

} // namespace testsupport

#endif // UARTIX_TESTS_TESTSUPPORT_H
