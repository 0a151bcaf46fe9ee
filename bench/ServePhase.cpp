// `uartix serve` beside ser2net 4.3: the library's UartixServer and a
// ser2net, each a process of its own serving a pseudo-terminal whose
// master is echoed by the bench, both with no character delay, and the
// same clients for both: a plain TCP socket on the raw servers and this
// library's rfc2217:// port on the RFC 2217 ones. Then idle CPU, a port of
// the library's own beside them, and 256 served ports in one process.
#include "Phases.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MasterEcho.h"
#include "MasterProcess.h"
#include "NetClient.h"
#include "Pty.h"
#include "Results.h"
#include "ServedPorts.h"
#include "Support.h"

namespace bench
{

namespace
{

using Server = ServedPorts::Server;

const char* serverImpl(Server server)
{
    switch (server)
    {
    case Server::Uartix:
        return "uartix_serve";
    case Server::UartixShared:
        return "uartix_serve_shared";
    case Server::Ser2Net:
        return "ser2net";
    case Server::OwnPort:
        break;
    }
    return "uartix_own_port";
}

// A blocking TCP socket to 127.0.0.1:@p port, no delay, or -1.
int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const int one = 1;
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// One byte from @p fd within @p seconds.
bool awaitSocketByte(int fd, char& out, double seconds)
{
    pollfd p{fd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, static_cast<int>(seconds * 1000))) < 0 && errno == EINTR)
    {
    }
    return ready > 0 && ::recv(fd, &out, 1, 0) == 1;
}

void drainSocket(int fd)
{
    char block[4096];
    while (::recv(fd, block, sizeof block, MSG_DONTWAIT) > 0)
    {
    }
}

void drainMaster(int master)
{
    char block[4096];
    while (::read(master, block, sizeof block) > 0)
    {
    }
}

// Reads @p total bytes of the pattern from non-blocking or blocking @p fd,
// every byte checked; false once nothing came for 10 s or the sequence broke.
bool readPattern(int fd, std::uint64_t total, std::string& why)
{
    std::vector<char> block(1 << 16);
    SequenceCheck check;
    std::uint64_t got = 0;
    while (got < total)
    {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 10000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
        {
            why = "received " + std::to_string(got) + " of " + std::to_string(total) + " bytes";
            return false;
        }
        const ssize_t n = ::read(fd, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - got)));
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
        {
            why = "the connection ended after " + std::to_string(got) + " bytes";
            return false;
        }
        check.feed(block.data(), static_cast<int>(n));
        got += static_cast<std::uint64_t>(n);
    }
    if (!check.intact())
        why = "sequence broken at byte " + std::to_string(check.firstBad());
    return check.intact();
}

// A client of the library on an rfc2217:// URL, for the client-to-device
// stream: it writes, and reads only to see the line served.
bool openLibraryPort(tovenar::Uartix& port, const std::string& url)
{
    port.init(url, 115200, tovenar::ParityNone, tovenar::DataBits8, tovenar::StopOne, tovenar::FlowNone,
              kLargeRing);
    return port.open();
}

bool libraryTrip(tovenar::Uartix& port, char out, char& back, double seconds)
{
    if (port.writeData(&out, 1) != 1)
        return false;
    const bool arrived = waitUntil([&port] { return port.bytesAvailable() > 0; }, seconds);
    return arrived && port.readData(&back, 1) == 1;
}

// Both servers set the line up when a client connects (ser2net opens the
// device then, and flushes it): until a byte comes back, it is not served.
bool awaitServed(const std::function<bool(char, char&, double)>& trip)
{
    for (int attempt = 0; attempt < 40; ++attempt)
    {
        char back = 0;
        if (trip('\x01', back, 0.5))
        {
            sleepSeconds(0.1); // an echo of an earlier attempt may still be on its way
            return true;
        }
    }
    return false;
}

// One served line: a pty whose master echoes, its server, and a client.
struct Row
{
    Server server = Server::Uartix;
    bool raw = true;
    std::string impl;
    std::string kind; // "raw" or "rfc2217"
    Pty pty;
    MasterEcho echo;
    ServedPorts served;
    std::unique_ptr<NetClient> client; // rfc2217
    int socket = -1;                   // raw
    std::vector<double> us;
    std::vector<double> toClient, toDevice;

