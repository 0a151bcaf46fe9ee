#include "Phases.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Results.h"
#include "Support.h"

namespace bench
{

namespace
{

struct ThroughputRun
{
    double mbPerSecond;
    double cpuPerMb;
    double rxCpuPerMb; // negative when unknown
    double emissions;
};

// 3. Throughput: a writer thread floods each master; the application
// drains. Both variants stream at the same time, each on its own line with
// its own writer, so that a noisy moment of this shared machine (whose
// other tenants take CPU time that the threads are charged with) falls on
// both alike: the ratios of one round are what holds.
bool throughputRound(const Options& opt, ThroughputRun (&out)[2])
{
    const Impl impls[2] = {Impl::Uartix, Impl::Raw};
    Line lines[2];
    for (int v = 0; v < 2; ++v)
    {
        if (!openLine(lines[v], impls[v], Behaviour::Sink, 0, kLargeRing))
        {
            fail(std::string(implName(impls[v])) + " throughput: cannot open a line");
            return false;
        }
        lines[v].receiver->handler().expect(opt.throughputBytes);
    }
    sleepSeconds(0.05);

    std::atomic<bool> writeOk[2] = {{true}, {true}};
    double writerCpu[2] = {0.0, 0.0};
    double wall[2] = {0.0, 0.0};
    const double t0 = wallSeconds();
    std::thread writers[2];
    for (int v = 0; v < 2; ++v)
        writers[v] = std::thread(
            [&, v]
            {
                writeOk[v] = writePattern(lines[v].pty.master(), opt.throughputBytes);
                writerCpu[v] = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
            });
    bool arrived = true;
    for (int v = 0; v < 2; ++v)
    {
        arrived = lines[v].receiver->handler().waitForTarget(std::max(0.0, t0 + 120.0 - wallSeconds())) &&
                  arrived;
        // Its own end, also when the other variant's line finished later.
        wall[v] = lines[v].receiver->handler().doneAt() - t0;
    }
    if (!arrived)
    {
        // A writer is blocked on a line that nobody drains any more, and
        // cannot be joined: report and end the run here.
        fail("throughput: not all bytes arrived within 120 s");
        printTable();
        std::fflush(nullptr);
        std::_Exit(1);
    }
    bool ok = true;
    for (int v = 0; v < 2; ++v)
    {
        Handler& h = lines[v].receiver->handler();
        double rxCpu = 0.0;
        const bool haveRxCpu = h.receiveThreadCpu(rxCpu);
        lines[v].receiver->stop();
        writers[v].join();
        if (!writeOk[v])
        {
            fail(std::string(implName(impls[v])) + " throughput: writing to the master failed");
            ok = false;
            continue;
        }
        ok = sequenceIntact(impls[v], "throughput", h, opt.throughputBytes) && ok;
        const double mb = static_cast<double>(opt.throughputBytes) / 1e6;
        // The variant's own threads: its writer and the thread that receives.
        out[v].mbPerSecond = mb / wall[v];
        out[v].cpuPerMb = haveRxCpu ? (writerCpu[v] + rxCpu) / mb : -1.0;
        out[v].rxCpuPerMb = haveRxCpu ? rxCpu / mb : -1.0;
        out[v].emissions = static_cast<double>(h.emissions());
    }
    return ok;
}

} // namespace

// Each figure is the median of its rounds, the ratios the median of the
// rounds' own ratios.
void throughputPhase(const Options& opt)
{
    const Impl impls[2] = {Impl::Uartix, Impl::Raw};
    std::vector<ThroughputRun> runs[2];
    std::vector<double> ratios[3];
    for (int round = 0; round < opt.throughputRounds; ++round)
    {
        ThroughputRun run[2]{};
        if (!throughputRound(opt, run))
            return;
        for (int v = 0; v < 2; ++v)
            runs[v].push_back(run[v]);
        ratios[0].push_back(run[0].mbPerSecond / run[1].mbPerSecond);
        ratios[1].push_back(run[0].cpuPerMb / run[1].cpuPerMb);
        ratios[2].push_back(run[0].rxCpuPerMb / run[1].rxCpuPerMb);
    }
    report("uartix", "throughput_ratio", median(ratios[0]), "x_raw");
    report("uartix", "cpu_per_mb_ratio", median(ratios[1]), "x_raw");
    report("uartix", "rx_thread_cpu_per_mb_ratio", median(ratios[2]), "x_raw");
    for (int v = 0; v < 2; ++v)
    {
        auto pick = [&](double ThroughputRun::*field) { return medianOf(runs[v], field); };
        const char* name = implName(impls[v]);
        report(name, "throughput", pick(&ThroughputRun::mbPerSecond), "MB/s");
        report(name, "cpu_per_mb", pick(&ThroughputRun::cpuPerMb), "cpu_s/MB");
        if (pick(&ThroughputRun::rxCpuPerMb) >= 0.0)
            report(name, "rx_thread_cpu_per_mb", pick(&ThroughputRun::rxCpuPerMb), "cpu_s/MB");
        report(name, "throughput_emissions", pick(&ThroughputRun::emissions), "count");
    }
}

} // namespace bench
