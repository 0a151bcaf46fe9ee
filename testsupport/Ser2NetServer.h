// A real ser2net serving one pseudo-terminal on a free port of 127.0.0.1,
// started and stopped by its owner (a test or the benchmark). It is only
// ever given a pseudo-terminal, and reads no configuration of the system's.
#ifndef UARTIX_TESTSUPPORT_SER2NETSERVER_H
#define UARTIX_TESTSUPPORT_SER2NETSERVER_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

/// A loopback TCP port that nothing listens on right now, or -1.
inline int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int port = bindLoopback(fd);
    if (fd >= 0)
        ::close(fd);
    return port;
}

/// True when /proc/net/tcp shows a socket listening on 127.0.0.1:@p port.
/// Read from /proc, so no connection is made that ser2net would count as
/// a client.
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

class Ser2NetServer
{
public:
    /// Serves @p ptyPath as rfc2217:// (@p rfc2217) or socket://, with the
    /// line at @p lineSettings (ser2net's form, "9600n81") unless a client
    /// says otherwise; @p name names the connection in ser2net's logs. With
    /// UARTIX_SER2NET_LOG set, ser2net's own messages reach standard error.
    /// Without @p charDelay ser2net sends bytes from the device on at once
    /// instead of holding them for a few character times (its default),
    /// which a round trip would measure.
    Ser2NetServer(const std::string& ptyPath, bool rfc2217, const std::string& lineSettings,
                  const std::string& name, bool charDelay = true)
        : m_rfc2217(rfc2217)
    {
        if (ptyPath.compare(0, 9, "/dev/pts/") != 0)
            return; // only ever a pseudo-terminal
        m_port = freeLoopbackPort();
        if (m_port <= 0)
            return;
        const std::string connection = "connection: &" + name;
        const std::string accepter = std::string("  accepter: ") +
                                     (rfc2217 ? "telnet(rfc2217),tcp,127.0.0.1," : "tcp,127.0.0.1,") +
                                     std::to_string(m_port);
        const std::string connector = "  connector: serialdev," + ptyPath + "," + lineSettings + ",local";
        // -Y alone: the system's configuration (which names real ports) is not read.
        std::vector<std::string> words = {"ser2net", "-n", "-u", "-Y", connection, "-Y", accepter, "-Y",
                                          connector, "-Y", "  options:", "-Y", "    kickolduser: true"};
        if (!charDelay)
            words.insert(words.end(), {"-Y", "    chardelay: false"});
        std::vector<char*> argv;
        for (const std::string& word : words)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        // Made before the fork: the child of a threaded owner may not allocate.
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry)
            if (std::strncmp(*entry, "LD_PRELOAD=", 11) != 0)
                environment.push_back(*entry);
#ifdef UARTIX_SER2NET_PRELOAD
        environment.push_back("LD_PRELOAD=" UARTIX_SER2NET_PRELOAD);
#endif
        std::vector<char*> envp;
        for (const std::string& entry : environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        const bool ownLog = std::getenv("UARTIX_SER2NET_LOG") != nullptr;
        char logPath[] = "/tmp/uartix-ser2net-XXXXXX";
        const int log = ownLog ? -1 : ::mkostemp(logPath, O_CLOEXEC);
        if (log >= 0)
            m_logPath = logPath;
        m_pid = ::fork();
        if (m_pid == 0)
        {
            // An owner killed on a time-out takes its server with it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            if (!ownLog)
                ::dup2(log >= 0 ? log : null, 2);
            // Nothing of the owner's: a pty end held here would keep the
            // line from hanging up, and hide whether ser2net has it open.
            ::close_range(3, ~0U, 0);
            ::execvpe("ser2net", argv.data(), envp.data());
            ::_exit(127);
        }
        if (log >= 0)
            ::close(log);
        if (m_pid > 0 && !waitUntil([&] { return listeningOnLoopback(m_port) || exited(); }, 20.0))
        {
            m_failure = "ser2net did not listen on 127.0.0.1:" + std::to_string(m_port) + " within 20 s";
            stop();
        }
        else if (exited())
        {
            m_failure = m_exitStatus == 127 ? "ser2net is not installed (scripts/deps.sh installs it)"
                                            : "ser2net exited at once, status " + std::to_string(m_exitStatus);
        }
        if (exited())
            m_pid = -1;
        if (!m_failure.empty())
            m_failure += messages();
    }

    ~Ser2NetServer()
    {
        stop();
        if (!m_logPath.empty())
            ::unlink(m_logPath.c_str());
    }

    Ser2NetServer(const Ser2NetServer&) = delete;
    Ser2NetServer& operator=(const Ser2NetServer&) = delete;

    bool ok() const { return m_pid > 0 && !exited() && listeningOnLoopback(m_port); }
    int port() const { return m_port; }
    /// The server's process id; -1 when it is not running.
    pid_t pid() const { return m_pid; }

    /// True while the server has @p path open: ser2net opens the device
    /// when a client connects and closes it once the client is gone.
    bool holdsOpen(const std::string& path) const
    {
        const std::string folder = "/proc/" + std::to_string(m_pid) + "/fd/";
        DIR* fds = m_pid > 0 ? ::opendir(folder.c_str()) : nullptr;
        if (fds == nullptr)
            return false;
        bool found = false;
        while (const dirent* entry = ::readdir(fds))
        {
            char target[256];
            const ssize_t n = ::readlink((folder + entry->d_name).c_str(), target, sizeof target - 1);
            found = found || (n > 0 && path == std::string(target, static_cast<size_t>(n)));
        }
        ::closedir(fds);
        return found;
    }

    /// Why the server did not start, with what ser2net said; empty when it did.
    std::string failure() const
    {
        if (m_failure.empty() && !ok())
            return "ser2net was not started (only a pseudo-terminal is served)";
        return m_failure;
    }

    /// The URL a client opens, with "?@p options" when there are any.
    std::string url(const std::string& options = std::string()) const
    {
        return std::string(m_rfc2217 ? "rfc2217" : "socket") + "://127.0.0.1:" +
               std::to_string(m_port) + (options.empty() ? "" : "?" + options);
    }

    /// Ends the server (its connections drop) and waits for it, bounded.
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
    /// Sleeps in 1 ms steps until @p done or @p seconds have passed.
    template <class Done>
    static bool waitUntil(Done done, double seconds)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return done();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    /// Reaps the server once it has ended (a const query: ok() asks it).
    bool exited() const
    {
        if (m_pid <= 0 || m_reaped)
            return true;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
        {
            m_reaped = true;
            m_exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return m_reaped;
    }

    /// ": " and the last lines ser2net wrote to its standard error, if any.
    std::string messages() const
    {
        std::ifstream in(m_logPath);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        if (text.size() > 600)
            text = "..." + text.substr(text.size() - 600);
        return text.empty() ? std::string() : ": " + text;
    }

    bool m_rfc2217;
    int m_port = -1;
    pid_t m_pid = -1;
    mutable bool m_reaped = false;
    mutable int m_exitStatus = -1;
    std::string m_logPath;
    std::string m_failure;
};

} // namespace testsupport

#endif // UARTIX_TESTSUPPORT_SER2NETSERVER_H