    Row() = default;
    Row(const Row&) = delete;
    Row& operator=(const Row&) = delete;
    ~Row() { disconnect(); }

    bool trip(char out, char& back, double seconds)
    {
        if (raw)
            return ::write(socket, &out, 1) == 1 && awaitSocketByte(socket, back, seconds);
        return client->write(out) && client->awaitByte(back, seconds);
    }

    // Connects the client and waits until the line is served (the echo runs).
    bool connect(std::string& why)
    {
        disconnect();
        if (raw)
            socket = connectLoopback(served.port(0));
        else
        {
            client.reset(new NetClient);
            if (!client->open(served.url(0)))
            {
                why = "open(" + served.url(0) + ") failed, error " + std::to_string(client->error());
                return false;
            }
        }
        if (raw && socket < 0)
        {
            why = "cannot connect to 127.0.0.1:" + std::to_string(served.port(0));
            return false;
        }
        if (!awaitServed([this](char out, char& back, double s) { return trip(out, back, s); }))
        {
            why = "nothing came back through " + served.url(0);
            return false;
        }
        if (raw)
            drainSocket(socket);
        else
            client->discard();
        return true;
    }

    void disconnect()
    {
        client.reset();
        if (socket >= 0)
        {
            ::shutdown(socket, SHUT_RDWR); // ends a write another thread waits in
            ::close(socket);
        }
        socket = -1;
    }
};

bool openRow(Row& row, Server server, bool raw)
{
    row.server = server;
    row.raw = raw;
    row.impl = serverImpl(server);
    row.kind = raw ? "raw" : "rfc2217";
    const std::string what = row.impl + " serve " + row.kind;
    if (!row.pty.open() || ::fcntl(row.pty.master(), F_SETFL, O_NONBLOCK) != 0)
    {
        fail(what + ": cannot open a pseudo-terminal");
        return false;
    }
    if (!row.served.start(server, raw, {row.pty.path()}))
    {
        fail(what + ": " + row.served.failure());
        return false;
    }
    if (!row.echo.start(row.pty.master()))
    {
        fail(what + ": cannot start the echo");
        return false;
    }
    std::string why;
    if (!row.connect(why))
    {
        fail(what + ": " + why);
        return false;
    }
    return true;
}

// Device to client: the pattern from the master to the row's client, every
// byte checked, on a connection of its own. MB/s, or negative after a failure.
double toClient(Row& row, std::uint64_t total)
{
    const std::string what = row.impl + " serve " + row.kind + " device to client: ";
    std::string why;
    if (!row.echo.start(row.pty.master()) || !row.connect(why))
    {
        row.echo.stop();
        fail(what + why);
        return -1.0;
    }
    row.echo.stop();
    drainMaster(row.pty.master());
    std::atomic<bool> stop{false}, writeOk{true};
    bool arrived = false;
    const double t0 = wallSeconds();
    if (!row.raw)
        row.client->startSinking(total);
    std::thread writer([&] { writeOk = writePatternBounded(row.pty.master(), total, stop, t0 + 120.0); });
    if (row.raw)
        arrived = readPattern(row.socket, total, why);
    else
        arrived = row.client->sink().waitForTarget(120.0);
    const double wall = wallSeconds() - t0;
    stop.store(true);
    writer.join();
    if (!row.raw)
    {
        NetClient& client = *row.client;
        client.close(); // the check is read once no receive pass runs
        if (!client.sink().check().intact())
            arrived = false, why = "sequence broken at byte " + std::to_string(client.sink().check().firstBad());
        else if (client.sink().bytes() != total)
            arrived = false,
            why = "received " + std::to_string(client.sink().bytes()) + " of " + std::to_string(total) + " bytes";
    }
    row.disconnect();
    if (!writeOk || !arrived)
    {
        fail(what + (writeOk ? why : "writing to the master failed"));
        return -1.0;
    }
    return static_cast<double>(total) / 1e6 / wall;
}

