// The phases of a run, each in a file of its own; main() runs them in this
// order, or the one that --only names.
#ifndef UARTIX_BENCH_PHASES_H
#define UARTIX_BENCH_PHASES_H

#include "Options.h"
#include "Receiver.h"

namespace bench
{

// 1. Idle: CPU per wall second of @p ports open lines with nothing arriving.
void idlePhase(Impl impl, int ports, const Options& opt);
// 2. Latency: one-byte round trips, both variants side by side.
void latencyPhase(const Options& opt);
// 3. Throughput: a flood into each line, both variants at once.
void throughputPhase(const Options& opt);
// 4. A steady stream of 16 bytes every millisecond, read with @p intervalMs.
void streamPhase(Impl impl, unsigned int intervalMs, const Options& opt);
// 5. Frame gaps: how late after a frame a quiet line is announced.
void frameGapPhase(const Options& opt);
// 5b. The same at 1.75 ms, bytes up to 750 us apart inside a frame, beside
// a raw loop with the library's 1 us of timer slack.
void fineFrameGapPhase(const Options& opt);
// 6. Many ports streaming at once.
void manyPortsPhase(const Options& opt);
// 7. Network ports behind ser2net, and pyserial's client beside them.
void networkPhase(const Options& opt);
void slowReaderPhase(const Options& opt);
// 9. One-byte round trips through `uartix tap`, beside a direct pty.
void tapPhase(const Options& opt);
// 10. `uartix serve` beside ser2net 4.3 on the same kind of line.
void servePhase(const Options& opt);

} // namespace bench

#endif // UARTIX_BENCH_PHASES_H
