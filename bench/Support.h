// Shared helpers of the benchmark: clocks, writing and reading descriptors,
// child processes, and the statistics of a set of samples.
#ifndef UARTIX_BENCH_SUPPORT_H
#define UARTIX_BENCH_SUPPORT_H

#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Pattern.h"

namespace bench
{

// ---- clocks -----------------------------------------------------------------

double wallSeconds();
// User plus system time of the whole process, every thread included.
double processCpuSeconds();
double clockSeconds(clockid_t id);
void sleepSeconds(double s);
void addNanoseconds(timespec& t, long ns);
// Sleeps until @p t on CLOCK_MONOTONIC (the clock of wallSeconds()), so a
// schedule does not drift by the time spent between the sleeps.
void sleepUntil(const timespec& t);

// Sleeps in 1 ms steps until @p done or @p seconds have passed.
template <class Done>
bool waitUntil(Done done, double seconds)
{
    const double deadline = wallSeconds() + seconds;
    while (!done())
    {
        if (wallSeconds() > deadline)
            return done();
        sleepSeconds(0.001);
    }
    return true;
}

// Process CPU per wall second over @p seconds, once the receive threads
// of the lines just opened have settled.
double idleCpuPerSecond(double seconds);

// ---- descriptors ---------------------------------------------------------------

bool makeRaw(int fd);
// Writes all of @p n bytes, or fails.
bool writeAll(int fd, const char* data, std::size_t n);
// Writes all of @p n bytes to non-blocking @p fd unless @p stop is set or
// @p deadline (wallSeconds) passes: a server that stopped draining the line
// cannot hang the bench.
bool writeAllBounded(int fd, const char* data, std::size_t n, const std::atomic<bool>& stop,
                     double deadline);
// Waits for one byte on @p fd; false after @p timeoutMs.
bool readOneByte(int fd, char& out, int timeoutMs);
// Reads one line from @p fd within @p seconds; false at its end or time-out.
bool readLine(int fd, std::string& pending, std::string& line, double seconds);

// Streams @p total bytes of the pattern through @p write(data, n), 4 KiB at
// a time; false once a write fails.
template <class Write>
bool writePatternWith(std::uint64_t total, Write write)
{
    std::vector<char> chunk(4096);
    for (std::uint64_t sent = 0; sent < total;)
    {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - sent));
        fillPattern(chunk.data(), sent, n);
        if (!write(chunk.data(), n))
            return false;
        sent += n;
    }
    return true;
}

// Streams the pattern into @p fd in 4 KiB chunks.
bool writePattern(int fd, std::uint64_t total);
// The same into non-blocking @p fd, bounded as writeAllBounded().
bool writePatternBounded(int fd, std::uint64_t total, const std::atomic<bool>& stop, double deadline);

// ---- sockets ---------------------------------------------------------------------

// A blocking TCP socket to 127.0.0.1:@p port with no delay, or -1.
int connectLoopback(int port);

// ---- processes -------------------------------------------------------------------

// Finds @p program on PATH, as execlp() would.
bool onPath(const char* program);
// Waits for child @p pid at most @p seconds, then kills it; its exit status
// or -1.
int reapChild(pid_t pid, double seconds);
// The manyports phase holds 257 lines of several descriptors each.
void raiseDescriptorLimit();

// ---- statistics ------------------------------------------------------------------

double percentile(std::vector<double> sorted, double q);
double median(std::vector<double> v);

// The median of one figure over a variant's rounds.
template <class Run>
double medianOf(const std::vector<Run>& runs, double Run::*field)
{
    std::vector<double> values;
    for (const Run& r : runs)
        values.push_back(r.*field);
    return median(values);
}

} // namespace bench

#endif // UARTIX_BENCH_SUPPORT_H
