// Network ports behind ser2net: rfc2217:// and socket:// ports, each behind
// a ser2net of its own (its character delay off), beside the same pty
// opened directly and beside pyserial's rfc2217:// client; and a socket://
// port straight to a TCP echo beside a plain blocking socket to another.
#include "Phases.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "NetLine.h"
#include "Options.h"
#include "Uartix/SerialPort.h"
#include "Results.h"
#include "Support.h"

namespace bench
{

namespace
{

// ser2net sets the line up, and flushes it, when a client connects: bytes
// sent before that are not echoed. Until one comes back, the line is not served.
bool lineServed(NetClient& client)
{
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        char back = 0;
        if (!client.write('\x01'))
            return false;
        if (client.awaitByte(back, 0.5))
        {
            sleepSeconds(0.1); // an echo of an earlier attempt may still be on its way
            client.discard();
            return true;
        }
    }
    return false;
}

bool openNetLine(NetLine& line, const std::string& impl, int serverKind)
{
    line.impl = impl;
    if (!line.pty.open() || ::fcntl(line.pty.master(), F_SETFL, O_NONBLOCK) != 0)
    {
        fail(impl + " network: cannot open a pseudo-terminal");
        return false;
    }
    line.name = line.pty.path();
    if (serverKind != 0)
    {
        // Without its character delay: with it, every client measures the
        // few milliseconds ser2net holds the device's bytes.
        line.server = std::make_unique<testsupport::Ser2NetServer>(line.pty.path(), serverKind == 1,
                                                                    "115200n81", "uartixbench", false);
        if (!line.server->ok())
        {
            fail(impl + " network: " + line.server->failure());
            return false;
        }
        line.name = line.server->url();
    }
    if (!line.echo.start(line.pty.master()))
    {
        fail(impl + " network: cannot start the echo");
        return false;
    }
    if (!line.client.open(line.name))
    {
        fail(impl + " network: open(" + line.name + ") failed, error " +
             std::to_string(line.client.error()));
        return false;
    }
    if (!lineServed(line.client))
    {
        fail(impl + " network: nothing came back through " + line.name);
        return false;
    }
    return true;
}

// The pattern from the master to the port, every byte checked; MB/s or a
// negative value after a failure.
double netThroughput(NetLine& line, std::uint64_t total)
{
    line.echo.stop();
    Handler& h = line.client.sink();
    line.client.startSinking(total);
    std::atomic<bool> stop{false}, writeOk{true};
    const double t0 = wallSeconds();
    std::thread writer([&] { writeOk = writePatternBounded(line.pty.master(), total, stop, t0 + 120.0); });
    const bool arrived = h.waitForTarget(120.0);
    const double wall = wallSeconds() - t0;
    stop.store(true);
    writer.join();
    line.client.close(); // the sequence check is read once no pass runs any more
    if (!writeOk)
    {
        fail(line.impl + " network throughput: writing to the master failed");
        return -1.0;
    }
    const bool intact = h.check().intact() && h.bytes() == total;
    if (!arrived || !intact)
    {
        fail(line.impl + " network throughput: " +
             (h.check().intact() ? "received " + std::to_string(h.bytes()) + " of " +
                                       std::to_string(total) + " bytes"
                                 : "sequence broken at byte " + std::to_string(h.check().firstBad())));
        return -1.0;
    }
    return static_cast<double>(total) / 1e6 / wall;
}

// A TCP echo on 127.0.0.1 for one client: the far end of a socket:// port
// without ser2net, and of a plain blocking socket, the anchor of a round trip.
class TcpEcho
{
public:
    TcpEcho()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_port = testsupport::bindLoopback(m_listener);
        if (m_port > 0 && ::listen(m_listener, 1) != 0)
            m_port = -1;
    }
    ~TcpEcho()
    {
        m_echo.stop();
        for (int fd : {m_connection, m_listener})
            if (fd >= 0)
                ::close(fd);
    }
    TcpEcho(const TcpEcho&) = delete;
    TcpEcho& operator=(const TcpEcho&) = delete;

    int port() const { return m_port; }

    // Takes the client that connected (it already has, its handshake done
    // by the kernel) and echoes what it sends.
    bool serve()
    {
        m_connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        const int one = 1;
        return m_connection >= 0 &&
               ::setsockopt(m_connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 &&
               m_echo.start(m_connection);
    }

    bool failed() const { return m_echo.failed(); }

private:
    int m_listener = -1;
    int m_connection = -1;
    int m_port = -1;
    MasterEcho m_echo;
};

// A plain blocking TCP socket to 127.0.0.1:@p port (no delay), or -1; a
// read gives up after 2 s.
int connectPlain(int port)
{
    const int fd = connectLoopback(port);
    const timeval twoSeconds{2, 0};
    if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &twoSeconds, sizeof twoSeconds) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One client of the round trips: how it sends a byte and waits for it back.
struct Tripper
{
    std::string impl;
    std::function<bool(char, char&)> trip;
    std::vector<double> us;
};

} // namespace