// Client to device: the client writes the pattern, the master reads it.
double toDevice(Row& row, std::uint64_t total)
{
    const std::string what = row.impl + " serve " + row.kind + " client to device: ";
    std::string why;
    tovenar::Uartix port; // the rfc2217 client
    bool connected = false;
    if (!row.echo.start(row.pty.master()))
        why = "cannot start the echo";
    else if (row.raw)
        connected = row.connect(why);
    else if (!openLibraryPort(port, row.served.url(0)))
        why = "open(" + row.served.url(0) + ") failed, error " + std::to_string(port.getLastError());
    else if (!(connected = awaitServed([&port](char out, char& back, double s)
                                       { return libraryTrip(port, out, back, s); })))
        why = "nothing came back through " + row.served.url(0);
    row.echo.stop();
    if (!connected)
    {
        fail(what + why);
        return -1.0;
    }
    drainMaster(row.pty.master());
    char drop[4096];
    while (!row.raw && port.readData(drop, sizeof drop) > 0)
    {
    }
    std::atomic<bool> writeOk{true};
    const double t0 = wallSeconds();
    std::thread writer(
        [&]
        {
            writeOk = writePatternWith(total,
                                       [&](const char* data, std::size_t n)
                                       {
                                           if (row.raw)
                                               return writeAll(row.socket, data, n);
                                           return port.writeData(data, static_cast<int>(n)) == static_cast<int>(n);
                                       });
        });
    const bool arrived = readPattern(row.pty.master(), total, why);
    const double wall = wallSeconds() - t0;
    // A writer held by a server that stopped reading is ended by the close.
    port.close();
    row.disconnect();
    writer.join();
    if (!writeOk || !arrived)
    {
        fail(what + (arrived ? "the client's write failed" : why));
        return -1.0;
    }
    return static_cast<double>(total) / 1e6 / wall;
}

// CPU per wall second of every process in @p procs at once, over @p seconds.
std::vector<double> idleCpu(const std::vector<const ServedPorts*>& procs, double seconds)
{
    sleepSeconds(0.2); // what the last bytes set going settles
    std::vector<double> before;
    for (const ServedPorts* p : procs)
        before.push_back(p->cpuSeconds());
    const double t0 = wallSeconds();
    sleepSeconds(seconds);
    const double wall = wallSeconds() - t0;
    std::vector<double> perSecond;
    for (std::size_t i = 0; i < procs.size(); ++i)
        perSecond.push_back((procs[i]->cpuSeconds() - before[i]) / wall);
    return perSecond;
}

void reportVsSer2Net(const std::string& impl, const std::string& metric)
{
    const Figure* ours = findFigure(impl, metric);
    const Figure* theirs = findFigure("ser2net", metric);
    if (ours != nullptr && theirs != nullptr && theirs->value > 0.0)
        report(impl, metric + "_ratio", ours->value / theirs->value, "x_ser2net");
}

// ---- many served ports ---------------------------------------------------------

struct ManyRun
{
    double mbps = 0.0;
    double cpuPerMb = 0.0; // ms
    double readyMs = 0.0;
    double kbPerPort = 0.0;
    double idleCpu = 0.0; // ms per s
    int threads = 0;
};

