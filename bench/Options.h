// What a run does: the flags of the command line, and the ring sizes.
#ifndef UARTIX_BENCH_OPTIONS_H
#define UARTIX_BENCH_OPTIONS_H

#include <cstdint>
#include <string>

namespace bench
{

struct Options
{
    bool quick = false;
    double idleSeconds = 3.0;
    int warmup = 200;
    int roundTrips = 2000;
    std::uint64_t throughputBytes = 64ull << 20;
    int throughputRounds = 18; // two whole turns of the nine variants' order
    std::string only; // run just this phase; empty for all
    double streamSeconds = 3.0;
    double manyPortsIdleSeconds = 2.0;
    int manyPortsRounds = 3;
    int manyPortsCount = 0; // run the many-ports phase at just this N; 0 for all
};

constexpr unsigned int kSmallRing = 1u << 16;
constexpr unsigned int kLargeRing = 1u << 22;

} // namespace bench

#endif // UARTIX_BENCH_OPTIONS_H
