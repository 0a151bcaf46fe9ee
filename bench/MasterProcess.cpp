/*
 * Streams a repeating pattern into many pty masters, either on the caller's own thread or from a
 * spawned copy of this program that inherited the descriptors. A pipe to the child's standard
 * input carries the whole protocol: start() sends the work list, go() one byte to begin, and
 * finish() closes the pipe to let the child end. The calls belong in that order. mastersChild() is
 * the reading side and runs one streamToMasters() thread per slice, its exit status telling
 * finish() whether every slice was written.
 */
#include "MasterProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "Support.h"

namespace bench
{

namespace
{

// Reads exactly @p n bytes; false at an early end.
bool readExactly(int fd, void* data, std::size_t n)
{
    auto* at = static_cast<char*>(data);
    while (n > 0)
    {
        const ssize_t r = ::read(fd, at, n);
        if (r < 0 && errno == EINTR)
            continue;
        // Zero is the end of the input, which on the pipe means that the parent closed its end or
        // is gone.
        if (r <= 0)
            return false;
        at += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

} // namespace

bool streamToMasters(const std::vector<int>& fds, std::uint64_t perLine, double deadline)
{
    // The pattern repeats every 256 bytes: any stretch of it starts in here.
    static const std::vector<char> pattern = []
    {
        // A write takes up to 4096 bytes from an offset of at most 255, so it stays within these
        // 4352. With 5000 bytes sent, the offset is 136 and a full write ends at 4232.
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
        // The timeout lets the deadline be checked even while no master takes data. After an
        // interrupted poll() each revents is still 0 from the rebuild above, so the loop below
        // writes nothing.
        if (::poll(waiting.data(), waiting.size(), 100) < 0 && errno != EINTR)
            return false;
        for (std::size_t k = 0; k < waiting.size(); ++k)
        {
            if ((waiting[k].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                return false;
            if ((waiting[k].revents & POLLOUT) == 0)
                continue;
            // Finished masters are left out of the poll set, so position k there is not the
            // position in fds.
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

MasterProcess::~MasterProcess()
{
    if (m_go >= 0)
        ::close(m_go);
    if (m_pid > 0)
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

bool MasterProcess::start(std::vector<Line>& lines, const std::vector<std::vector<int>>& slices,
           std::uint64_t perLine)
{
    // Only the masters go to the child.
    for (Line& line : lines)
        ::fcntl(line.pty.slave(), F_SETFD, FD_CLOEXEC);
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on descriptor 0 loses close-on-exec, while both original pipe ends keep it.
    // The child therefore holds no write end of its own, which would keep its input from ever
    // ending.
    posix_spawn_file_actions_adddup2(&actions, go[0], 0);
    char self[] = "/proc/self/exe";
    char mode[] = "--masters-child";
    char* argv[] = {self, mode, nullptr};
    const int spawned = ::posix_spawn(&m_pid, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(go[0]);
    m_go = go[1];
    if (spawned != 0)
    {
        // The pid is unspecified after a failed spawn; reset, it keeps the destructor from killing
        // a process that is not this child.
        m_pid = -1;
        return false;
    }
    // All words are 64 bits: bytes per line, number of slices, then each slice's length and
    // descriptors. Slices {5, 7} and {6} at 65536 bytes give 65536, 2, 2, 5, 7, 1, 6. Inherited
    // descriptors keep their numbers, so these hold in the child too.
    std::vector<std::uint64_t> message = {perLine, slices.size()};
    for (const std::vector<int>& slice : slices)
    {
        message.push_back(slice.size());
        message.insert(message.end(), slice.begin(), slice.end());
    }
    if (!writeAll(m_go, reinterpret_cast<const char*>(message.data()),
                  message.size() * sizeof message[0]))
        return false;
    // The child has its copies since the spawn, so closing these hangs up no line.
    for (Line& line : lines)
        line.pty.closeMaster();
    return true;
}

bool MasterProcess::go() const
{
    const char byte = 1;
    return writeAll(m_go, &byte, 1);
}

bool MasterProcess::finish(double& cpu)
{
    ::close(m_go);
    m_go = -1;
    int status = 0;
    rusage usage{};
    pid_t waited;
    // wait4() reaps the child and also yields the CPU time of all its threads.
    while ((waited = ::wait4(m_pid, &status, 0, &usage)) < 0 && errno == EINTR)
    {
    }
    if (waited != m_pid)
        return false; // the destructor still kills and reaps it
    // Once reaped, the pid may be given to another process, so the destructor must not signal it.
    m_pid = -1;
    cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// On its standard input: the bytes a line gets and the slices of masters,
// then a byte to start. The masters stay open until the input ends, since
// a closed master hangs up its slave and drops what is still queued there.
int mastersChild()
{
    std::uint64_t head[2];
    if (!readExactly(0, head, sizeof head))
        return 1;
    std::vector<std::vector<int>> slices(head[1]);
    for (std::vector<int>& slice : slices)
    {
        std::uint64_t count = 0;
        if (!readExactly(0, &count, sizeof count))
            return 1;
        std::vector<std::uint64_t> fds(count);
        if (!readExactly(0, fds.data(), count * sizeof fds[0]))
            return 1;
        slice.assign(fds.begin(), fds.end());
    }
    char byte = 0;
    if (!readExactly(0, &byte, 1))
        return 0; // never told to stream
    const double t0 = wallSeconds();
    std::atomic<std::size_t> ok{0};
    std::vector<std::thread> writers;
    // The threads refer to slices and ok, so both must stay in place until the joins below.
    for (const std::vector<int>& slice : slices)
        writers.emplace_back([&ok, &slice, perLine = head[0], t0]
                             { ok += streamToMasters(slice, perLine, t0 + 120.0) ? 1 : 0; });
    for (std::thread& writer : writers)
        writer.join();
    while (::read(0, &byte, 1) > 0)
    {
    }
    return ok.load() == slices.size() ? 0 : 1;
}

} // namespace bench