// @p count lines on one server process, each with a raw client: served,
// streamed to at once (device to client, every byte checked), then idle.
bool manyServed(Server server, int count, std::uint64_t perLine, double idleSeconds, double baseKb, ManyRun& run)
{
    const std::string what = std::string(serverImpl(server)) + " serve " + std::to_string(count) + " ports: ";
    std::vector<std::unique_ptr<Pty>> ptys;
    std::vector<std::string> paths;
    std::vector<int> masters;
    for (int i = 0; i < count; ++i)
    {
        ptys.emplace_back(new Pty);
        if (!ptys.back()->open() || ::fcntl(ptys.back()->master(), F_SETFL, O_NONBLOCK) != 0)
        {
            fail(what + "cannot open a pseudo-terminal");
            return false;
        }
        paths.push_back(ptys.back()->path());
        masters.push_back(ptys.back()->master());
    }
    ServedPorts served;
    const double t0 = wallSeconds();
    if (!served.start(server, true, paths))
    {
        fail(what + served.failure());
        return false;
    }
    std::vector<int> sockets;
    struct Closer
    {
        std::vector<int>& fds;
        ~Closer()
        {
            for (int fd : fds)
                ::close(fd);
        }
    } closer{sockets};
    for (int i = 0; i < count; ++i)
    {
        sockets.push_back(connectLoopback(served.port(static_cast<std::size_t>(i))));
        if (sockets.back() < 0)
        {
            sockets.pop_back();
            fail(what + "cannot connect to line " + std::to_string(i));
            return false;
        }
    }
    // Served once a byte from each master reaches its client: every line
    // not served yet is sent one at once, and the sockets are then read.
    std::vector<bool> passed(static_cast<std::size_t>(count), false);
    int left = count;
    for (int attempt = 0; attempt < 40 && left > 0; ++attempt)
    {
        std::vector<pollfd> waiting;
        for (int i = 0; i < count; ++i)
            if (!passed[static_cast<std::size_t>(i)])
            {
                const char probe = '\x01';
                if (::write(masters[static_cast<std::size_t>(i)], &probe, 1) != 1)
                {
                    fail(what + "cannot write to line " + std::to_string(i));
                    return false;
                }
                waiting.push_back({sockets[static_cast<std::size_t>(i)], POLLIN, static_cast<short>(0)});
            }
        const double until = wallSeconds() + 0.5;
        while (left > 0 && wallSeconds() < until)
        {
            if (::poll(waiting.data(), waiting.size(), 50) <= 0)
                continue;
            for (pollfd& p : waiting)
                if (p.fd >= 0 && (p.revents & POLLIN) != 0)
                {
                    const std::size_t i = static_cast<std::size_t>(
                        std::find(sockets.begin(), sockets.end(), p.fd) - sockets.begin());
                    passed[i] = true;
                    --left;
                    p.fd = -1;
                }
        }
    }
    if (left > 0)
    {
        fail(what + std::to_string(left) + " lines never passed a byte on");
        return false;
    }
    run.readyMs = (wallSeconds() - t0) * 1e3;
    sleepSeconds(0.1); // an echo of an earlier attempt may still be on its way
    for (int socket : sockets)
        drainSocket(socket);

    // The stream: masters written from one thread, every socket read on one epoll thread.
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; ++i)
    {
        ::fcntl(sockets[static_cast<std::size_t>(i)], F_SETFL, O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = static_cast<std::uint32_t>(i);
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, sockets[static_cast<std::size_t>(i)], &event);
    }
    std::vector<SequenceCheck> checks(static_cast<std::size_t>(count));
    std::vector<std::uint64_t> got(static_cast<std::size_t>(count), 0);
    const std::uint64_t total = perLine * static_cast<std::uint64_t>(count);
    std::uint64_t gotAll = 0;
    const double cpu0 = served.cpuSeconds();
    const double s0 = wallSeconds();
    std::atomic<bool> writeOk{true};
    std::thread writer([&] { writeOk = streamToMasters(masters, perLine, s0 + 120.0); });
    std::vector<char> block(1 << 16);
    epoll_event events[64];
    double last = wallSeconds();
    while (gotAll < total && wallSeconds() - last < 10.0)
    {
        const int n = ::epoll_wait(epoll, events, 64, 1000);
        for (int k = 0; k < n; ++k)
        {
            const std::size_t i = events[k].data.u32;
            const ssize_t r = ::recv(sockets[i], block.data(), block.size(), 0);
            if (r > 0)
            {
                checks[i].feed(block.data(), static_cast<int>(r));
                got[i] += static_cast<std::uint64_t>(r);
                gotAll += static_cast<std::uint64_t>(r);
                last = wallSeconds();
            }
        }
    }
    const double wall = last - s0;
    const double cpu = served.cpuSeconds() - cpu0;
    writer.join();
    ::close(epoll);
    for (int i = 0; i < count; ++i)
        if (!checks[static_cast<std::size_t>(i)].intact() || got[static_cast<std::size_t>(i)] != perLine)
        {
            fail(what + "line " + std::to_string(i) + " received " + std::to_string(got[static_cast<std::size_t>(i)]) +
                 " of " + std::to_string(perLine) + " bytes" +
                 (checks[static_cast<std::size_t>(i)].intact() ? "" : ", the sequence broken"));
            return false;
        }
    if (!writeOk)
    {
        fail(what + "writing to the masters failed");
        return false;
    }
    run.mbps = static_cast<double>(total) / 1e6 / wall;
    run.cpuPerMb = cpu * 1e3 / (static_cast<double>(total) / 1e6);
    run.kbPerPort = (served.residentKb() - baseKb) / (count > 1 ? count - 1 : 1);
    run.threads = served.threadCount();
    run.idleCpu = idleCpu({&served}, idleSeconds)[0] * 1e3;
    return true;
}

