// Small fixtures shared by the tests: a pseudo-terminal pair, a temporary
// folder tree, a capture of standard error, waiting for a condition with a generous deadline, counts of
// the process's descriptors, threads and CPU time, and running a check in a
// forked child that cannot make threads.
#ifndef UARTIX_TESTS_TESTSUPPORT_H
#define UARTIX_TESTS_TESTSUPPORT_H

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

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
inline int openDescriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    const std::string own = std::to_string(dirfd(dir));
    int count = 0;
    while (const dirent* entry = readdir(dir))
    {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
            own != entry->d_name)
            ++count;
    }
    closedir(dir);
    return count;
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
