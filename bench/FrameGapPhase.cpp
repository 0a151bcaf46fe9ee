// Quiet-line announcements: Modbus-RTU-like frames, in one write or as two
// halves, and how long after a frame's end the quiet line is announced.
#include "Phases.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RawReceiver.h"
#include "Results.h"
#include "Support.h"
#include "UartixReceiver.h"

namespace bench
{

namespace
{

constexpr unsigned int kFrameGapMs = 5; // the read interval timeout T
constexpr std::size_t kFrameBytes = 64;
// A split frame's halves are 1 ms apart; 12 ms of silence follow its end
// (more than 2 T), so one frame's announcement is due well before the next.
constexpr long kHalfGapNs = 1000000;
constexpr long kFramePeriodNs = 13000000;

// wallSeconds() before the first and the last write() of a frame, and
// after the last one returned: the frame's end.
struct FrameTimes
{
    double firstWrite = 0.0;
    double lastWrite = 0.0;
    double end = 0.0;
};

// Frame k is bytes k * 64 onwards of the pattern, written at @p start + k
// periods: whole, or as two halves 1 ms apart.
bool writeFrames(int fd, bool split, timespec start, std::vector<FrameTimes>& times)
{
    char frame[kFrameBytes];
    const std::size_t first = split ? kFrameBytes / 2 : kFrameBytes;
    for (std::size_t k = 0; k < times.size(); ++k, addNanoseconds(start, kFramePeriodNs))
    {
        fillPattern(frame, k * kFrameBytes, kFrameBytes);
        sleepUntil(start);
        FrameTimes& t = times[k];
        t.firstWrite = t.lastWrite = wallSeconds();
        if (!writeAll(fd, frame, first))
            return false;
        if (split)
        {
            timespec half = start;
            addNanoseconds(half, kHalfGapNs);
            sleepUntil(half);
            t.lastWrite = wallSeconds();
            if (!writeAll(fd, frame + first, kFrameBytes - first))
                return false;
        }
        t.end = wallSeconds();
    }
    return true;
}

// Frames up to the first wrong byte are known to have come whole.
std::uint64_t framesLost(const Handler& h, std::size_t frames, std::size_t frameBytes)
{
    const std::uint64_t intact = std::min<std::uint64_t>(h.bytes(), h.check().firstBad());
    return frames - std::min<std::uint64_t>(intact / frameBytes, frames);
}

struct FrameGapCount
{
    std::vector<double> overshootUs;
    int early = 0;  // came less than T after the last write began, or carried less than a frame
    int proven = 0; // early whatever the machine did meanwhile (see countFrames)
    int cut = 0;    // part of a frame whose rest was already in the kernel (see countFrames)
    int merged = 0; // carried more than one frame
    std::uint64_t lost = 0;
};

// Sorts one line's announcements against its frames.
FrameGapCount countFrames(const Handler& h, const std::vector<FrameTimes>& times, bool split)
{
    FrameGapCount c;
    const double interval = kFrameGapMs * 1e-3;
    std::uint64_t received = 0;
    for (const Handler::Announcement& a : h.announcements())
    {
        const std::uint64_t n = a.bytes > 0 ? static_cast<std::uint64_t>(a.bytes) : 0;
        received += n;
        if (n > kFrameBytes)
            ++c.merged;
        bool early = n < kFrameBytes || received % kFrameBytes != 0;
        if (n > 0 && received <= times.size() * kFrameBytes)
        {
            const std::uint64_t last = received - 1; // the last byte it carries
            const FrameTimes& f = times[last / kFrameBytes];
            const bool firstHalf = split && last % kFrameBytes < kFrameBytes / 2;
            const std::uint64_t writeStart =
                last - last % kFrameBytes + (split && !firstHalf ? kFrameBytes / 2 : 0);
            // No byte comes before its write() begins. An announcement of
            // the bytes of one write alone, nothing older waiting, less than
            // T after that write began, is early whatever held up the writer
            // or the pty. (With older bytes in it, the quiet may rightly have
            // been seen after those, the newer ones read by a late slot.)
            if (received - n == writeStart &&
                a.at - (firstHalf ? f.firstWrite : f.lastWrite) < interval)
                ++c.proven;
            // Ending inside a frame whose last write had returned before
            // the announcement began, its halves less than T apart: the
            // rest was in the kernel, and the line had not been quiet.
            if (received % kFrameBytes != 0 && f.end < a.at &&
                f.lastWrite - f.firstWrite < interval)
                ++c.cut;
            if (received % kFrameBytes == 0)
            {
                c.overshootUs.push_back((a.at - f.end - interval) * 1e6);
                // Judged from the start of the last write, not its return: a
                // writer preempted inside write() returns milliseconds after
                // its bytes came, but they never come before it begins.
                early = early || a.at - f.lastWrite < interval;
            }
        }
        if (early)
            ++c.early;
    }
    c.lost = framesLost(h, times.size(), kFrameBytes);
    return c;
}

} // namespace

// A flood beside the frames, as the throughput phase makes it: a writer
// and a draining sink on each of its lines, until told to stop.
class Load
{
public:
    bool start()
    {
        for (Impl impl : {Impl::Uartix, Impl::Raw})
        {
            m_lines.emplace_back(new Line);
            if (!openLine(*m_lines.back(), impl, Behaviour::Sink, 0, kLargeRing))
                return false;
        }
        for (auto& line : m_lines)
        {
            const int fd = line->pty.master();
            m_writers.emplace_back(
                [this, fd]
                {
                    writePatternWith(UINT64_MAX, [this, fd](const char* data, std::size_t n)
                                     { return !m_stop.load() && writeAll(fd, data, n); });
                });
        }
        return true;
    }

