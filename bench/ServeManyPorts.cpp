// Many served ports in one process, beside one ser2net serving as many:
// every line streamed to at once through a raw client, then left idle.
#include "ServeSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MasterProcess.h"
#include "Pty.h"
#include "Results.h"
#include "Support.h"

namespace bench
{

namespace
{

using Server = ServedPorts::Server;

// What one round measured for one server. manyServed() fills it only after every line has passed
// its checks.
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
        // Held by pointer because a Pty can be neither copied nor moved, which a growing vector
        // would need. Declared before the server, the pairs are also destroyed after it.
        ptys.emplace_back(new Pty);
        // Non-blocking, because one thread writes to all the masters and a full line must not hold
        // up the others.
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
    // Closes the clients on every way out of the function. Declared after the sockets and the
    // server, it runs before either is destroyed.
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
            // The negative result is taken out again, so that Closer sees only open descriptors.
            sockets.pop_back();
            fail(what + "cannot connect to line " + std::to_string(i));
            return false;
        }
    }
    // Served once a byte from each master reaches its client: every line
    // not served yet is sent one at once, and the sockets are then read.
    std::vector<bool> passed(static_cast<std::size_t>(count), false);
    int left = count;
    // Up to 40 attempts of half a second each, so about 20 s for all lines together. A slow line
    // gets a new probe in each attempt and may later deliver several.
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
                    // The poll entries cover only the lines still waiting, so their positions
                    // differ from the line numbers; the descriptor leads back to the line.
                    const std::size_t i = static_cast<std::size_t>(
                        std::find(sockets.begin(), sockets.end(), p.fd) - sockets.begin());
                    passed[i] = true;
                    --left;
                    // poll() skips a negative descriptor. The probe stays unread in the socket, so
                    // without this the line would be ready again at once and be taken off the
                    // count twice.
                    p.fd = -1;
                }
        }
    }
    if (left > 0)
    {
        fail(what + std::to_string(left) + " lines never passed a byte on");
        return false;
    }
    // Covers starting the server, connecting every client and the first byte through the slowest
    // line.
    run.readyMs = (wallSeconds() - t0) * 1e3;
    sleepSeconds(0.1); // an echo of an earlier attempt may still be on its way
    // The probes must be gone before the stream starts: a leftover 0x01 would be taken for byte 0
    // of the pattern, which is 7, and put the whole check out of step.
    for (int socket : sockets)
        drainSocket(socket);

    // The stream: masters written from one thread, every socket read on one epoll thread.
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; ++i)
    {
        ::fcntl(sockets[static_cast<std::size_t>(i)], F_SETFL, O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        // The event carries the line's index, which finds its socket, check and byte count without
        // a search.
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
    // Writing needs its own thread: with nobody reading the sockets meanwhile, the buffers on the
    // way would fill and the stream would stall.
    std::thread writer([&] { writeOk = streamToMasters(masters, perLine, s0 + 120.0); });
    std::vector<char> block(1 << 16);
    epoll_event events[64];
    double last = wallSeconds();
    // Ends when all bytes are in, or after 10 s without a single one. The limit counts from the
    // last arrival, so a slow but moving stream is not cut off.
    while (gotAll < total && wallSeconds() - last < 10.0)
    {
        const int n = ::epoll_wait(epoll, events, 64, 1000);
        for (int k = 0; k < n; ++k)
        {
            const std::size_t i = events[k].data.u32;
            // One read per event, of at most 64 KiB. The registration is level-triggered, so
            // whatever is left is announced again and one busy line cannot keep the others
            // waiting.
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
    // Timed to the last byte received, so that the wait for the writer below does not count.
    const double wall = last - s0;
    const double cpu = served.cpuSeconds() - cpu0;
    // Joined before any return, as the thread uses locals of this function and a joinable
    // std::thread must not be destroyed. writeOk is final only from here on.
    writer.join();
    ::close(epoll);
    // Checked line by line, since the total alone could hide a surplus on one line that makes up
    // for a shortfall on another.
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
    // Seconds become milliseconds, and a megabyte is 1e6 bytes: 0.5 s of CPU over 256 lines of 256
    // KiB, 67.1 MB, gives about 7.5 ms per MB.
    run.cpuPerMb = cpu * 1e3 / (static_cast<double>(total) / 1e6);
    // The base is taken off as the share of the first port, so the growth at 256 lines is divided
    // by 255. A single line divides by 1 instead of 0.
    run.kbPerPort = (served.residentKb() - baseKb) / (count > 1 ? count - 1 : 1);
    run.threads = served.threadCount();
    // Measured last, with the lines still open and the clients still connected but nothing being
    // sent.
    run.idleCpu = idleCpu({&served}, idleSeconds)[0] * 1e3;
    return true;
}

} // namespace

// Takes a memory base for each server, runs the rounds, then reports medians. Reporting waits for
// the last round, so a failure in any of them leaves the phase without figures.
void manyServedPorts(const Options& opt, const std::function<double(ServedPorts::Server)>& oneServedKb)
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
        // A negative base means there is no measurement to subtract, and the phase ends here.
        if (baseKb.back() < 0.0)
            return;
    }
    for (int round = 0; round < rounds; ++round)
        for (std::size_t k = 0; k < servers.size(); ++k)
        {
            // Each round starts one server further on: 0 1 2, then 1 2 0, then 2 0 1. Over three
            // rounds each server runs once in each place, so drift of the machine does not favour
            // one.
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
        // The thread count is that of the last round, not a median, and is left out of the
        // comparison below.
        report(impl, prefix + "threads", runs[v].back().threads, "threads");
    }
    for (std::size_t v = 0; v < servers.size(); ++v)
        if (servers[v] != Server::Ser2Net)
            for (const char* m : {"throughput", "cpu_per_mb", "ready", "memory_per_port", "idle_cpu"})
                reportVsSer2Net(serverImpl(servers[v]), prefix + m);
}

} // namespace bench
