// Receive-path benchmark: tovenar::Uartix, used as an application uses it,
// beside a raw poll() + read() loop on the same kind of pseudo-terminal,
// which stands for what the machine allows.
//
// The network phase puts a pseudo-terminal behind a real ser2net (started
// and stopped by the bench, on 127.0.0.1 only) and measures rfc2217:// and
// socket:// ports beside the same kind of pty opened directly, and beside
// pyserial's rfc2217:// client where a python3 with pyserial exists.
//
// The throughput phase streams into nine lines at once: the library reading
// through readAllData() with the default read buffer (4 KiB), with 1 MiB
// (metrics with _ring1m) and with 256 bytes (_ring256), reading in place
// with peekData() and consumeData() (_inplace), the raw loop, a second raw
// loop as a control (impl=raw_control), and raw loops that ask for 256
// bytes, 4 KiB and 1 MiB a read (impl=raw_256, raw_4k, raw_1m); each with
// its _ratio to raw, each library variant also against the raw loop that
// asks what it asks (_vs_raw_256, _vs_raw_4k, _vs_raw_1m), and the
// in-place read's receive thread against readAllData()'s
// (rx_thread_cpu_per_mb_inplace_vs_readall).
//
// The framegap phase sends Modbus-RTU-like frames (64 bytes, in one write or
// as two halves 1 ms apart, then a long silence) on several lines of each
// kind at once, beside a flood on two more lines (framegap_flood_beside,
// MB/s), and measures how long after a frame's last byte the quiet line is
// announced, with a read interval of 5 ms: framegap_<split|single>_overshoot
// _p50/_p99/_max (us past the interval), _early, _early_proven, _cut (part
// of a frame announced when the rest had been written), _merged, _lost and
// _frames (counts). The raw loop waits for the quiet line with 1 us of
// timer slack, as the library's timer thread does.
// framegap_fine does the same at 1.75 ms with frames of four writes 750 us
// apart, beside a raw loop with 1 us of timer slack: _overshoot_* (also
// _p10, on which the run fails when the library's is more than 152 us past
// the raw loop's), _split, _split_tight (the writer left less than the
// interval between the two pieces, though the pty may hand them over
// later), _early_proven, _merged, _lost, _frames.
// The manyports phase streams to N ports at once (N = 1, 16, 64, 256, 1024,
// 4096; --ports N for one of them; from 1024, or where the descriptor limit
// is too low for all variants at once, they take turns within each round):
// manyports_<N>_throughput (MB/s, all lines together), _cpu_per_mb,
// _echo_p99 (one-byte round trips on one more line meanwhile), medians of
// three rounds, _close (ms to close the N lines one after another),
// _idle_cpu (the N ports open, nothing arriving), _open (ms to start the N
// receivers made beforehand: the ports' open alone), _memory_per_port (kB
// resident, the application's own buffer left out) and _heap_per_port (kB
// the allocator handed out, the application's buffer and the receiver's
// own read buffer left out). CPU per MB counts the receiving threads only. The
// anchor is raw_epoll_core: one raw epoll thread per core the process may
// run on, each with its own level-triggered set and one 64 KiB buffer;
// every variant's _ratio is against it (x_raw_epoll_core), and the
// library's thread per port is also set against the raw one (_vs_raw).
// raw_epoll, one thread serving every port, is a row of its own.
// The network phase runs ser2net with its character delay off, and sets a
// socket:// port straight to a TCP echo (uartix_socket_echo), and one whose
// reads wait on the wire themselves (SynchronousOperate, uartix_socket_sync),
// beside a plain blocking socket to another (tcp_socket): net_rtt_p50_ratio,
// _p99_ratio.
//
// The slowreader phase pauses the application 0.7 s after open() while a
// local TCP sender (socket://) or a pty writer (RTS/CTS flow control) sends
// 64 MiB as fast as the wire lets it, then reads as fast as it can: every
// byte checked, slowreader_<socket|pty_rtscts>_received, _dropped (must be
// 0) and _mbps.
//
// The tap phase times one-byte round trips through `uartix tap` (the
// application's pty, the tool, the device's pty with an echo on its
// master) beside a pty opened directly: tap_rtt_p50/_p99/_max of
// impl=uartix (through the tap) and impl=raw (direct), and tap_added_p99
// (us; the target is at most 2,000).
//
// The serve phase puts `uartix serve` (the library's UartixServer, in a
// child process of the bench) beside ser2net 4.3 (its character delay off)
// on ptys whose masters the bench echoes: serve_<raw|rfc2217>_rtt_p50/_p99/
// _max through a plain TCP socket (raw) or the library's rfc2217:// port,
// _to_client and _to_device (MB/s, 8 MiB each way, medians of three),
// _idle_cpu (ms of the server's CPU per second, a client connected,
// impl=uartix_own_port a port the library opens for itself) and serve_rss;
// then 256 raw ports in one process (16 with --quick): serve256_throughput,
// _cpu_per_mb, _ready (ms until every line passed a byte on), _memory_per_port,
// _idle_cpu and _threads, for impl=uartix_serve_shared (the shared receive
// loop), uartix_serve and ser2net; ratios against ser2net (x_ser2net).
//
// Every figure is printed as one machine-readable line
//   impl=<uartix|raw|raw_256|raw_4k|raw_1m|raw_control|raw_epoll|raw_epoll_core|uartix_pool|uartix_rfc2217|
//        uartix_socket|uartix_socket_echo|uartix_socket_sync|tcp_socket|pyserial_rfc2217|uartix_serve|
//        uartix_serve_shared|uartix_own_port|ser2net>
//   metric=<name> value=<number> unit=<unit>
// followed by a table. A missing ser2net or pyserial skips its rows with a
// note. The exit status is non-zero when a byte was lost or
// reordered, or when a phase could not run; never because of a speed.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "MasterProcess.h"
#include "Options.h"
#include "Phases.h"
#include "Results.h"
#include "ServedPorts.h"
#include "Support.h"
#include "Uartix/SerialPort.h"

