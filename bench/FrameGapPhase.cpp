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

#include "Results.h"
#include "Support.h"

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
    // Frames up to the first wrong byte are known to have come whole.
    const std::uint64_t intact = std::min<std::uint64_t>(h.bytes(), h.check().firstBad());
    c.lost = times.size() - std::min<std::uint64_t>(intact / kFrameBytes, times.size());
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

} // namespace bench
