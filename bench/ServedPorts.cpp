/*
 * Starts a server process for a list of pseudo-terminals, learns which loopback port serves each,
 * measures the process through /proc and ends it. The library's servers run in a fresh copy of
 * this executable: startChild() spawns it, serveChild() is what runs there, and the two talk over
 * a pair of pipes, port numbers and "ready" one way, end of file as the order to quit the other
 * way. ser2net gets a written configuration instead and counts as started once its ports show as
 * listening. Both ways share m_pid, which is above zero only while there is a child to measure or
 * stop.
 */
#include "ServedPorts.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>

#include "Options.h"
#include "Ser2NetServer.h"
#include "Support.h"
#include "Uartix/SerialPort.h"
#include "Uartix/SerialPortServer.h"
#include "Uartix/sigslot.h"

namespace bench
{

namespace
{

// The loopback ports listened on now, from /proc/net/tcp (no connection
// is made, which ser2net would take for a client).
std::set<int> listeningPorts()
{
    std::set<int> ports;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.compare(0, 9, "0100007F:") == 0)
            ports.insert(static_cast<int>(std::strtol(local.c_str() + 9, nullptr, 16)));
    }
    return ports;
}

// Forks and runs @p words with standard input from @p input, standard
// output to @p output and standard error to @p error (-1: /dev/null). The
// child ends with its parent. Everything is made before the fork: the
// child of a threaded process may not allocate.
pid_t spawnChild(const std::vector<std::string>& words, int input, int output, int error)
{
    // The pointers lead into the strings of words, which must stay unchanged until the child has
    // called exec.
    std::vector<char*> argv;
    for (const std::string& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(input >= 0 ? input : null, 0);
        ::dup2(output >= 0 ? output : null, 1);
        ::dup2(error >= 0 ? error : null, 2);
        // No pty end of the parent's: it would keep a line from hanging up.
        ::close_range(3, ~0U, 0);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // A failed fork comes back as -1. A failed exec does not show here: the child just exits with
    // 127, and the caller has to notice that it ended.
    return pid;
}

// Sums a number from every /proc/PID/task/*/@p file: its first field.
double sumOverThreads(pid_t pid, const char* file, int& threads)
{
    // Only threads alive now are summed, so the time of one that has ended drops out. Returns -1
    // when the process has no task folder; threads then stays 0.
    const std::string folder = "/proc/" + std::to_string(pid) + "/task/";
    DIR* tasks = ::opendir(folder.c_str());
    threads = 0;
    if (tasks == nullptr)
        return -1.0;
    double sum = 0.0;
    while (const dirent* entry = ::readdir(tasks))
    {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(folder + entry->d_name + "/" + file);
        double value = 0.0;
        // A thread may end between the listing and this read; its file then yields nothing and it
        // is not counted.
        if (in >> value)
        {
            sum += value;
            ++threads;
        }
    }
    ::closedir(tasks);
    return sum;
}

} // namespace

ServedPorts::~ServedPorts()
{
    // The server is ended before the configuration it was started with is removed.
    stop();
    if (!m_config.empty())
        ::unlink(m_config.c_str());
}

std::string ServedPorts::url(std::size_t i) const
{
    return std::string(m_raw ? "socket" : "rfc2217") + "://127.0.0.1:" + std::to_string(port(i));
}

// Ends any earlier server first, so one object can be started again. After a failure no process is
// left, but m_failure keeps the reason, since stop() does not touch it.
bool ServedPorts::start(Server server, bool raw, const std::vector<std::string>& paths)
{
    stop();
    m_raw = raw;
    m_ser2net = false;
    m_ports.clear();
    m_failure.clear();
    for (const std::string& path : paths)
        if (path.compare(0, 9, "/dev/pts/") != 0)
        {
            m_failure = "only a pseudo-terminal is served, not " + path;
            return false;
        }
    // The measured time runs until the server is ready to be connected to, not just until the
    // fork.
    const double t0 = wallSeconds();
    const bool started = server == Server::Ser2Net ? startSer2Net(raw, paths) : startChild(server, raw, paths);
    m_startSeconds = wallSeconds() - t0;
    if (!started)
        stop();
    return started;
}

