// What both parts of the serve phase share: the servers' names in the
// figures, the idle CPU of server processes, the ratios against ser2net;
// and the part with many ports.
#ifndef UARTIX_BENCH_SERVESUPPORT_H
#define UARTIX_BENCH_SERVESUPPORT_H

#include <functional>
#include <string>
#include <vector>

#include "Options.h"
#include "ServedPorts.h"

namespace bench
{

// The impl= name of @p server's figures.
const char* serverImpl(ServedPorts::Server server);
// Reads and drops what waits on @p fd, without waiting.
void drainSocket(int fd);
// CPU per wall second of every process in @p procs at once, over @p seconds.
std::vector<double> idleCpu(const std::vector<const ServedPorts*>& procs, double seconds);
// impl's @p metric against ser2net's, as <metric>_ratio, where both were measured.
void reportVsSer2Net(const std::string& impl, const std::string& metric);

// 256 lines (16 with --quick) on one process of each server, three rounds
// in turn; @p oneServedKb gives a server's resident kB with one line
// served, from which the memory per port is counted.
void manyServedPorts(const Options& opt, const std::function<double(ServedPorts::Server)>& oneServedKb);

} // namespace bench

#endif // UARTIX_BENCH_SERVESUPPORT_H
