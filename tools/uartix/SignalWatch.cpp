#include "SignalWatch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace
{

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_caught = 0;
int g_terminalFd = -1;
termios g_terminalSaved;
volatile sig_atomic_t g_terminalProtected = 0;

void onSignal(int signo)
{
    // The interrupted code may be about to read errno.
    const int savedErrno = errno;
    if (g_caught == 0)
        g_caught = signo;
    if (g_terminalProtected)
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
    return g_caught;
}

void SignalWatch::protectTerminal(int fd, const termios* saved)
{
    g_terminalProtected = 0;
    if (saved == nullptr)
        return;
    g_terminalFd = fd;
    g_terminalSaved = *saved;
    g_terminalProtected = 1;
}
