// `uartix serve` beside ser2net 4.3: the library's UartixServer and a
// ser2net, each a process of its own serving a pseudo-terminal whose
// master is echoed by the bench, both with no character delay, and the
// same clients for both: a plain TCP socket on the raw servers and this
// library's rfc2217:// port on the RFC 2217 ones. Then idle CPU, beside a
// port the library opens for itself; the many served ports follow
// (ServeManyPorts.cpp).
#include "Phases.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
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
#include "NetClient.h"
#include "Pty.h"
#include "Results.h"
#include "ServeSupport.h"
#include "ServedPorts.h"
#include "Support.h"

namespace bench
{

namespace
{

using Server = ServedPorts::Server;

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
            return ::write(socket, &out, 1) == 1 && readOneByte(socket, back, static_cast<int>(seconds * 1000));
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

// Resident kB of @p server serving one line with a client connected.
double oneServedKb(Server server)
{
    Row row;
    if (!openRow(row, server, true))
        return -1.0;
    return row.served.residentKb();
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

    manyServedPorts(opt, oneServedKb);
    printServeTable(opt.quick ? 16 : 256);
}

} // namespace bench
