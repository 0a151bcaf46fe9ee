// A real ser2net serving one pseudo-terminal of the test on a free loopback
// port, started and stopped by the test. It is never given any other device.
#ifndef UARTIX_TESTS_SER2NET_H
#define UARTIX_TESTS_SER2NET_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "TestSupport.h"

namespace testsupport
{

/// Binds TCP socket @p fd to a free port of 127.0.0.1; the port, or -1.
inline int bindLoopback(int fd)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

/// A loopback TCP port that nothing listens on right now.
inline int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int port = bindLoopback(fd);
    if (fd >= 0)
        ::close(fd);
    return port;
}

/// True when /proc/net/tcp shows a socket listening on 127.0.0.1:@p port.
inline bool listeningOnLoopback(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A")
            return true;
    }
    return false;
}

class Ser2Net
{
public:
    enum Mode
    {
        Raw,    ///< socket://
        Telnet  ///< rfc2217://
    };

    /// Serves @p ptyPath (a pseudo-terminal the test made) on 127.0.0.1,
    /// at 9600 8N1 unless a client says otherwise.
    Ser2Net(const std::string& ptyPath, Mode mode) : m_mode(mode)
    {
        if (ptyPath.compare(0, 9, "/dev/pts/") != 0)
            return; // only ever a pseudo-terminal
        m_port = freeLoopbackPort();
        if (m_port <= 0)
            return;
        const std::string accepter = std::string("  accepter: ") +
                                     (mode == Telnet ? "telnet(rfc2217),tcp,127.0.0.1," : "tcp,127.0.0.1,") +
                                     std::to_string(m_port);
        const std::string connector = "  connector: serialdev," + ptyPath + ",9600n81,local";
        m_pid = ::fork();
        if (m_pid == 0)
        {
            // A test killed on a time-out takes its server with it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            if (!std::getenv("UARTIX_SER2NET_LOG"))
                ::dup2(null, 2);
            // -Y alone: the system's configuration (which names real ports) is not read.
            ::execlp("ser2net", "ser2net", "-n", "-u", "-Y", "connection: &uartixtest", "-Y",
                     accepter.c_str(), "-Y", connector.c_str(), "-Y", "  options:", "-Y",
                     "    kickolduser: true", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (m_pid > 0 && !waitFor([&] { return listeningOnLoopback(m_port) || exited(); }, 20.0))
            stop();
        if (exited())
            m_pid = -1;
    }

    ~Ser2Net() { stop(); }

    Ser2Net(const Ser2Net&) = delete;
    Ser2Net& operator=(const Ser2Net&) = delete;

    bool ok() const { return m_pid > 0 && listeningOnLoopback(m_port); }
    int port() const { return m_port; }

    std::string url(const std::string& options = std::string()) const
    {
        return std::string(m_mode == Telnet ? "rfc2217" : "socket") + "://127.0.0.1:" +
               std::to_string(m_port) + (options.empty() ? "" : "?" + options);
    }

    /// Ends the server (its connections drop) and waits for it, bounded.
    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        if (!waitFor([&] { return exited(); }, 10.0))
        {
            ::kill(m_pid, SIGKILL);
            waitFor([&] { return exited(); }, 10.0);
        }
        m_pid = -1;
    }

private:
    bool exited()
    {
        if (m_pid <= 0 || m_reaped)
            return true;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_reaped = true;
        return m_reaped;
    }

    Mode m_mode;
    int m_port = -1;
    pid_t m_pid = -1;
    bool m_reaped = false;
};

} // namespace testsupport

#endif // UARTIX_TESTS_SER2NET_H
