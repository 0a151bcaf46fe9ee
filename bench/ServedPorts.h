// A process that serves pseudo-terminals on 127.0.0.1: this library's
// UartixServer (the bench itself, spawned as `--serve-child`, one server a
// port), or a ser2net 4.3 with one connection a port in one configuration;
// or, as the anchor of idle CPU, the bench's child holding each port open
// as an application would, served to nobody. Run as a process of its own,
// so that its CPU and memory are read from /proc apart from the clients'.
#ifndef UARTIX_BENCH_SERVEDPORTS_H
#define UARTIX_BENCH_SERVEDPORTS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench
{

class ServedPorts
{
public:
    enum class Server
    {
        Uartix,       // one UartixServer a port, each port on its own receive thread
        UartixShared, // the same on the shared receive loop
        Ser2Net,      // ser2net 4.3, its character delay off
        OwnPort,      // no server: each port opened by the library and read
    };

    ServedPorts() = default;
    ~ServedPorts();
    ServedPorts(const ServedPorts&) = delete;
    ServedPorts& operator=(const ServedPorts&) = delete;

    // Starts the process on @p paths (pseudo-terminal slaves only), RFC 2217
    // or @p raw TCP, and waits until every port is listened on (for
    // OwnPort: open). False with failure() set.
    bool start(Server server, bool raw, const std::vector<std::string>& paths);
    // Ends the process and waits for it, bounded.
    void stop();

    const std::string& failure() const { return m_failure; }
    pid_t pid() const { return m_pid; }
    // The TCP port of path i.
    int port(std::size_t i) const { return m_ports.at(i); }
    // "rfc2217://127.0.0.1:P" or "socket://127.0.0.1:P" for path i.
    std::string url(std::size_t i) const;
    // Seconds from the spawn until every port was listened on.
    double startSeconds() const { return m_startSeconds; }

    // CPU time of every thread of the process so far (schedstat, ns
    // resolution); negative when it cannot be read.
    double cpuSeconds() const;
    // Resident memory of the process, kB; negative when it cannot be read.
    double residentKb() const;
    // Threads of the process now.
    int threadCount() const;

private:
    bool startChild(Server server, bool raw, const std::vector<std::string>& paths);
    bool startSer2Net(bool raw, const std::vector<std::string>& paths);
    // True once the process has ended (and is reaped).
    bool reaped();

    pid_t m_pid = -1;
    int m_input = -1;  // the child's standard input: its end ends the child
    int m_output = -1; // the child's standard output: its ports, then "ready"
    bool m_raw = false;
    bool m_ser2net = false;
    std::vector<int> m_ports;
    std::string m_config; // ser2net's configuration file
    std::string m_failure;
    double m_startSeconds = 0.0;
};

// The child, run as `--serve-child uartix|shared|port raw|rfc2217 PTY...`:
// prints each port's TCP port on a line, then "ready", and serves until its
// standard input ends. Its exit status.
int serveChild(int argc, char** argv);

} // namespace bench

#endif // UARTIX_BENCH_SERVEDPORTS_H
