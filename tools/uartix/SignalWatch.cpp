#include "SignalWatch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace
{

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The handler may run on any thread, the library's receive threads too,
// so what it shares with the main thread is atomic, not merely volatile.
static_assert(std::atomic<int>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");
int g_pipe[2] = {-1, -1};
std::atomic<int> g_caught{0};
int g_terminalFd = -1;
termios g_terminalSaved;
std::atomic<int> g_terminalProtected{0};

void onSignal(int signo)
{
    // The interrupted code may be about to read errno.
    const int savedErrno = errno;
    int none = 0;
    g_caught.compare_exchange_strong(none, signo);
    if (g_terminalProtected.load(std::memory_order_acquire) != 0)
        ::tcsetattr(g_terminalFd, TCSANOW, &g_terminalSaved);
    const char byte = 1;
    const ssize_t n = ::write(g_pipe[1], &byte, 1);
    (void)n;
    errno = savedErrno;
}

} // namespace

SignalWatch::SignalWatch()
{
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_pipe[0] = g_pipe[1] = -1;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int signo : kSignals)
        ::sigaction(signo, &action, nullptr);
    // A closed standard output (a pipe to `head`) shows up as a failed write.
    ::signal(SIGPIPE, SIG_IGN);
}

SignalWatch::~SignalWatch()
{
    for (int signo : kSignals)
        ::signal(signo, SIG_DFL);
    for (int& fd : g_pipe)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

int SignalWatch::fd() const
{
    return g_pipe[0];
}

int SignalWatch::caught() const
{
    return g_caught.load();
}

void SignalWatch::protectTerminal(int fd, const termios* saved)
{
    g_terminalProtected.store(0);
    if (saved == nullptr)
        return;
    g_terminalFd = fd;
    g_terminalSaved = *saved;
    g_terminalProtected.store(1, std::memory_order_release);
}
