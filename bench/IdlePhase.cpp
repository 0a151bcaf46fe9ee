/*
 * Opens the lines, sends them nothing while CPU use is sampled, then stops them and reports the
 * result.
 */
#include "Phases.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Results.h"
#include "Support.h"

namespace bench
{

// 1. Idle: CPU per wall second of @p ports open lines with nothing arriving.
void idlePhase(Impl impl, int ports, const Options& opt)
{
    std::vector<Line> lines(static_cast<std::size_t>(ports));
    for (Line& line : lines)
        if (!openLine(line, impl, Behaviour::Sink, 0, kSmallRing))
            return fail(std::string(implName(impl)) + " idle: cannot open a line");
    const double cpuPerSecond = idleCpuPerSecond(opt.idleSeconds);
    // Stopping comes first, so the counts below are summed from handlers at rest.
    for (Line& line : lines)
        line.receiver->stop();
    std::uint64_t emissions = 0;
    for (Line& line : lines)
        emissions += line.receiver->handler().emissions();
    const std::string metric = "idle_cpu_" + std::to_string(ports) + "port";
    report(implName(impl), metric, cpuPerSecond, "core");
    // For 4 ports at 0.02 core together this gives 0.005; one port would only repeat the total.
    if (ports > 1)
        report(implName(impl), metric + "_per_port", cpuPerSecond / ports, "core");
    // Notifications without input may have added to the CPU figure, so they are noted, but the
    // phase does not fail.
    if (emissions != 0)
        std::fprintf(stderr, "note: %s idle emitted %llu times with nothing sent\n",
                     implName(impl), static_cast<unsigned long long>(emissions));
}

} // namespace bench
