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

// The variants of a round, all streaming at once; the last is the raw loop
// that the others are measured against, reading into a large buffer. The
// library reads through readAllData() with the default read buffer and
// with 1 MiB, and in place. A second raw loop is the control: how far it
// lies from the first is how finely a round tells two receivers apart.
// Three more ask for 256 bytes, 4 KiB and 1 MiB a read, as the library
// does with a buffer of that size: the kernel hands over more in one read
// where more is asked for, so the ask alone makes a difference, and each
// of the library's variants is also set beside the loop asking what it
// asks (_vs_raw_256, _vs_raw_4k, _vs_raw_1m).
struct Variant
{
    Impl impl;
    unsigned int ring;
    const char* name;   // of the variant's metrics: the table sets "uartix" beside "raw"
    const char* suffix; // of the library's metrics
};
const Variant kVariants[] = {{Impl::Uartix, 4096, "uartix", ""},
                             {Impl::Uartix, 1u << 20, "uartix", "_ring1m"},
                             {Impl::UartixInPlace, 4096, "uartix", "_inplace"},
                             {Impl::Uartix, 256, "uartix", "_ring256"},
                             {Impl::Raw, 4096, "raw_4k", ""},
                             {Impl::Raw, 256, "raw_256", ""},
                             {Impl::Raw, 1u << 20, "raw_1m", ""},
                             {Impl::Raw, kLargeRing, "raw_control", ""},
                             {Impl::Raw, kLargeRing, "raw", ""}};
constexpr int kCount = sizeof kVariants / sizeof kVariants[0];
constexpr int kRaw = kCount - 1;
constexpr int kReadAll = 0; // the default buffer, through readAllData()
constexpr int kInPlace = 2; // the same, in place

// The raw loop that asks what library variant @p v asks, or -1.
int sameAsk(int v)
{
    for (int r = 0; r < kCount; ++r)
        if (kVariants[r].impl == Impl::Raw && kVariants[r].ring == kVariants[v].ring && r != kRaw &&
            std::string(kVariants[r].name) != "raw_control")
            return r;
    return -1;
}

// 3. Throughput: a writer thread floods each master; the application
// drains. Every variant streams at the same time, each on its own line
// with its own writer, so that a noisy moment of this shared machine (whose
// other tenants take CPU time that the threads are charged with) falls on
// all alike: the ratios of one round are what holds. Every variant checks
// its bytes with the same out-of-line function, on its receive thread.
// The order in which the lines open and their writers start turns by one
// each round (@p turn): the first is measurably cheaper than the last,
// whatever it runs.
bool throughputRound(const Options& opt, int turn, ThroughputRun (&out)[kCount])
{
    Line lines[kCount];
    for (int k = 0; k < kCount; ++k)
    {
        const int v = (k + turn) % kCount;
        if (!openLine(lines[v], kVariants[v].impl, Behaviour::Sink, 0, kVariants[v].ring))
        {
            fail(std::string(implName(kVariants[v].impl)) + " throughput: cannot open a line");
            return false;
        }
        lines[v].receiver->handler().expect(opt.throughputBytes);
    }
    sleepSeconds(0.05);

    std::atomic<bool> writeOk[kCount];
    double writerCpu[kCount] = {};
    double wall[kCount] = {};
    const double t0 = wallSeconds();
    std::thread writers[kCount];
    for (int k = 0; k < kCount; ++k)
    {
        const int v = (k + turn) % kCount;
        writeOk[v] = true;
        writers[v] = std::thread(
            [&, v]
            {
                writeOk[v] = writePattern(lines[v].pty.master(), opt.throughputBytes);
                writerCpu[v] = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
            });
    }
    bool arrived = true;
    for (int v = 0; v < kCount; ++v)
    {
        arrived = lines[v].receiver->handler().waitForTarget(std::max(0.0, t0 + 120.0 - wallSeconds())) &&
                  arrived;
        // Its own end, also when another variant's line finished later.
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
    for (int v = 0; v < kCount; ++v)
    {
        Handler& h = lines[v].receiver->handler();
        double rxCpu = 0.0;
        const bool haveRxCpu = h.receiveThreadCpu(rxCpu);
        lines[v].receiver->stop();
        writers[v].join();
        const Impl impl = kVariants[v].impl;
        if (!writeOk[v])
        {
            fail(std::string(implName(impl)) + " throughput: writing to the master failed");
            ok = false;
            continue;
        }
        ok = sequenceIntact(impl, "throughput", h, opt.throughputBytes) && ok;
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
// rounds' own ratios; the rounds are whole turns of the order.
void throughputPhase(const Options& opt)
{
    std::vector<ThroughputRun> runs[kCount];
    std::vector<double> ratios[kCount][3];
    std::vector<double> ratiosSame[kCount][2]; // against the raw loop asking the same
    std::vector<double> inPlace; // the in-place read's CPU per MB against readAllData()'s
    for (int round = 0; round < opt.throughputRounds; ++round)
    {
        ThroughputRun run[kCount]{};
        if (!throughputRound(opt, round, run))
            return;
        inPlace.push_back(run[kInPlace].rxCpuPerMb / run[kReadAll].rxCpuPerMb);
        for (int v = 0; v < kCount; ++v)
        {
            runs[v].push_back(run[v]);
            ratios[v][0].push_back(run[v].mbPerSecond / run[kRaw].mbPerSecond);
            ratios[v][1].push_back(run[v].cpuPerMb / run[kRaw].cpuPerMb);
            ratios[v][2].push_back(run[v].rxCpuPerMb / run[kRaw].rxCpuPerMb);
            const int same = sameAsk(v);
            if (same >= 0)
            {
                ratiosSame[v][0].push_back(run[v].cpuPerMb / run[same].cpuPerMb);
                ratiosSame[v][1].push_back(run[v].rxCpuPerMb / run[same].rxCpuPerMb);
            }
        }
    }
    for (int v = 0; v < kCount; ++v)
    {
        const std::string suffix = kVariants[v].suffix;
        const char* name = kVariants[v].name;
        if (v != kRaw)
        {
            report(name, "throughput_ratio" + suffix, median(ratios[v][0]), "x_raw");
            report(name, "cpu_per_mb_ratio" + suffix, median(ratios[v][1]), "x_raw");
            report(name, "rx_thread_cpu_per_mb_ratio" + suffix, median(ratios[v][2]), "x_raw");
        }
        const int same = sameAsk(v);
        if (kVariants[v].impl != Impl::Raw && same >= 0)
        {
            const std::string raw = kVariants[same].name;
            report(name, "cpu_per_mb_ratio" + suffix + "_vs_" + raw, median(ratiosSame[v][0]), "x_" + raw);
            report(name, "rx_thread_cpu_per_mb_ratio" + suffix + "_vs_" + raw, median(ratiosSame[v][1]),
                   "x_" + raw);
        }
        auto pick = [&](double ThroughputRun::*field) { return medianOf(runs[v], field); };
        report(name, "throughput" + suffix, pick(&ThroughputRun::mbPerSecond), "MB/s");
        report(name, "cpu_per_mb" + suffix, pick(&ThroughputRun::cpuPerMb), "cpu_s/MB");
        if (pick(&ThroughputRun::rxCpuPerMb) >= 0.0)
            report(name, "rx_thread_cpu_per_mb" + suffix, pick(&ThroughputRun::rxCpuPerMb), "cpu_s/MB");
        report(name, "throughput_emissions" + suffix, pick(&ThroughputRun::emissions), "count");
    }
    report("uartix", "rx_thread_cpu_per_mb_inplace_vs_readall", median(inPlace), "x_readall");
}

} // namespace bench