    // Stops the writers, then the receivers; the bytes the flood carried.
    std::uint64_t stop()
    {
        m_stop = true;
        for (std::thread& w : m_writers)
            w.join();
        std::uint64_t bytes = 0;
        for (auto& line : m_lines)
        {
            line->receiver->stop();
            bytes += line->receiver->handler().bytes();
            if (!line->receiver->handler().check().intact())
                fail("framegap: the flood beside it lost or reordered bytes");
        }
        return bytes;
    }

private:
    std::vector<std::unique_ptr<Line>> m_lines;
    std::vector<std::thread> m_writers;
    std::atomic<bool> m_stop{false};
};

// 5. Frame gaps: both variants announce a quiet line after T = 5 ms, beside
// a flood on other lines. Several lines of each kind run at once (library
// and raw loop, split and single-write frames), each with its own writer,
// their schedules spread over the period so one line's announcement does
// not meet another's writes; a full run makes 20,000 frames of each kind,
// enough to show a fault of one frame in a thousand.
void frameGapPhase(const Options& opt)
{
    struct FrameLine
    {
        Impl impl;
        bool split;
        Line line;
        std::vector<FrameTimes> times;
        bool writeOk = true;
    };
    const std::size_t linesPerKind = opt.quick ? 1 : 4;
    const std::size_t frames = opt.quick ? 150 : 5000; // per line
    std::vector<std::unique_ptr<FrameLine>> lines;
    for (std::size_t k = 0; k < linesPerKind; ++k)
        for (Impl impl : {Impl::Uartix, Impl::Raw})
            for (bool split : {true, false})
                lines.emplace_back(new FrameLine{impl, split, {}, {}, true});
    for (auto& l : lines)
    {
        if (!openLine(l->line, l->impl, Behaviour::Sink, kFrameGapMs, kSmallRing))
            return fail(std::string(implName(l->impl)) + " framegap: cannot open a line");
        l->line.receiver->handler().logAnnouncements();
        l->line.receiver->handler().expect(frames * kFrameBytes);
        l->times.resize(frames);
    }
    Load load;
    if (!load.start())
        return fail("framegap: cannot open the flood's lines");
    sleepSeconds(0.05);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    addNanoseconds(start, 20000000);
    const double floodStart = wallSeconds();
    std::vector<std::thread> writers;
    for (std::size_t v = 0; v < lines.size(); ++v)
    {
        timespec at = start;
        addNanoseconds(at, static_cast<long>(v) * kFramePeriodNs / static_cast<long>(lines.size()));
        FrameLine& l = *lines[v];
        writers.emplace_back([&l, at]
                             { l.writeOk = writeFrames(l.line.pty.master(), l.split, at, l.times); });
    }
    for (std::thread& w : writers)
        w.join();
    for (auto& l : lines)
        l->line.receiver->handler().waitForTarget(2.0); // the last frame is due after T
    const double floodMb = static_cast<double>(load.stop()) / 1e6;
    report("uartix", "framegap_flood_beside", floodMb / (wallSeconds() - floodStart), "MB/s");
    for (auto& l : lines)
        l->line.receiver->stop();

    // Each kind's lines together.
    struct Kind
    {
        Impl impl;
        bool split;
        FrameGapCount c;
        bool writeOk = true;
    };
    std::vector<Kind> kinds;
    for (Impl impl : {Impl::Uartix, Impl::Raw})
        for (bool split : {true, false})
            kinds.push_back({impl, split, {}, true});
    for (Kind& k : kinds)
        for (auto& l : lines)
        {
            if (l->impl != k.impl || l->split != k.split)
                continue;
            const FrameGapCount c = countFrames(l->line.receiver->handler(), l->times, l->split);
            k.c.overshootUs.insert(k.c.overshootUs.end(), c.overshootUs.begin(), c.overshootUs.end());
            k.c.early += c.early;
            k.c.proven += c.proven;
            k.c.cut += c.cut;
            k.c.merged += c.merged;
            k.c.lost += c.lost;
            k.writeOk = k.writeOk && l->writeOk;
        }
    const std::size_t framesPerKind = frames * linesPerKind;
    for (const Kind& k : kinds)
    {
        const std::string name = implName(k.impl);
        const std::string prefix = std::string("framegap_") + (k.split ? "split" : "single");
        if (!k.writeOk)
        {
            fail(name + " " + prefix + ": writing to the master failed");
            continue;
        }
        const FrameGapCount& c = k.c;
        reportSpread(name, prefix + "_overshoot", c.overshootUs, "us");
        report(name, prefix + "_early", c.early, "count");
        report(name, prefix + "_early_proven", c.proven, "count");
        report(name, prefix + "_cut", c.cut, "count");
        report(name, prefix + "_merged", c.merged, "count");
        report(name, prefix + "_lost", static_cast<double>(c.lost), "count");
        report(name, prefix + "_frames", static_cast<double>(framesPerKind), "count");
        if (k.impl != Impl::Uartix)
            continue;
        if (c.lost > 0)
            fail(name + " " + prefix + ": " + std::to_string(c.lost) +
                 " frame(s) lost, incomplete or out of order");
        if (c.cut > 0)
            fail(name + " " + prefix + ": " + std::to_string(c.cut) +
                 " frame(s) announced in part, the rest already written");
        if (c.proven > 0)
            fail(name + " " + prefix + ": " + std::to_string(c.proven) +
                 " announcement(s) less than the interval after their bytes were written");
        // Other early announcements come from a writer or pty held up for
        // milliseconds (a half frame then rightly looks like a frame); this
        // machine's noise makes about 1 % of them. One on every other frame
        // is a fault, such as a quiet time that a chunk does not restart.
        if (static_cast<std::size_t>(c.early) > framesPerKind / 4)
            fail(name + " " + prefix + ": early on " + std::to_string(c.early) + " of " +
                 std::to_string(framesPerKind) + " frames");
        else if (c.early > c.proven)
            std::fprintf(stderr, "note: %s %s: %d early announcement(s) not proven early\n",
                         name.c_str(), prefix.c_str(), c.early - c.proven);
    }
}

namespace
{

// Sub-millisecond framing as Modbus RTU has it above 19200 baud: a read
// interval of 1.75 ms (3.5 character times there), and the bytes of a
// frame up to 750 us apart (its 1.5-character limit). A frame of 16 bytes
// is four writes of 4 bytes, begun 750 us apart; 5.75 ms of quiet follow.
constexpr unsigned int kFineIntervalUs = 1750;
constexpr std::size_t kFineFrameBytes = 16;
constexpr std::size_t kFinePieces = 4;
constexpr std::size_t kFinePieceBytes = kFineFrameBytes / kFinePieces;
constexpr long kFinePieceGapNs = 750000;
constexpr long kFinePeriodNs = 8000000;
// The library's timer thread asks for this much timer slack; so does the
// raw loop here, for a fair comparison.
constexpr unsigned long kFineSlackNs = 1000;
// How late the library's quick announcements may come past the raw loop's.
// The interval is given in whole microseconds and waited for to the
// nanosecond, so its own rounding is under 1 us, plus the 1 us of slack;
// the rest is scheduling: the library's announcement takes a wake-up of
// the timer thread and a readFrame() more than the raw loop's. Judged on
// the tenth percentile: on a two-core machine kept busy by other work the
// median of either variant moved between 60 us and 3 ms from run to run,
// while the quickest tenth stayed under 65 us, level with the raw loop's; an
// interval rounded up to whole milliseconds puts all of it 250 us late.
constexpr double kFineRoundingUs = 1.0 + kFineSlackNs / 1000.0;
constexpr double kFineSchedulingUs = 150.0;

// wallSeconds() before and after each piece's write(), frame by frame.
struct PieceTimes
{
    double begin[kFinePieces] = {};
    double end[kFinePieces] = {};
};

bool writeFineFrames(int fd, timespec start, std::vector<PieceTimes>& times)
{
    char frame[kFineFrameBytes];
    for (std::size_t k = 0; k < times.size(); ++k, addNanoseconds(start, kFinePeriodNs))
    {
        fillPattern(frame, k * kFineFrameBytes, kFineFrameBytes);
        timespec at = start;
        for (std::size_t p = 0; p < kFinePieces; ++p, addNanoseconds(at, kFinePieceGapNs))
        {
            sleepUntil(at);
            times[k].begin[p] = wallSeconds();
            if (!writeAll(fd, frame + p * kFinePieceBytes, kFinePieceBytes))
                return false;
            times[k].end[p] = wallSeconds();
        }
    }
    return true;
}

struct FineCount
{
    std::vector<double> overshootUs;
    int split = 0;      // ended inside a frame
    int splitTight = 0; // ... that began in it, its next piece's write ending less than
                        // the interval after this piece's write began

