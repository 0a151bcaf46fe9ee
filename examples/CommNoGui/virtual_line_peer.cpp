/*
 * uartix_virtual_peer: the far end of a virtual serial line.
 *
 * It makes a pseudo-terminal pair, prints the slave path (the "serial port"
 * that a program such as UartixDemoNoGui opens) as its first line, and then
 * plays the device on the master side: every two seconds it sends
 * "ping N" (without a line end, so the demo prints each on one line), and
 * it prints every byte that comes back as "peer received: ..." (non-printable bytes as \xHH). It stops when its
 * standard input closes or on SIGINT/SIGTERM.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace
{

volatile sig_atomic_t g_stop = 0;

void onStopSignal(int)
{
    g_stop = 1;
}

long long nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string printable(const char* data, ssize_t len)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (ssize_t i = 0; i < len; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\')
        {
            out += static_cast<char>(c);
        }
        else
        {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

bool writeAll(int fd, const char* data, size_t len)
{
    while (len > 0)
    {
        const ssize_t n = write(fd, data, len);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int main()
{
    int master = -1;
    int slave = -1;
    char slaveName[256] = {0};
    if (openpty(&master, &slave, slaveName, nullptr, nullptr) != 0)
    {
        std::perror("openpty");
        return 1;
    }

    // Raw both ways, so the bytes cross the line unchanged until the other
    // side configures it itself.
    termios tio{};
    if (tcgetattr(master, &tio) == 0)
    {
        cfmakeraw(&tio);
        tcsetattr(master, TCSANOW, &tio);
    }

    struct sigaction sa{};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A reader of our output that went away must not kill us silently.
    signal(SIGPIPE, SIG_IGN);

    std::printf("%s\n", slaveName);
    std::fflush(stdout);

    const long long period = 2000;
    long long nextPing = nowMs() + period;
    unsigned pingCount = 0;
    bool watchStdin = true;

    while (!g_stop)
    {
        pollfd fds[2] = {{master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const long long wait = nextPing - nowMs();
        const int rc = poll(fds, watchStdin ? 2 : 1, wait > 0 ? static_cast<int>(wait) : 0);
        if (rc < 0)
        {
            if (errno == EINTR)
                continue;
            std::perror("poll");
            break;
        }

        if (fds[0].revents & POLLIN)
        {
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
            {
                std::printf("peer received: %s\n", printable(buf, n).c_str());
                std::fflush(stdout);
            }
        }
        // POLLHUP on the master only means that no one has the slave open
        // right now; we keep our own slave descriptor, so it does not come.

        if (watchStdin && (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
        {
            char buf[256];
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                break; // stdin closed: our owner is gone
            if (fds[1].revents & POLLNVAL)
                watchStdin = false;
        }

        if (nowMs() >= nextPing)
        {
            char line[64];
            const int len = std::snprintf(line, sizeof line, "ping %u", ++pingCount);
            if (!writeAll(master, line, static_cast<size_t>(len)))
            {
                std::perror("write");
                break;
            }
            std::printf("peer sent: ping %u\n", pingCount);
            std::fflush(stdout);
            nextPing += period;
        }
    }

    close(slave);
    close(master);
    return 0;
}