namespace bench
{
namespace
{

const char* const kPhases[] = {"idle",     "latency",   "throughput", "stream",
                               "framegap", "manyports", "network",    "framegap_fine",
                               "slowreader", "tap", "serve"};

int run(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--masters-child") == 0)
        return mastersChild();
    if (argc >= 2 && std::strcmp(argv[1], "--serve-child") == 0)
        return serveChild(argc, argv);
    Options opt;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--quick") == 0)
        {
            opt.quick = true;
            opt.idleSeconds = 0.5;
            opt.warmup = 50;
            opt.roundTrips = 200;
            opt.throughputBytes = 4ull << 20;
            opt.throughputRounds = 1;
            opt.streamSeconds = 0.5;
            opt.manyPortsIdleSeconds = 0.5;
            opt.manyPortsRounds = 1;
        }
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc &&
                 std::find(std::begin(kPhases), std::end(kPhases), std::string(argv[i + 1])) !=
                     std::end(kPhases))
        {
            opt.only = argv[++i];
        }
        else if (std::strcmp(argv[i], "--ports") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0)
        {
            opt.manyPortsCount = std::atoi(argv[++i]);
        }
        else
        {
            std::fprintf(stderr,
                         "usage: %s [--quick] "
                         "[--only idle|latency|throughput|stream|framegap|framegap_fine|manyports|network|slowreader|tap|serve] "
                         "[--ports N]\n",
                         argv[0]);
            return 2;
        }
    }

    raiseDescriptorLimit();
    {
        tovenar::Uartix probe;
        std::printf("# %s, %s run\n", probe.getVersion().c_str(), opt.quick ? "quick" : "full");
    }

    auto wanted = [&opt](const char* phase) { return opt.only.empty() || opt.only == phase; };
    if (wanted("idle"))
        for (Impl impl : {Impl::Uartix, Impl::Raw})
        {
            idlePhase(impl, 1, opt);
            idlePhase(impl, 8, opt);
        }
    if (wanted("latency"))
        latencyPhase(opt);
    if (wanted("throughput"))
        throughputPhase(opt);
    if (wanted("stream"))
    {
        streamPhase(Impl::Uartix, 30, opt);
        streamPhase(Impl::Uartix, 0, opt);
        streamPhase(Impl::Raw, 0, opt);
    }
    if (wanted("framegap"))
        frameGapPhase(opt);
    if (wanted("framegap_fine"))
        fineFrameGapPhase(opt);
    if (wanted("manyports"))
        manyPortsPhase(opt);
    if (wanted("network"))
        networkPhase(opt);
    if (wanted("slowreader"))
        slowReaderPhase(opt);
    if (wanted("tap"))
        tapPhase(opt);
    if (wanted("serve"))
        servePhase(opt);

    for (const char* q : {"p50", "p99"})
    {
        const std::string metric = std::string("framegap_fine_overshoot_") + q;
        reportRatio(metric, metric + "_ratio");
    }
    reportRatio("rtt_p50", "rtt_p50_ratio");
    reportRatio("rtt_p99", "rtt_p99_ratio");
    for (const char* kind : {"split", "single"})
        for (const char* q : {"p50", "p99"})
        {
            const std::string metric = std::string("framegap_") + kind + "_overshoot_" + q;
            reportRatio(metric, metric + "_ratio");
        }
    {
        const Figure* timed = findFigure("uartix", "stream_i30_cpu");
        const Figure* direct = findFigure("uartix", "stream_i0_cpu");
        if (timed != nullptr && direct != nullptr && direct->value > 0.0)
            report("uartix", "stream_i30_vs_i0_cpu_ratio", timed->value / direct->value, "x_i0");
        const Figure* timedRx = findFigure("uartix", "stream_i30_rx_cpu");
        const Figure* directRx = findFigure("uartix", "stream_i0_rx_cpu");
        if (timedRx != nullptr && directRx != nullptr && directRx->value > 0.0)
            report("uartix", "stream_i30_vs_i0_rx_cpu_ratio", timedRx->value / directRx->value,
                   "x_i0");
    }

    printTable();
    printManyPortsTable();
    printNetworkTable();
    if (failureCount() != 0)
    {
        std::fprintf(stderr, "\n%zu failure(s)\n", failureCount());
        return 1;
    }
    return 0;
}

} // namespace
} // namespace bench

int main(int argc, char** argv)
{
    return bench::run(argc, argv);
}
