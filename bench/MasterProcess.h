// The masters of many lines, streamed to from a few threads; where one
// process cannot hold all the descriptors of a round, from a child process
// of their own.
#ifndef UARTIX_BENCH_MASTERPROCESS_H
#define UARTIX_BENCH_MASTERPROCESS_H

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "Receiver.h"

namespace bench
{

// Streams @p perLine bytes of the pattern into every non-blocking master of
// @p fds, one 4 KiB write to each that poll() finds writable, round after
// round. False on an error, or once @p deadline (wallSeconds) has passed.
bool streamToMasters(const std::vector<int>& fds, std::uint64_t perLine, double deadline);

// A child process that holds the masters of a variant's lines and streams
// to them once told to, from as many threads as the writers in-process
// would have. It is spawned, not forked, so that no page of the parent
// becomes copy-on-write and the receiving threads pay no faults for it.
class MasterProcess
{
public:
    MasterProcess() = default;
    ~MasterProcess();
    MasterProcess(const MasterProcess&) = delete;
    MasterProcess& operator=(const MasterProcess&) = delete;

    // Starts the child with the masters in @p slices (this process's copies
    // are then closed) and what it is to stream.
    bool start(std::vector<Line>& lines, const std::vector<std::vector<int>>& slices,
               std::uint64_t perLine);
    bool go() const;
    // Lets the child close the masters and end; true if it wrote
    // everything. @p cpu: the CPU time it spent.
    bool finish(double& cpu);

private:
    pid_t m_pid = -1;
    int m_go = -1;
};

// The child of a MasterProcess, run as `--masters-child`; its exit status.
int mastersChild();

} // namespace bench

#endif // UARTIX_BENCH_MASTERPROCESS_H
