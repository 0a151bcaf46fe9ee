/*
 * Keeps the figures and failures of a run in two lists that live as long as the process, and
 * prints them. report() appends a figure and prints its line at once; the ratios and tables look
 * figures up again by variant and metric name, so they must come after the reports they draw on. A
 * figure that is not there leaves a dash, or drops the row, the ratio or the table. fail() only
 * records and prints, and leaves it to the caller to stop.
 */
#include "Results.h"

#include <algorithm>
#include <cstdio>

#include "Support.h"

namespace bench
{

namespace
{

// Neither list has a lock, so report() and fail() must not run on two threads at once.
std::vector<Figure> g_figures;
std::vector<std::string> g_failures;

} // namespace

void report(const std::string& impl, const std::string& metric, double value,
            const std::string& unit)
{
    g_figures.push_back({impl, metric, value, unit});
    std::printf("impl=%s metric=%s value=%.6g unit=%s\n", impl.c_str(), metric.c_str(), value,
                unit.c_str());
    // Flushed for each figure, so that the lines already printed survive a later crash when stdout
    // is a pipe or a file.
    std::fflush(stdout);
}

void fail(const std::string& what)
{
    g_failures.push_back(what);
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
}

std::size_t failureCount()
{
    return g_failures.size();
}

// Returns the first match, so a second report of the same variant and metric is printed but not
// seen here. The pointer goes into g_figures and may dangle after the next report(), which can
// move the vector.
const Figure* findFigure(const std::string& impl, const std::string& metric)
{
    for (const Figure& f : g_figures)
        if (f.impl == impl && f.metric == metric)
            return &f;
    return nullptr;
}

void reportRatio(const std::string& metric, const std::string& name)
{
    const Figure* ours = findFigure("uartix", metric);
    const Figure* raw = findFigure("raw", metric);
    // No ratio when the raw figure is zero, which would divide by zero. The quotient is worked out
    // before report() grows the list, so both pointers are still good: 30 against 20 gives 1.5.
    if (ours != nullptr && raw != nullptr && raw->value > 0.0)
        report("uartix", name, ours->value / raw->value, "x_raw");
}

void printTable()
{
    std::vector<std::string> metrics;
    // Collects each metric name once, in the order of first report. Ratios (units starting with
    // x_) have a column of their own, and net_ metrics a table of their own.
    for (const Figure& f : g_figures)
        if (f.unit.compare(0, 2, "x_") != 0 && f.metric.compare(0, 4, "net_") != 0 &&
            std::find(metrics.begin(), metrics.end(), f.metric) == metrics.end())
            metrics.push_back(f.metric);

    if (metrics.empty())
        return;
    std::printf("\n%-32s %14s %14s %10s  %s\n", "metric", "uartix", "raw", "uartix/raw", "unit");
    for (const std::string& m : metrics)
    {
        const Figure* ours = findFigure("uartix", m);
        const Figure* raw = findFigure("raw", m);
        if (ours == nullptr && raw == nullptr)
            continue; // another variant's alone: in the lines above
        char a[32] = "-", b[32] = "-", r[32] = "-";
        if (ours != nullptr)
            std::snprintf(a, sizeof a, "%.4g", ours->value);
        if (raw != nullptr)
            std::snprintf(b, sizeof b, "%.4g", raw->value);
        if (ours != nullptr && raw != nullptr && raw->value > 0.0)
            std::snprintf(r, sizeof r, "%.2f", ours->value / raw->value);
        // At least one of the two is there, since the row was skipped above when both were
        // missing.
        const std::string& unit = ours != nullptr ? ours->unit : raw->unit;
        std::printf("%-32s %14s %14s %10s  %s\n", m.c_str(), a, b, r, unit.c_str());
    }
}

void reportSpread(const std::string& impl, const std::string& prefix, std::vector<double> samples,
                  const std::string& unit)
{
    if (samples.empty())
        return;
    // percentile() is given sorted samples, and back() is the maximum only after the sort. The
    // vector came by value, so the caller's order stays as it was.
    std::sort(samples.begin(), samples.end());
    report(impl, prefix + "_p50", percentile(samples, 0.50), unit);
    report(impl, prefix + "_p99", percentile(samples, 0.99), unit);
    report(impl, prefix + "_max", samples.back(), unit);
}

void printManyPortsTable()
{
    const char* impls[] = {"raw_epoll_core", "uartix_pool", "uartix", "raw", "raw_epoll"};
    bool header = false;
    for (const int ports : {1, 16, 64, 256, 1024, 4096})
    {
        const std::string prefix = "manyports_" + std::to_string(ports);
        for (const char* impl : impls)
        {
            const Figure* mbps = findFigure(impl, prefix + "_throughput");
            // The throughput figure decides whether a row exists. The header waits for the first
            // such row, so a run without this phase prints no empty table.
            if (mbps == nullptr)
                continue;
            if (!header)
                std::printf("\n%-6s %-15s %9s %7s %9s %7s %9s %9s %8s %8s %10s\n", "ports", "many ports",
                            "MB/s", "x core", "ms CPU/MB", "x core", "close ms", "open ms",
                            "kB/port", "heap kB", "echo p99");
            header = true;
            auto cell = [&](const char* metric, double scale, const char* format)
            {
                // The cells outlive the lambda's return because they are static, and printf reads
                // them all after the last call. A row uses nine in turn out of twelve, so none is
                // overwritten before it is printed; a row of more than twelve would need a larger
                // array.
                static char text[12][32]; // one for each cell of a row
                static int next = 0;
                char* out = text[next++ % 12];
                const Figure* f = findFigure(impl, prefix + metric);
                if (f == nullptr)
                    std::snprintf(out, 32, "-");
                else
                    std::snprintf(out, 32, format, f->value * scale);
                return out;
            };
            std::printf("%-6d %-15s %9s %7s %9s %7s %9s %9s %8s %8s %10s\n", ports, impl,
                        cell("_throughput", 1.0, "%.1f"), cell("_throughput_ratio", 1.0, "%.3f"),
                        cell("_cpu_per_mb", 1e3, "%.2f"), cell("_cpu_per_mb_ratio", 1.0, "%.3f"),
                        cell("_close", 1.0, "%.1f"), cell("_open", 1.0, "%.1f"),
                        cell("_memory_per_port", 1.0, "%.2f"), cell("_heap_per_port", 1.0, "%.2f"),
                        cell("_echo_p99", 1.0, "%.0f"));
        }
    }
}

void printNetworkTable()
{
    const char* impls[] = {"uartix",     "uartix_rfc2217",     "uartix_socket",      "tcp_socket",
                           "uartix_socket_echo", "uartix_socket_sync", "pyserial_rfc2217"};
    const char* metrics[4] = {"net_rtt_p50", "net_rtt_p99", "net_rtt_max", "net_throughput"};
    // Without this one figure the whole table is left out, whatever other clients reported.
    if (findFigure("uartix", "net_rtt_p50") == nullptr)
        return;
    std::printf("\n%-18s %12s %12s %12s %12s\n", "network phase", "rtt p50 us", "rtt p99 us",
                "rtt max us", "MB/s");
    for (const char* impl : impls)
    {
        char cells[4][32];
        bool any = false;
        for (int m = 0; m < 4; ++m)
        {
            const Figure* f = findFigure(impl, metrics[m]);
            if (f != nullptr)
                std::snprintf(cells[m], sizeof cells[m], "%.4g", f->value);
            else
                std::snprintf(cells[m], sizeof cells[m], "-");
            any = any || f != nullptr;
        }
        if (any)
            std::printf("%-18s %12s %12s %12s %12s\n", impl, cells[0], cells[1], cells[2], cells[3]);
    }
}

} // namespace bench
