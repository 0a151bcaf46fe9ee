/*
 * Writes a paced stream into one receiver and reports the CPU time and the emissions for each
 * second of wall time. This thread is the writer, and its own CPU time is measured apart so that
 * it can be taken off. Nothing is reported unless the whole stream arrived and matched the
 * pattern.
 */
#include "Phases.h"

#include <time.h>

#include <cstdint>
#include <string>

#include "Results.h"
#include "Support.h"

namespace bench
{

// 4. A steady stream of 16 bytes every millisecond, read with @p intervalMs.
void streamPhase(Impl impl, unsigned int intervalMs, const Options& opt)
{
    const std::string tag = "stream_i" + std::to_string(intervalMs);
    Line line;
    if (!openLine(line, impl, Behaviour::Sink, intervalMs, kSmallRing))
        return fail(std::string(implName(impl)) + " " + tag + ": cannot open a line");
    Handler& h = line.receiver->handler();
    // 3.0 s gives 3000 chunks, or 48000 bytes.
    const int chunks = static_cast<int>(opt.streamSeconds * 1000.0);
    const std::uint64_t total = static_cast<std::uint64_t>(chunks) * 16u;
    h.expect(total);
    sleepSeconds(0.05);

    char chunk[16];
    const double cpu0 = processCpuSeconds(), t0 = wallSeconds();
    const double writerCpu0 = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int k = 0; k < chunks; ++k)
    {
        // Each chunk goes on where the last ended: chunk 2 starts at byte 32 of the pattern.
        fillPattern(chunk, static_cast<std::uint64_t>(k) * 16u, sizeof chunk);
        if (!writeAll(line.pty.master(), chunk, sizeof chunk))
            return fail(std::string(implName(impl)) + " " + tag + ": writing failed");
        // The next time is counted from the previous one, not from now, so a late wake-up does not
        // slow the stream; overdue chunks follow without a pause.
        addNanoseconds(next, 1000000);
        sleepUntil(next);
    }
    // The timed path announces the last bytes one interval after the stream ends.
    const bool arrived = h.waitForTarget(5.0 + intervalMs / 1000.0);
    // Taken before stop(), so that ending the receiver is not counted.
    const double wall = wallSeconds() - t0, cpu = processCpuSeconds() - cpu0;
    const double writerCpu = clockSeconds(CLOCK_THREAD_CPUTIME_ID) - writerCpu0;
    line.receiver->stop();
    if (!arrived)
        return fail(std::string(implName(impl)) + " " + tag + ": the stream did not arrive within 5 s");
    if (!sequenceIntact(impl, tag.c_str(), h, total))
        return;
    report(implName(impl), tag + "_cpu", cpu / wall, "core");
    // The same without the writer (this thread): what receiving the stream costs.
    report(implName(impl), tag + "_rx_cpu", (cpu - writerCpu) / wall, "core");
    report(implName(impl), tag + "_emissions", static_cast<double>(h.emissions()) / wall,
           "per_s");
}

} // namespace bench