// Resident kB of @p server serving one line with a client connected.
double oneServedKb(Server server)
{
    Row row;
    if (!openRow(row, server, true))
        return -1.0;
    return row.served.residentKb();
}

void manyServedPorts(const Options& opt)
{
    const int count = opt.quick ? 16 : 256;
    const std::uint64_t perLine = opt.quick ? 16u << 10 : 256u << 10;
    const int rounds = opt.quick ? 1 : 3;
    const std::vector<Server> servers = {Server::UartixShared, Server::Uartix, Server::Ser2Net};
    std::vector<std::vector<ManyRun>> runs(servers.size());
    std::vector<double> baseKb;
    for (Server server : servers)
    {
        baseKb.push_back(oneServedKb(server));
        if (baseKb.back() < 0.0)
            return;
    }
    for (int round = 0; round < rounds; ++round)
        for (std::size_t k = 0; k < servers.size(); ++k)
        {
            const std::size_t v = (k + static_cast<std::size_t>(round)) % servers.size();
            ManyRun run;
            if (!manyServed(servers[v], count, perLine, opt.manyPortsIdleSeconds, baseKb[v], run))
                return;
            runs[v].push_back(run);
        }
    const std::string prefix = "serve" + std::to_string(count) + "_";
    for (std::size_t v = 0; v < servers.size(); ++v)
    {
        const std::string impl = serverImpl(servers[v]);
        report(impl, prefix + "throughput", medianOf(runs[v], &ManyRun::mbps), "MB/s");
        report(impl, prefix + "cpu_per_mb", medianOf(runs[v], &ManyRun::cpuPerMb), "ms");
        report(impl, prefix + "ready", medianOf(runs[v], &ManyRun::readyMs), "ms");
        report(impl, prefix + "memory_per_port", medianOf(runs[v], &ManyRun::kbPerPort), "kB");
        report(impl, prefix + "idle_cpu", medianOf(runs[v], &ManyRun::idleCpu), "ms/s");
        report(impl, prefix + "threads", runs[v].back().threads, "threads");
    }
    for (std::size_t v = 0; v < servers.size(); ++v)
        if (servers[v] != Server::Ser2Net)
            for (const char* m : {"throughput", "cpu_per_mb", "ready", "memory_per_port", "idle_cpu"})
                reportVsSer2Net(serverImpl(servers[v]), prefix + m);
}

void printServeTable(int count)
{
    std::printf("\n%-22s %9s %9s %9s %9s %9s %9s %9s %9s\n", "serve (one port)", "raw p50", "raw p99", "rfc p50",
                "rfc p99", "raw >cl", "raw >dev", "rfc >cl", "rfc >dev");
    auto cell = [](const char* impl, const std::string& metric)
    {
        static char text[16][32];
        static int next = 0;
        char* out = text[next++ % 16];
        const Figure* f = findFigure(impl, metric);
        std::snprintf(out, 32, f != nullptr ? "%.4g" : "-", f != nullptr ? f->value : 0.0);
        return out;
    };
    for (const char* impl : {"uartix_serve", "ser2net"})
        std::printf("%-22s %9s %9s %9s %9s %9s %9s %9s %9s\n", impl, cell(impl, "serve_raw_rtt_p50"),
                    cell(impl, "serve_raw_rtt_p99"), cell(impl, "serve_rfc2217_rtt_p50"),
                    cell(impl, "serve_rfc2217_rtt_p99"), cell(impl, "serve_raw_to_client"),
                    cell(impl, "serve_raw_to_device"), cell(impl, "serve_rfc2217_to_client"),
                    cell(impl, "serve_rfc2217_to_device"));
    std::printf("%-22s %9s %9s %9s\n", "idle (one port)", "raw ms/s", "rfc ms/s", "rss kB");
    for (const char* impl : {"uartix_serve", "ser2net", "uartix_own_port"})
        std::printf("%-22s %9s %9s %9s\n", impl, cell(impl, "serve_raw_idle_cpu"), cell(impl, "serve_rfc2217_idle_cpu"),
                    cell(impl, "serve_rss"));
    const std::string p = "serve" + std::to_string(count) + "_";
    std::printf("%-22s %9s %9s %9s %9s %9s %9s\n", ("serve " + std::to_string(count) + " ports").c_str(), "MB/s",
                "ms/MB", "ready ms", "kB/port", "idle ms/s", "threads");
    for (const char* impl : {"uartix_serve_shared", "uartix_serve", "ser2net"})
        if (findFigure(impl, p + "throughput") != nullptr)
            std::printf("%-22s %9s %9s %9s %9s %9s %9s\n", impl, cell(impl, p + "throughput"), cell(impl, p + "cpu_per_mb"),
                        cell(impl, p + "ready"), cell(impl, p + "memory_per_port"), cell(impl, p + "idle_cpu"),
                        cell(impl, p + "threads"));
}

} // namespace

