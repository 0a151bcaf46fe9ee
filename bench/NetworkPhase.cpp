// Network ports behind ser2net: rfc2217:// and socket:// ports, each behind
// a ser2net of its own, beside the same pty opened directly and beside
// pyserial's rfc2217:// client.
#include "Phases.h"

#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "NetLine.h"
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
        line.server = std::make_unique<testsupport::Ser2NetServer>(line.pty.path(), serverKind == 1,
                                                                    "115200n81", "uartixbench");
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
    // Trip after trip in rotating order, so a noisy moment falls on all alike.
    for (int i = 0; i < opt.warmup + opt.roundTrips; ++i)
        for (int k = 0; k < 3; ++k)
        {
            NetLine& line = lines[(i + k) % 3];
            const char out = patternByte(static_cast<std::uint64_t>(i));
            char back = 0;
            const double t0 = wallSeconds();
            if (!line.client.write(out) || !line.client.awaitByte(back, 2.0) || back != out)
                return fail(line.impl + " network: no echo, or a wrong one, within 2 s at trip " +
                            std::to_string(i));
            if (i >= opt.warmup)
                line.us.push_back((wallSeconds() - t0) * 1e6);
        }
    for (NetLine& line : lines)
    {
        if (line.echo.failed())
            return fail(line.impl + " network: the echo could not write");
        reportSpread(line.impl, "net_rtt", line.us, "us");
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
