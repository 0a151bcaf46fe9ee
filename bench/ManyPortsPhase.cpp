// Many ports at once: the library (a thread per port, and on its shared
// receive loop), a raw thread per port, one raw epoll thread for all, and
// the anchor: raw epoll threads, one per core the process may run on, each
// with its own level-triggered set and one 64 KiB buffer. Each streams to
// its own N lines in the same rounds; where the process cannot hold every
// variant's descriptors, the variants take turns within a round and their
// writers run in a child process.
#include "Phases.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EpollLoop.h"
#include "EpollReceiver.h"
#include "MasterProcess.h"
#include "Results.h"
#include "Support.h"

namespace bench
{

namespace
{

struct ManyPortsRun
{
    double mbPerSecond;
    double cpuPerMb;
    double echoP99;
    double closeMs; // closing every streaming line, one after another
};

// What opening a variant's lines cost, each variant alone and idle.
struct ManyPortsOpen
{
    double openMs = 0.0;    // starting every receiver, one after another
    double kbPerPort = 0.0; // resident memory that came with them, less the application's buffer
    double heapKbPerPort = 0.0; // the heap's count of it, less the application's and the read buffer's bytes
};

// The process's resident memory in kB, after the allocator gave back what
// it held free: what opening lines then adds is theirs, not reused pages.
double residentKb()
{
    ::malloc_trim(0);
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r"))
    {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

// The bytes the allocator has handed out and not taken back, in kB: unlike
// the resident pages, blind to which pages the allocator's own headers
// touch (the first page of each read buffer, untouched otherwise).
double heapKb()
{
    return static_cast<double>(::mallinfo2().uordblks) / 1024.0;
}

// One variant's part of a round: its streaming lines, its echo line and
// what its threads did.
struct ManyPortsSide
{
    Impl impl;
    std::vector<Line> lines;
    std::unique_ptr<Line> echo;
    std::unique_ptr<EpollLoop> epollLoop; // raw_epoll and raw_epoll_core; outlives its lines
    std::unique_ptr<MasterProcess> masters; // the masters kept apart, or none
    std::vector<std::vector<int>> slices; // masters, one slice per writer
    std::atomic<int> writersOk{0};
    std::vector<double> writerCpu;
    std::vector<double> us;
    std::atomic<bool> echoOk{true};
    double wall = 0.0;

    ~ManyPortsSide()
    {
        echo.reset();
        lines.clear(); // leave the loop before it goes
    }
};

// Opens @p side's @p ports lines, their masters in slices for at most four
// writers, each set to stream @p perLine bytes. With @p apart, the masters
// go to a child process, and the pair's own slave is closed once the
// receiver has its own descriptor. The pseudo-terminals open first, then
// the receivers one after another, which @p opened times and weighs.
bool openManyPorts(ManyPortsSide& side, int ports, const std::string& who, bool apart,
                   std::uint64_t perLine, ManyPortsOpen* opened = nullptr)
{
    if (side.impl == Impl::RawEpoll || side.impl == Impl::RawEpollCore)
        g_epollLoop = (side.epollLoop = std::make_unique<EpollLoop>(
                           side.impl == Impl::RawEpoll ? 1u : EpollLoop::coresToRunOn()))
                          .get();
    std::vector<Line>(static_cast<std::size_t>(ports)).swap(side.lines);
    side.slices.assign(static_cast<std::size_t>(std::min(ports, 4)), {});
    side.writerCpu.assign(side.slices.size(), 0.0);
    bool ok = true;
    for (std::size_t i = 0; ok && i < side.lines.size(); ++i)
    {
        Line& line = side.lines[i];
        ok = line.pty.open() && ::fcntl(line.pty.master(), F_SETFL, O_NONBLOCK) == 0;
        side.slices[i % side.slices.size()].push_back(line.pty.master());
    }
    if (ok && apart)
    {
        side.masters = std::make_unique<MasterProcess>();
        ok = side.masters->start(side.lines, side.slices, perLine);
    }
    const double kbBefore = opened != nullptr ? residentKb() : 0.0;
    const double heapBefore = opened != nullptr ? heapKb() : 0.0;
    // The receivers are made first, the application's buffer with them:
    // what the opening takes is the ports' open (or the raw open and
    // registration) alone; what they weigh counts both.
    for (std::size_t i = 0; ok && i < side.lines.size(); ++i)
        side.lines[i].receiver = makeReceiver(side.impl, Behaviour::Sink, kSmallRing);
    const double openStart = wallSeconds();
    for (std::size_t i = 0; ok && i < side.lines.size(); ++i)
    {
        ok = side.lines[i].receiver->start(side.lines[i].pty, 0, kSmallRing);
        if (apart)
            side.lines[i].pty.closeSlave(); // at once: 4,096 lines fit only so
    }
    if (ok && opened != nullptr)
    {
        opened->openMs = (wallSeconds() - openStart) * 1e3;
        // The application's buffer of each line is not the receiver's.
        const double application = static_cast<double>(side.lines[0].receiver->handler().bufferBytes()) / 1024.0;
        opened->kbPerPort = (residentKb() - kbBefore) / ports - application;
        const double readBuffer = static_cast<double>(side.lines[0].receiver->readBufferBytes()) / 1024.0;
        opened->heapKbPerPort = (heapKb() - heapBefore) / ports - application - readBuffer;
    }
    side.echo = std::make_unique<Line>();
    ok = ok && openLine(*side.echo, side.impl, Behaviour::Echo, 0, kSmallRing);
    g_epollLoop = nullptr;
    if (!ok)
        fail(who + ": cannot open a line");
    for (Line& line : side.lines)
        if (line.receiver)
            line.receiver->handler().expect(perLine);
    return ok;
}

// The CPU time that the threads receiving @p lines spent since each first
// ran a notification (the earliest of its lines), every thread counted
// once: the receiving side alone, never the writers.
double receiveCpu(const std::vector<Line>& lines)
{
    std::vector<std::pair<clockid_t, double>> seen;
    for (const Line& line : lines)
    {
        clockid_t clock{};
        double atStart = 0.0;
        if (!line.receiver->handler().receiveThread(clock, atStart))
            continue;
        const auto it = std::find_if(seen.begin(), seen.end(),
                                     [clock](const std::pair<clockid_t, double>& s) { return s.first == clock; });
        if (it == seen.end())
            seen.emplace_back(clock, atStart);
        else
            it->second = std::min(it->second, atStart);
    }
    double cpu = 0.0;
    for (const auto& s : seen)
        cpu += clockSeconds(s.first) - s.second;
    return cpu;
}

// Idle: @p ports lines of @p impl open, nothing arriving; process CPU per
// wall second, so the cost of exactly those ports; and what opening them
// took, in time and memory.
bool manyPortsIdle(Impl impl, int ports, bool apart, const Options& opt, double& idleCpu,
                   ManyPortsOpen& opened)
{
    ManyPortsSide side;
    side.impl = impl;
    if (!openManyPorts(side, ports, std::string(implName(impl)) + " manyports_" + std::to_string(ports),
                       apart, 0, &opened))
        return false;
    side.echo.reset(); // not part of the figure
    idleCpu = idleCpuPerSecond(opt.manyPortsIdleSeconds);
    return true;
}

constexpr int kSides = 5;
constexpr int kInTurnFrom = 1024;
const Impl kImpls[kSides] = {Impl::Uartix, Impl::Raw, Impl::RawEpoll, Impl::UartixPool,
                             Impl::RawEpollCore};
constexpr int kUartix = 0;
constexpr int kRaw = 1;
constexpr int kAnchor = 4; // every variant is set against it

// One round of the variants in @p which, streaming at the same time, each
// on its own @p ports lines from its own pool of at most four writer
// threads, so that a noisy moment of the machine falls on all alike.
// Meanwhile one more line of each echoes single bytes, so its round trips
// always run beside @p ports streams, for one port as well. A variant's
// CPU per MB counts the threads that received, never its writers (whose
// work is the same for all). With @p apart, the writers are in a child
// process per variant.
bool manyPortsRound(int ports, const Options& opt, const std::vector<int>& which, bool apart,
                    ManyPortsRun (&out)[kSides])
{
    ManyPortsSide sides[kSides];
    // 64 MiB in all (16 MiB for one port) for each; a tenth of that in a quick run.
    const std::uint64_t total = (ports == 1 ? 16ull << 20 : 64ull << 20) / (opt.quick ? 10 : 1);
    const std::uint64_t perLine = total / static_cast<std::uint64_t>(ports);
    for (const int v : which)
    {
        ManyPortsSide& side = sides[v];
        side.impl = kImpls[v];
        if (!openManyPorts(side, ports, std::string(implName(kImpls[v])) + " manyports_" +
                                            std::to_string(ports),
                           apart, perLine))
            return false;
    }
    sleepSeconds(0.05);

    std::atomic<bool> streamed{false};
    const double t0 = wallSeconds();
    std::vector<std::thread> threads;
    for (const int v : which)
    {
        ManyPortsSide& side = sides[v];
        if (apart && !side.masters->go())
            return false;
        for (std::size_t w = 0; !apart && w < side.slices.size(); ++w)
            threads.emplace_back(
                [&side, w, perLine, t0]
                {
                    side.writersOk += streamToMasters(side.slices[w], perLine, t0 + 120.0) ? 1 : 0;
                    side.writerCpu[w] = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
                });
        threads.emplace_back(
            [&side, &streamed]
            {
                for (std::uint64_t i = 0; !streamed.load(); ++i)
                {
                    double t = 0.0;
                    if (!roundTrip(*side.echo, patternByte(i), t))
                    {
                        side.echoOk = false;
                        return;
                    }
                    if (!streamed.load())
                        side.us.push_back(t);
                    sleepSeconds(0.001); // a probe, not a load of its own
                }
            });
    }
    // Each side's time ends when its last line has everything.
    bool arrived = true;
    std::vector<int> waiting = which;
    while (arrived && !waiting.empty())
    {
        for (auto it = waiting.begin(); it != waiting.end();)
        {
            bool all = true;
            for (Line& line : sides[*it].lines)
                all = all && line.receiver->handler().bytes() >= perLine;
            if (!all)
            {
                ++it;
                continue;
            }
            sides[*it].wall = wallSeconds() - t0;
            it = waiting.erase(it);
        }
        arrived = wallSeconds() < t0 + 120.0;
        sleepSeconds(0.0005);
    }
    double rxCpu[kSides];
    for (const int v : which)
        rxCpu[v] = receiveCpu(sides[v].lines);
    streamed = true;
    for (std::thread& t : threads)
        t.join();

    bool ok = true;
    for (const int v : which)
    {
        ManyPortsSide& side = sides[v];
        const std::string who = std::string(implName(kImpls[v])) + " manyports_" + std::to_string(ports);
        side.echo->receiver->stop();
        const double closeStart = wallSeconds();
        for (Line& line : side.lines)
            line.receiver->stop();
        out[v].closeMs = (wallSeconds() - closeStart) * 1e3;
        // Only now may the masters go: the lines were closed while whole.
        if (apart && side.masters->finish(side.writerCpu[0]))
            side.writersOk += static_cast<int>(side.slices.size());
        if (side.writersOk.load() != static_cast<int>(side.slices.size()))
        {
            fail(who + ": writing to the masters failed or took over 120 s");
            ok = false;
            continue;
        }
        bool intact = std::find(waiting.begin(), waiting.end(), v) == waiting.end();
        for (Line& line : side.lines)
            intact = sequenceIntact(kImpls[v], ("manyports_" + std::to_string(ports)).c_str(),
                                    line.receiver->handler(), perLine) &&
                     intact;
        if (!intact)
        {
            ok = false;
            continue;
        }
        if (!side.echoOk || side.echo->receiver->handler().writeFailed() || side.us.empty())
        {
            fail(who + ": no echo, or a wrong one, within 2 s while the lines streamed");
            ok = false;
            continue;
        }
        const double mb = static_cast<double>(perLine * side.lines.size()) / 1e6;
        out[v].mbPerSecond = mb / side.wall;
        out[v].cpuPerMb = rxCpu[v] / mb;
        std::sort(side.us.begin(), side.us.end());
        out[v].echoP99 = percentile(side.us, 0.99);
    }
    return ok;
}

// Raises kernel.pty.max while it lives, where it is too low for the run,
// and puts it back.
class PtyMax
{
public:
    explicit PtyMax(long wanted)
    {
        m_was = read();
        if (m_was > 0 && m_was < wanted && write(wanted))
            m_raised = true;
    }
    ~PtyMax()
    {
        if (m_raised)
            write(m_was);
    }
    PtyMax(const PtyMax&) = delete;
    PtyMax& operator=(const PtyMax&) = delete;

private:
    static constexpr const char* kPath = "/proc/sys/kernel/pty/max";
    static long read()
    {
        long value = -1;
        if (std::FILE* f = std::fopen(kPath, "r"))
        {
            if (std::fscanf(f, "%ld", &value) != 1)
                value = -1;
            std::fclose(f);
        }
        return value;
    }
    static bool write(long value)
    {
        std::FILE* f = std::fopen(kPath, "w");
        if (f == nullptr)
            return false;
        const bool ok = std::fprintf(f, "%ld\n", value) > 0;
        return std::fclose(f) == 0 && ok;
    }
    long m_was = -1;
    bool m_raised = false;
};

// Descriptors one round of @p ports lines needs: each variant's ptys and
// echo line (two each), the library's own descriptor and wake-up ones
// (three a port, four on the shared loop), the raw thread's own descriptor
// and pipe, the epoll loops' own descriptor (one a port, two variants).
long descriptorsFor(int ports)
{
    const long lines = static_cast<long>(ports) + 1;
    return kSides * lines * 2 + lines * 3 + lines * 4 + lines * 3 + 2 * lines + 256;
}

// The same with the variants in turn and the masters apart: at most four a
// line (the shared loop's port: its descriptor, two wake-ups, the loop's
// own duplicate).
long descriptorsInTurnFor(int ports)
{
    return (static_cast<long>(ports) + 1) * 4 + 256;
}

} // namespace

// 6. Many ports: for each N, the idle cost of each variant alone (with the
// time its receivers took to open and the memory they came with), then
// rounds in which they stream at once, or in turn. Figures are medians of
// the rounds, the ratios the medians of the rounds' own ratios: every
// variant against the raw epoll thread per core, and the library's thread
// per port also against the raw thread per port.
void manyPortsPhase(const Options& opt)
{
    std::vector<int> counts = {1, 16};
    if (!opt.quick)
        counts.insert(counts.end(), {64, 256, 1024, 4096});
    if (opt.manyPortsCount > 0)
        counts = {opt.manyPortsCount};
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const PtyMax ptyMax(static_cast<long>(kSides) * (counts.back() + 1) + 1024);
    for (const int ports : counts)
    {
        const long limit = static_cast<long>(files.rlim_cur);
        // From 1,024 ports the variants take turns within each round, their
        // masters in a child process: side by side, the shared loop's few
        // threads would get a far smaller share of the cores than the
        // thousands of the others, which says more of the scheduler than
        // of either design; and the process could not hold 4,096 of each.
        const bool apart = ports >= kInTurnFrom || descriptorsFor(ports) > limit;
        if (apart && descriptorsInTurnFor(ports) > limit)
        {
            std::fprintf(stderr, "note: manyports_%d skipped: it needs about %ld descriptors, the limit is %ld\n",
                         ports, descriptorsInTurnFor(ports), limit);
            continue;
        }
        if (apart)
            std::fprintf(stderr, "note: manyports_%d: the variants take turns in each round\n", ports);
        const std::string prefix = "manyports_" + std::to_string(ports);
        ManyPortsOpen opened[kSides];
        for (int v = 0; v < kSides; ++v)
        {
            double idle = 0.0;
            if (!manyPortsIdle(kImpls[v], ports, apart, opt, idle, opened[v]))
                return;
            const char* name = implName(kImpls[v]);
            report(name, prefix + "_idle_cpu", idle, "core");
            report(name, prefix + "_open", opened[v].openMs, "ms");
            report(name, prefix + "_memory_per_port", opened[v].kbPerPort, "kB");
            report(name, prefix + "_heap_per_port", opened[v].heapKbPerPort, "kB");
        }
        std::vector<ManyPortsRun> runs[kSides];
        // Against the anchor: throughput, CPU per MB, close; and the
        // library's thread per port against the raw one, the same three.
        std::vector<double> ratios[kSides][3];
        std::vector<double> threadRatios[3];
        for (int round = 0; round < opt.manyPortsRounds; ++round)
        {
            ManyPortsRun run[kSides]{};
            if (apart)
            {
                // The order turns each round, so that no variant always
                // follows the same one.
                for (int k = 0; k < kSides; ++k)
                    if (!manyPortsRound(ports, opt, {(k + round) % kSides}, true, run))
                        return;
            }
            else if (!manyPortsRound(ports, opt, {0, 1, 2, 3, 4}, false, run))
                return;
            for (int v = 0; v < kSides; ++v)
            {
                runs[v].push_back(run[v]);
                ratios[v][0].push_back(run[v].mbPerSecond / run[kAnchor].mbPerSecond);
                ratios[v][1].push_back(run[v].cpuPerMb / run[kAnchor].cpuPerMb);
                ratios[v][2].push_back(run[v].closeMs / std::max(run[kAnchor].closeMs, 1e-3));
            }
            threadRatios[0].push_back(run[kUartix].mbPerSecond / run[kRaw].mbPerSecond);
            threadRatios[1].push_back(run[kUartix].cpuPerMb / run[kRaw].cpuPerMb);
            threadRatios[2].push_back(run[kUartix].closeMs / std::max(run[kRaw].closeMs, 1e-3));
        }
        for (int v = 0; v < kSides; ++v)
        {
            const char* name = implName(kImpls[v]);
            report(name, prefix + "_throughput", medianOf(runs[v], &ManyPortsRun::mbPerSecond),
                   "MB/s");
            report(name, prefix + "_cpu_per_mb", medianOf(runs[v], &ManyPortsRun::cpuPerMb),
                   "cpu_s/MB");
            report(name, prefix + "_echo_p99", medianOf(runs[v], &ManyPortsRun::echoP99), "us");
            report(name, prefix + "_close", medianOf(runs[v], &ManyPortsRun::closeMs), "ms");
        }
        const std::string anchor = std::string("x_") + implName(kImpls[kAnchor]);
        for (int v = 0; v < kSides; ++v)
        {
            if (v == kAnchor)
                continue;
            const char* name = implName(kImpls[v]);
            report(name, prefix + "_throughput_ratio", median(ratios[v][0]), anchor);
            report(name, prefix + "_cpu_per_mb_ratio", median(ratios[v][1]), anchor);
            report(name, prefix + "_close_ratio", median(ratios[v][2]), anchor);
            report(name, prefix + "_open_ratio", opened[v].openMs / std::max(opened[kAnchor].openMs, 1e-3),
                   anchor);
        }
        report("uartix", prefix + "_throughput_vs_raw", median(threadRatios[0]), "x_raw");
        report("uartix", prefix + "_cpu_per_mb_vs_raw", median(threadRatios[1]), "x_raw");
        report("uartix", prefix + "_close_vs_raw", median(threadRatios[2]), "x_raw");
    }
}

} // namespace bench