// 7. Network: one-byte round trips and a checked stream through
// rfc2217:// and socket:// ports, each behind its own ser2net, beside the
// same pty reached directly; then pyserial's rfc2217:// client.
void networkPhase(const Options& opt)
{
    if (!onPath("ser2net"))
    {
        std::printf("# note: network phase skipped, ser2net is not installed (scripts/deps.sh)\n");
        return;
    }
    const std::uint64_t total = opt.quick ? 256u << 10 : 8u << 20;
    const char* impls[3] = {"uartix", "uartix_rfc2217", "uartix_socket"};
    NetLine lines[3];
    for (int v = 0; v < 3; ++v)
        if (!openNetLine(lines[v], impls[v], v))
            return;
    // socket:// straight to a TCP echo, and a plain blocking socket to another;
    // and a socket:// port whose reads wait on the wire themselves
    // (SynchronousOperate): the same one thread and one wake-up a trip as
    // the plain socket, where the default hands each byte from the
    // receive thread to the caller.
    TcpEcho portEcho, plainEcho, syncEcho;
    NetClient direct;
    tovenar::Uartix synchronous;
    if (portEcho.port() <= 0 || plainEcho.port() <= 0 || syncEcho.port() <= 0)
        return fail("network: no TCP echo on 127.0.0.1");
    if (!direct.open("socket://127.0.0.1:" + std::to_string(portEcho.port())) || !portEcho.serve())
        return fail("uartix_socket_echo network: open() failed, error " + std::to_string(direct.error()));
    synchronous.init("socket://127.0.0.1:" + std::to_string(syncEcho.port()), 115200, tovenar::ParityNone,
                     tovenar::DataBits8, tovenar::StopOne, tovenar::FlowNone, kSmallRing);
    synchronous.setOperateMode(tovenar::SynchronousOperate);
    if (!synchronous.open() || !syncEcho.serve())
        return fail("uartix_socket_sync network: open() failed, error " +
                    std::to_string(synchronous.getLastError()));
    const int plain = connectPlain(plainEcho.port());
    if (plain < 0 || !plainEcho.serve())
    {
        if (plain >= 0)
            ::close(plain);
        return fail("tcp_socket network: cannot connect to the echo");
    }
    std::vector<Tripper> trippers;
    for (NetLine& line : lines)
        trippers.push_back({line.impl, [&line](char out, char& back)
                            { return line.client.write(out) && line.client.awaitByte(back, 2.0); }, {}});
    trippers.push_back({"uartix_socket_echo", [&direct](char out, char& back)
                        { return direct.write(out) && direct.awaitByte(back, 2.0); }, {}});
    trippers.push_back({"uartix_socket_sync", [&synchronous](char out, char& back)
                        { return synchronous.writeData(&out, 1) == 1 &&
                                 synchronous.readDataWithTimeout(&back, 1, 2000) == 1; }, {}});
    trippers.push_back({"tcp_socket", [plain](char out, char& back)
                        { return ::write(plain, &out, 1) == 1 && ::read(plain, &back, 1) == 1; }, {}});
    // Trip after trip in rotating order, so a noisy moment falls on all alike.
    const std::size_t count = trippers.size();
    for (int i = 0; i < opt.warmup + opt.roundTrips; ++i)
        for (std::size_t k = 0; k < count; ++k)
        {
            Tripper& t = trippers[(static_cast<std::size_t>(i) + k) % count];
            const char out = patternByte(static_cast<std::uint64_t>(i));
            char back = 0;
            const double t0 = wallSeconds();
            if (!t.trip(out, back) || back != out)
            {
                ::close(plain);
                return fail(t.impl + " network: no echo, or a wrong one, within 2 s at trip " +
                            std::to_string(i));
            }
            if (i >= opt.warmup)
                t.us.push_back((wallSeconds() - t0) * 1e6);
        }
    direct.close();
    synchronous.close();
    ::close(plain);
    for (NetLine& line : lines)
        if (line.echo.failed())
            return fail(line.impl + " network: the echo could not write");
    if (portEcho.failed() || plainEcho.failed() || syncEcho.failed())
        return fail("network: a TCP echo could not write");
    for (Tripper& t : trippers)
        reportSpread(t.impl, "net_rtt", t.us, "us");
    for (const char* q : {"p50", "p99"})
        for (const char* impl : {"uartix_socket_echo", "uartix_socket_sync"})
        {
            const Figure* ours = findFigure(impl, std::string("net_rtt_") + q);
            const Figure* plainRtt = findFigure("tcp_socket", std::string("net_rtt_") + q);
            if (ours != nullptr && plainRtt != nullptr && plainRtt->value > 0.0)
                report(impl, std::string("net_rtt_") + q + "_ratio", ours->value / plainRtt->value,
                       "x_tcp_socket");
        }
    for (NetLine& line : lines)
    {
        const double mbps = netThroughput(line, total);
        if (mbps < 0.0)
            return;
        report(line.impl, "net_throughput", mbps, "MB/s");
    }

    const std::string python = pythonWithPyserial();
    if (python.empty())
    {
        std::printf("# note: pyserial_rfc2217 skipped, no python3 with pyserial "
                    "(apt-get install python3-serial)\n");
        return;
    }
    NetLine& rfc2217 = lines[1];
    if (!rfc2217.echo.start(rfc2217.pty.master()))
        return fail("pyserial_rfc2217 network: cannot start the echo");
    pyserialRow(rfc2217, python, opt, total);
}

} // namespace bench