bool ServedPorts::startChild(Server server, bool raw, const std::vector<std::string>& paths)
{
    // Close-on-exec keeps these ends out of other programs the bench runs. A stray copy of in[1]
    // would keep the child from seeing end of file when stop() closes it.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(out, O_CLOEXEC) != 0)
    {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    // serveChild() reads these by position: the kind in argv[2], raw or rfc2217 in argv[3], the
    // paths from argv[4] on.
    std::vector<std::string> words = {"/proc/self/exe", "--serve-child",
                                      server == Server::UartixShared ? "shared"
                                      : server == Server::OwnPort    ? "port"
                                                                     : "uartix",
                                      raw ? "raw" : "rfc2217"};
    words.insert(words.end(), paths.begin(), paths.end());
    m_pid = spawnChild(words, in[0], out[1], 2);
    ::close(in[0]);
    ::close(out[1]);
    m_input = in[1];
    m_output = out[0];
    if (m_pid < 0)
    {
        m_failure = "cannot start the serving child";
        return false;
    }
    std::string pending, line;
    // One deadline for the whole start: each line gets only what is left of the 60 s.
    const double deadline = wallSeconds() + 60.0;
    while (readLine(m_output, pending, line, deadline - wallSeconds()))
    {
        if (line == "ready")
        {
            // One port per path is expected, in the order of the paths, so that port(i) belongs to
            // paths[i]. A port opened for itself listens nowhere and names none.
            if (m_ports.size() == (server == Server::OwnPort ? 0 : paths.size()))
                return true;
            m_failure = "the serving child named " + std::to_string(m_ports.size()) + " ports of " +
                        std::to_string(paths.size());
            return false;
        }
        if (line.compare(0, 7, "failed ") == 0)
        {
            m_failure = "the serving child: " + line.substr(7);
            return false;
        }
        m_ports.push_back(std::atoi(line.c_str()));
    }
    m_failure = "the serving child did not get ready within 60 s";
    return false;
}

bool ServedPorts::startSer2Net(bool raw, const std::vector<std::string>& paths)
{
    // Each connection on a loopback port of its own; ports free now, none twice.
    std::set<int> taken;
    std::string config;
    for (std::size_t i = 0; i < paths.size(); ++i)
    {
        int port = -1;
        // Draws again while the port is invalid or already given to another line. The loop may
        // also end by running out of attempts, hence the same test after it.
        for (int attempt = 0; attempt < 100 && (port <= 0 || taken.count(port) != 0); ++attempt)
            port = testsupport::freeLoopbackPort();
        if (port <= 0 || taken.count(port) != 0)
        {
            m_failure = "no free loopback port for ser2net";
            return false;
        }
        taken.insert(port);
        m_ports.push_back(port);
        config += "connection: &p" + std::to_string(i) + "\n  accepter: " +
                  (raw ? "tcp,127.0.0.1," : "telnet(rfc2217),tcp,127.0.0.1,") + std::to_string(port) +
                  "\n  connector: serialdev," + paths[i] +
                  ",115200n81,local\n  options:\n    kickolduser: true\n    chardelay: false\n";
    }
    // ser2net takes a file for YAML by its name.
    char path[] = "/tmp/uartix-bench-ser2net-XXXXXX.yaml";
    // The 5 is the length of ".yaml", which mkostemps leaves in place behind the X's it fills in.
    const int fd = ::mkostemps(path, 5, O_CLOEXEC);
    if (fd < 0 || !writeAll(fd, config.data(), config.size()))
    {
        if (fd >= 0)
            ::close(fd);
        m_failure = "cannot write ser2net's configuration";
        return false;
    }
    ::close(fd);
    m_config = path;
    char logPath[] = "/tmp/uartix-bench-ser2net-log-XXXXXX";
    const int log = ::mkostemp(logPath, O_CLOEXEC);
    // -c: this configuration only, never the system's.
    m_pid = spawnChild({"ser2net", "-n", "-u", "-c", m_config}, -1, -1, log);
    if (log >= 0)
        ::close(log);
    bool listening = false;
    const double deadline = wallSeconds() + 60.0;
    // Tells stop() to send a signal: this child's standard input is /dev/null, so there is no pipe
    // whose closing could end it.
    m_ser2net = true;
    // reaped() ends the wait early when ser2net has exited, for instance over a configuration it
    // refuses.
    while (!listening && wallSeconds() < deadline && !reaped())
    {
        const std::set<int> now = listeningPorts();
        // Both sets are sorted, as std::includes requires. Listeners of other programs do no harm;
        // every port in taken must be there.
        listening = std::includes(now.begin(), now.end(), taken.begin(), taken.end());
        if (!listening)
            sleepSeconds(0.02); // the table is read whole each time
    }
    if (!listening)
    {
        std::ifstream in(logPath);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        m_failure = "ser2net did not listen on every port within 60 s" + (text.empty() ? "" : ": " + text.substr(0, 600));
    }
    ::unlink(logPath);
    return listening;
}

// Collects the child if it has ended, without waiting. Clearing m_pid then matters: the system may
// reuse the number, and a later kill would hit a stranger. Also true when there was no child.
bool ServedPorts::reaped()
{
    if (m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
        m_pid = -1;
    return m_pid <= 0;
}

// Asks first, by closing the pipe or with SIGTERM, and kills only after 10 s. Each member is reset
// to -1, so a second call finds nothing to do.
void ServedPorts::stop()
{
    if (m_input >= 0)
        ::close(m_input); // the child's signal to end
    m_input = -1;
    if (m_pid > 0)
    {
        if (m_ser2net)
            ::kill(m_pid, SIGTERM); // ser2net ends on a signal
        if (!waitUntil([this] { return reaped(); }, 10.0))
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    m_pid = -1;
    if (m_output >= 0)
        ::close(m_output);
    m_output = -1;
}

double ServedPorts::cpuSeconds() const
{
    int threads = 0;
    // The first field of schedstat is the thread's time on a CPU in nanoseconds: two threads at
    // 1500000000 and 500000000 make 2.0 s. The result is -1 without a running process.
    const double ns = m_pid > 0 ? sumOverThreads(m_pid, "schedstat", threads) : -1.0;
    return ns < 0.0 ? -1.0 : ns / 1e9;
}

// Counts the threads whose schedstat could be read and drops the sum; 0 without a process.
int ServedPorts::threadCount() const
{
    int threads = 0;
    if (m_pid > 0)
        sumOverThreads(m_pid, "schedstat", threads);
    return threads;
}

double ServedPorts::residentKb() const
{
    std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
    std::string key;
    while (m_pid > 0 && status >> key)
    {
        // From a line such as "VmRSS: 5120 kB" this returns 5120. Other lines are skipped whole,
        // so only the first word of each is compared.
        if (key == "VmRSS:")
        {
            double kb = -1.0;
            status >> kb;
            return kb;
        }
        status.ignore(1 << 16, '\n');
    }
    return -1.0;
}

namespace
{

// A port of its own, as an application holds one: every byte read and dropped.
class OwnPort : public sigslot::has_slots<sigslot::multi_threaded_local>
{
public:
    bool open(const std::string& path)
    {
        m_port.init(path, 115200, tovenar::ParityNone, tovenar::DataBits8, tovenar::StopOne,
                    tovenar::FlowNone, kSmallRing);
        // Connected before the port opens, so that bytes arriving at once already find the slot.
        m_port.readReady.connect(this, &OwnPort::onReadReady);
        return m_port.open();
    }
    void onReadReady()
    {
        char block[4096];
        while (m_port.readData(block, sizeof block) > 0)
        {
        }
    }

private:
    tovenar::Uartix m_port; // last: closed before the slot goes
};

} // namespace

// The child's side of startChild(). Returns 2 for too few arguments, 1 after a "failed" line, and
// 0 once standard input ends.
int serveChild(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const std::string kind = argv[2];
    const bool raw = std::strcmp(argv[3], "raw") == 0;
    // Held by pointer so that each object keeps its address while the vectors grow; an OwnPort has
    // its own address connected as a slot. They live until this function returns.
    std::vector<std::unique_ptr<tovenar::UartixServer>> servers;
    std::vector<std::unique_ptr<OwnPort>> ports;
    for (int i = 4; i < argc; ++i)
    {
        if (kind == "port")
        {
            ports.emplace_back(new OwnPort);
            if (!ports.back()->open(argv[i]))
            {
                std::printf("failed open(%s)\n", argv[i]);
                return 1;
            }
            continue;
        }
        tovenar::UartixSettings line;
        line.portName = argv[i];
        line.baudRate = 115200;
        // Any kind other than "shared" and "port" gets a receive thread of its own.
        line.receiveDriver = kind == "shared" ? tovenar::ReceiveDriver::SharedLoop : tovenar::ReceiveDriver::OwnThread;
        servers.emplace_back(new tovenar::UartixServer);
        tovenar::UartixServer& server = *servers.back();
        server.setPortSettings(line);
        server.setRawMode(raw);
        // The ser2net beside it kicks the old user too: a bench client that
        // reconnects is never turned away by its own earlier connection.
        server.setKickOldClient(true);
        // Port 0 lets the system pick a free port, so the number can be asked for only after
        // start().
        if (!server.setListenAddress("127.0.0.1:0") || !server.start())
        {
            std::printf("failed %s: %s\n", argv[i], server.getLastErrorString().c_str());
            return 1;
        }
        std::printf("%d\n", server.getListenPort());
    }
    std::printf("ready\n");
    // Standard output is a pipe here and therefore buffered; unflushed, the parent would wait for
    // "ready" until its deadline.
    std::fflush(stdout);
    char byte;
    for (;;)
    {
        // End of file comes when stop() closes the write end, or when the parent dies and the
        // system closes it. Bytes that do arrive are ignored, and an interrupted read is tried
        // again.
        const ssize_t n = ::read(0, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            return 0;
    }
}

} // namespace bench