    int earlyProven = 0;  // less than the interval after its last bytes' write began
    int merged = 0;       // carried bytes of two frames
    std::uint64_t lost = 0;
};

FineCount countFineFrames(const Handler& h, const std::vector<PieceTimes>& times)
{
    FineCount c;
    const double interval = kFineIntervalUs * 1e-6;
    std::uint64_t received = 0;
    for (const Handler::Announcement& a : h.announcements())
    {
        if (a.bytes <= 0)
            continue;
        const std::uint64_t first = received;
        received += static_cast<std::uint64_t>(a.bytes);
        const std::uint64_t last = received - 1;
        if (last >= times.size() * kFineFrameBytes)
            continue;
        const std::size_t frame = static_cast<std::size_t>(last / kFineFrameBytes);
        const std::size_t piece = static_cast<std::size_t>(last % kFineFrameBytes / kFinePieceBytes);
        const PieceTimes& t = times[frame];
        if (first / kFineFrameBytes != frame)
            ++c.merged;
        // No byte arrives before its write() begins.
        if (a.at - t.begin[piece] < interval)
            ++c.earlyProven;
        if (received % kFineFrameBytes == 0)
        {
            c.overshootUs.push_back((a.at - t.end[kFinePieces - 1] - interval) * 1e6);
            continue;
        }
        ++c.split;
        // The writer left less than the interval between the two pieces.
        // Not proof of a fault: a pty hands written bytes to the reader
        // through a kernel worker, which a loaded machine holds up.
        if (first / kFineFrameBytes == frame && piece + 1 < kFinePieces &&
            t.end[piece + 1] - t.begin[piece] < interval)
            ++c.splitTight;
    }
    c.lost = framesLost(h, times.size(), kFineFrameBytes);
    return c;
}

} // namespace

// 5b. Sub-millisecond frame gaps: the library with a 1.75 ms interval,
// each announcement taking the frame just ended with readFrame(), beside
// the raw loop with the same interval and the same 1 us of timer slack,
// two lines at once, their schedules half a period apart.
void fineFrameGapPhase(const Options& opt)
{
    const std::size_t frames = opt.quick ? 150 : 5000;
    Line lines[2];
    const Impl impls[2] = {Impl::Uartix, Impl::Raw};
    std::vector<PieceTimes> times[2];
    bool writeOk[2] = {true, true};
    for (int v = 0; v < 2; ++v)
    {
        if (!lines[v].pty.open())
            return fail("framegap_fine: cannot open a pseudo-terminal");
        lines[v].receiver = makeReceiver(impls[v], Behaviour::Sink, kSmallRing);
        lines[v].receiver->handler().logAnnouncements();
        lines[v].receiver->handler().expect(frames * kFineFrameBytes);
        times[v].resize(frames);
    }
    auto* port = static_cast<UartixReceiver*>(lines[0].receiver.get());
    if (!port->start(lines[0].pty, 1, kSmallRing))
        return fail("uartix framegap_fine: cannot open the line");
    port->setIntervalUs(kFineIntervalUs);
    port->setFrameReads(true);
    if (!static_cast<RawReceiver*>(lines[1].receiver.get())
             ->startFine(lines[1].pty, kFineIntervalUs, kSmallRing, kFineSlackNs))
        return fail("raw framegap_fine: cannot open the line");
    sleepSeconds(0.05);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    addNanoseconds(start, 20000000);
    std::vector<std::thread> writers;
    for (int v = 0; v < 2; ++v)
    {
        timespec at = start;
        addNanoseconds(at, v * kFinePeriodNs / 2);
        writers.emplace_back([&, v, at] { writeOk[v] = writeFineFrames(lines[v].pty.master(), at, times[v]); });
    }
    for (std::thread& w : writers)
        w.join();
    for (Line& l : lines)
    {
        l.receiver->handler().waitForTarget(2.0);
        l.receiver->stop();
    }

    FineCount counts[2];
    double quick[2] = {-1.0, -1.0}; // overshoot's tenth percentile; -1: no frame came whole
    for (int v = 0; v < 2; ++v)
    {
        counts[v] = countFineFrames(lines[v].receiver->handler(), times[v]);
        if (!counts[v].overshootUs.empty())
        {
            std::vector<double> sorted = counts[v].overshootUs;
            std::sort(sorted.begin(), sorted.end());
            quick[v] = percentile(sorted, 0.10);
        }
    }
    for (int v = 0; v < 2; ++v)
    {
        const std::string name = implName(impls[v]);
        const std::string prefix = "framegap_fine";
        if (!writeOk[v])
        {
            fail(name + " " + prefix + ": writing to the master failed");
            continue;
        }
        const FineCount& c = counts[v];
        if (quick[v] >= 0.0)
            report(name, prefix + "_overshoot_p10", quick[v], "us");
        reportSpread(name, prefix + "_overshoot", c.overshootUs, "us");
        report(name, prefix + "_split", c.split, "count");
        report(name, prefix + "_split_tight", c.splitTight, "count");
        report(name, prefix + "_early_proven", c.earlyProven, "count");
        report(name, prefix + "_merged", c.merged, "count");
        report(name, prefix + "_lost", static_cast<double>(c.lost), "count");
        report(name, prefix + "_frames", static_cast<double>(frames), "count");
        if (impls[v] != Impl::Uartix)
            continue;
        if (c.lost > 0)
            fail(name + " " + prefix + ": " + std::to_string(c.lost) + " frame(s) lost, incomplete or out of order");
        if (c.earlyProven > 0)
            fail(name + " " + prefix + ": " + std::to_string(c.earlyProven) +
                 " announcement(s) before the line could have been quiet");
        if (quick[0] < 0.0 || quick[1] < 0.0)
            fail(name + " " + prefix + ": no whole frame announced to compare the overshoot with");
        else if (quick[0] > quick[1] + kFineRoundingUs + kFineSchedulingUs)
        {
            char what[200];
            std::snprintf(what, sizeof what,
                          ": overshoot p10 %.0f us, more than %.0f us past the raw loop's %.0f us: "
                          "the %u us interval is armed longer than asked",
                          quick[0], kFineRoundingUs + kFineSchedulingUs, quick[1], kFineIntervalUs);
            fail(name + " " + prefix + what);
        }
        if (c.split > 0)
            std::fprintf(stderr, "note: %s %s: %d frame(s) split, %d of them between writes less than the interval apart\n",
                         name.c_str(), prefix.c_str(), c.split, c.splitTight);
    }
}

} // namespace bench