// 10. Serve: our server beside ser2net on the same kind of line.
void servePhase(const Options& opt)
{
    if (!onPath("ser2net"))
    {
        std::printf("# note: serve phase skipped, ser2net is not installed (scripts/deps.sh)\n");
        return;
    }
    const std::uint64_t total = opt.quick ? 256u << 10 : 8u << 20;
    const int rounds = opt.quick ? 1 : 3;
    Row rows[4];
    const Server servers[4] = {Server::Uartix, Server::Ser2Net, Server::Uartix, Server::Ser2Net};
    for (int r = 0; r < 4; ++r)
        if (!openRow(rows[r], servers[r], r < 2))
            return;

    // Trip after trip in rotating order, so a noisy moment falls on all alike.
    for (int i = 0; i < opt.warmup + opt.roundTrips; ++i)
        for (int k = 0; k < 4; ++k)
        {
            Row& row = rows[(i + k) % 4];
            const char out = patternByte(static_cast<std::uint64_t>(i));
            char back = 0;
            const double t0 = wallSeconds();
            if (!row.trip(out, back, 2.0) || back != out)
                return fail(row.impl + " serve " + row.kind + ": no echo, or a wrong one, within 2 s at trip " +
                            std::to_string(i));
            if (i >= opt.warmup)
                row.us.push_back((wallSeconds() - t0) * 1e6);
        }
    for (Row& row : rows)
        reportSpread(row.impl, "serve_" + row.kind + "_rtt", row.us, "us");

    // Idle, each client connected, beside a port the library opens for itself.
    {
        Pty own;
        ServedPorts ownPort;
        if (!own.open())
            return fail("uartix_own_port serve: cannot open a pseudo-terminal");
        if (!ownPort.start(Server::OwnPort, true, {own.path()}))
            return fail("uartix_own_port serve: " + ownPort.failure());
        const std::vector<double> cpu =
            idleCpu({&rows[0].served, &rows[1].served, &rows[2].served, &rows[3].served, &ownPort}, opt.idleSeconds);
        for (int r = 0; r < 4; ++r)
        {
            report(rows[r].impl, "serve_" + rows[r].kind + "_idle_cpu", cpu[static_cast<std::size_t>(r)] * 1e3, "ms/s");
            if (rows[r].raw)
                report(rows[r].impl, "serve_rss", rows[r].served.residentKb(), "kB");
        }
        report("uartix_own_port", "serve_raw_idle_cpu", cpu[4] * 1e3, "ms/s");
        report("uartix_own_port", "serve_rss", ownPort.residentKb(), "kB");
    }
    for (Row& row : rows)
        if (row.echo.failed())
            return fail(row.impl + " serve " + row.kind + ": the echo could not write");

    // Each way, the rows in turn with the order turned each round.
    for (Row& row : rows)
    {
        row.echo.stop();
        row.disconnect();
    }
    for (int round = 0; round < rounds; ++round)
        for (int k = 0; k < 4; ++k)
        {
            Row& row = rows[(k + round) % 4];
            const double out = toClient(row, total);
            const double in = out < 0.0 ? -1.0 : toDevice(row, total);
            if (in < 0.0)
                return;
            row.toClient.push_back(out);
            row.toDevice.push_back(in);
        }
    for (Row& row : rows)
    {
        report(row.impl, "serve_" + row.kind + "_to_client", median(row.toClient), "MB/s");
        report(row.impl, "serve_" + row.kind + "_to_device", median(row.toDevice), "MB/s");
    }
    for (const char* kind : {"raw", "rfc2217"})
        for (const char* m : {"_rtt_p50", "_rtt_p99", "_to_client", "_to_device", "_idle_cpu"})
            reportVsSer2Net("uartix_serve", std::string("serve_") + kind + m);

    manyServedPorts(opt);
    printServeTable(opt.quick ? 16 : 256);
}

} // namespace bench
