#include "Phases.h"

#include <cstdint>
#include <string>
#include <vector>

#include "Results.h"
#include "Support.h"

namespace bench
{

// 2. Latency: one byte out of the master, echoed back by the application.
// Both variants run side by side, trip after trip in alternating order, so
// that a noisy moment of the machine falls on both alike.
void latencyPhase(const Options& opt)
{
    const Impl impls[2] = {Impl::Uartix, Impl::Raw};
    Line lines[2];
    std::vector<double> us[2];
    for (int v = 0; v < 2; ++v)
    {
        if (!openLine(lines[v], impls[v], Behaviour::Echo, 0, kSmallRing))
            return fail(std::string(implName(impls[v])) + " latency: cannot open a line");
        us[v].reserve(static_cast<std::size_t>(opt.roundTrips));
    }
    sleepSeconds(0.05);
    for (int i = 0; i < opt.warmup + opt.roundTrips; ++i)
    {
        for (int k = 0; k < 2; ++k)
        {
            const int v = (i + k) % 2;
            double t = 0.0;
            if (!roundTrip(lines[v], patternByte(static_cast<std::uint64_t>(i)), t))
                return fail(std::string(implName(impls[v])) +
                            " latency: no echo, or a wrong one, within 2 s at trip " +
                            std::to_string(i));
            if (i >= opt.warmup)
                us[v].push_back(t);
        }
    }
    for (int v = 0; v < 2; ++v)
    {
        lines[v].receiver->stop();
        if (lines[v].receiver->handler().writeFailed())
            return fail(std::string(implName(impls[v])) + " latency: echo write failed");
        reportSpread(implName(impls[v]), "rtt", us[v], "us");
    }
}

} // namespace bench
