// The figures of a run: each printed as one machine-readable line when it
// is reported, then gathered in tables; and the failures that make the
// exit status.
#ifndef UARTIX_BENCH_RESULTS_H
#define UARTIX_BENCH_RESULTS_H

#include <cstddef>
#include <string>
#include <vector>

namespace bench
{

struct Figure
{
    std::string impl;
    std::string metric;
    double value;
    std::string unit;
};

void report(const std::string& impl, const std::string& metric, double value,
            const std::string& unit);
void fail(const std::string& what);
// How many fail() calls there were.
std::size_t failureCount();
const Figure* findFigure(const std::string& impl, const std::string& metric);
// Reports uartix/raw for a metric that both variants have.
void reportRatio(const std::string& metric, const std::string& name);
// <prefix>_p50, _p99 and _max of @p samples; nothing when there are none.
void reportSpread(const std::string& impl, const std::string& prefix, std::vector<double> samples,
                  const std::string& unit);
// The pty figures, uartix beside raw.
void printTable();
// The many-ports phase's figures, a row for each variant and count.
void printManyPortsTable();
// The network phase's figures, a row for each client.
void printNetworkTable();

} // namespace bench

#endif // UARTIX_BENCH_RESULTS_H
