// DTR across a close and the next open on a 16550A, read from QEMU's trace
// of every write to the UART's modem control register: what hang-up on
// close (HUPCL) off spares a board that resets on DTR, and what the line
// does when DTR is wanted low before open().
#include <gtest/gtest.h>

#include <poll.h>
#include <termios.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "GuestSupport.h"
#include "Uartix/SerialPort.h"

using namespace tovenar;

namespace
{

constexpr unsigned kMcr = 4;     // modem control register
constexpr unsigned kScratch = 7; // scratch register: the trace's markers
constexpr int kDtr = 0x01;
// The harness's markers (run_guest.py), and the steps between them.
constexpr unsigned char kBegin = 0xC3;
constexpr unsigned char kEnd = 0x3C;
constexpr unsigned char kClosed = 0x01;
constexpr unsigned char kOpened = 0x02;

struct Write
{
    unsigned reg;
    int value;
    long long us; // host time since the begin marker: TCG's, not the guest's
};

/// The writes to ttyS2's modem control and scratch registers between
/// begin() and end(), as the harness read them from QEMU's trace. The
/// harness answers on ttyS1, held open throughout so that its own open
/// writes nothing into the window.
class McrTrace
{
public:
    McrTrace() : m_fd(::open(guest::kBreakUart, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
        termios tio;
        if (m_fd < 0 || ::tcgetattr(m_fd, &tio) != 0)
            return;
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        ::tcsetattr(m_fd, TCSANOW, &tio);
        ::tcflush(m_fd, TCIFLUSH);
    }
    ~McrTrace()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    McrTrace(const McrTrace&) = delete;
    McrTrace& operator=(const McrTrace&) = delete;

    bool ok() const { return m_fd >= 0; }

    /// The chip's register now, and the begin marker.
    void begin()
    {
        m_before = guest::readIoPort(guest::kEchoUartIo + kMcr);
        mark(kBegin);
    }
    static void mark(unsigned char step) { guest::writeIoPort(guest::kEchoUartIo + kScratch, step); }

    /// The end marker, then the harness's report; false without one.
    bool end(std::vector<Write>& writes)
    {
        mark(kEnd);
        guest::cue("uart-writes");
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
        {
            pollfd p = {m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char block[512];
            const ssize_t n = ::read(m_fd, block, sizeof block);
            if (n > 0)
                line.append(block, static_cast<size_t>(n));
        }
        const std::size_t start = line.find("uart-writes ");
        if (start == std::string::npos)
            return false;
        std::istringstream words(line.substr(start + 12));
        writes.clear();
        for (std::string word; words >> word;)
        {
            unsigned reg = 0, value = 0;
            long long us = 0;
            if (std::sscanf(word.c_str(), "%u=%x@%lld", &reg, &value, &us) == 3)
                writes.push_back({reg, static_cast<int>(value), us});
        }
        return !writes.empty() && writes.front().value == kBegin && writes.back().value == kEnd;
    }

    /// The modem control register before begin().
    int before() const { return m_before; }

private:
    int m_fd;
    int m_before = -1;
};

/// DTR's level after each write, from the level before; the DTR edges
/// with the step they came in (the last marker before them).
struct DtrEdge
{
    unsigned char step;
    bool rising;
    long long us;
};

std::vector<DtrEdge> dtrEdges(int before, const std::vector<Write>& writes, int& mcrWrites)
{
    std::vector<DtrEdge> edges;
    bool level = (before & kDtr) != 0;
    unsigned char step = kBegin;
    mcrWrites = 0;
    for (const Write& w : writes)
    {
        if (w.reg == kScratch)
            step = static_cast<unsigned char>(w.value);
        if (w.reg != kMcr)
            continue;
        ++mcrWrites;
        const bool now = (w.value & kDtr) != 0;
        if (now != level)
            edges.push_back({step, now, w.us});
        level = now;
    }
    return edges;
}

std::string describe(const std::vector<Write>& writes)
{
    std::string text;
    for (const Write& w : writes)
    {
        char word[48];
        std::snprintf(word, sizeof word, " %s=%02x@%lldus", w.reg == kMcr ? "MCR" : "SCR", w.value, w.us);
        text += word;
    }
    return text;
}

/// Leaves ttyS2 with hang-up on close as the kernel gives it, whatever a
/// case did.
struct HangUpRestored
{
    ~HangUpRestored()
    {
        Uartix port(guest::kEchoUart);
        port.setHangUpOnClose(true);
        if (port.open())
            port.close();
    }
};

/// One session on ttyS2 that ends with hang-up on close @p hangUp and DTR
/// @p dtr; then the window: its close, and a new port's open with @p
/// wantDtr (Keep: no call) and its close.
bool closeThenOpen(bool hangUp, bool dtr, AtOpen wantDtr, int& before, std::vector<Write>& writes)
{
    McrTrace trace;
    if (!trace.ok())
        return false;
    Uartix first(guest::kEchoUart);
    if (!first.open() || !first.setHangUpOnClose(hangUp))
        return false;
    first.setDtr(dtr);
    trace.begin();
    first.close();
    McrTrace::mark(kClosed);
    Uartix next(guest::kEchoUart);
    if (wantDtr != AtOpen::Keep)
        next.setDtr(wantDtr == AtOpen::On);
    const bool opened = next.open();
    McrTrace::mark(kOpened);
    next.close();
    before = trace.before();
    return trace.end(writes) && opened;
}

} // namespace

TEST(HangUpOnClose16550, AfterASessionClosedWithHangUpOffTheNextOpenMakesNoDtrEdge)
{
    HangUpRestored restore;
    struct Case
    {
        bool hangUp;
        const char* name;
    };
    for (const Case c : {Case{false, "hang-up off"}, Case{true, "hang-up on"}})
    {
        SCOPED_TRACE(c.name);
        int before = -1;
        std::vector<Write> writes;
        ASSERT_TRUE(closeThenOpen(c.hangUp, true, AtOpen::Keep, before, writes)) << describe(writes);
        ASSERT_GE(before, 0);
        int mcrWrites = 0;
        const std::vector<DtrEdge> edges = dtrEdges(before, writes, mcrWrites);
        std::printf("%s: before MCR=%02x;%s\n", c.name, before, describe(writes).c_str());
        EXPECT_NE(before & kDtr, 0) << "the first session had DTR up";
        // The driver writes the register at the close and at the open (its
        // interrupt gate, OUT2) in either case: the trace did see them.
        EXPECT_GE(mcrWrites, 2);
        if (!c.hangUp)
        {
            EXPECT_TRUE(edges.empty()) << edges.size() << " DTR edges";
        }
        else
        {
            // The kernel drops DTR at each close and raises it at the open:
            // the reset that hang-up off spares.
            ASSERT_EQ(edges.size(), 3u);
            EXPECT_FALSE(edges[0].rising);
            EXPECT_EQ(edges[0].step, kBegin) << "the fall comes with the close";
            EXPECT_TRUE(edges[1].rising);
            EXPECT_EQ(edges[1].step, kClosed) << "the rise comes with the open";
            EXPECT_FALSE(edges[2].rising);
            EXPECT_EQ(edges[2].step, kOpened) << "and the fall with its close";
        }
    }
}

TEST(HangUpOnClose16550, DtrWantedLowBeforeOpenIsRaisedByTheKernelThenLowered)
{
    HangUpRestored restore;
    // DTR as the last session left it: down (hang-up on dropped it, or the
    // session lowered it and hang-up off kept it so). Either way the
    // kernel raises DTR as the next open starts the port, and the library
    // lowers it once it has the descriptor: a pulse it cannot avoid.
    struct Case
    {
        bool hangUp;
        bool dtr;
        const char* name;
    };
    for (const Case c : {Case{true, true, "after hang-up on"}, Case{false, false, "after hang-up off with DTR low"}})
    {
        SCOPED_TRACE(c.name);
        int before = -1;
        std::vector<Write> writes;
        ASSERT_TRUE(closeThenOpen(c.hangUp, c.dtr, AtOpen::Off, before, writes)) << describe(writes);
        int mcrWrites = 0;
        const std::vector<DtrEdge> all = dtrEdges(before, writes, mcrWrites);
        std::printf("%s: before MCR=%02x;%s\n", c.name, before, describe(writes).c_str());
        std::vector<DtrEdge> atOpen;
        for (const DtrEdge& e : all)
            if (e.step == kClosed)
                atOpen.push_back(e);
        ASSERT_EQ(atOpen.size(), 2u) << "a rise by the kernel, then the fall the library asked for";
        EXPECT_TRUE(atOpen[0].rising);
        EXPECT_FALSE(atOpen[1].rising);
        std::printf("%s: DTR up for %lld us of host time (TCG)\n", c.name, atOpen[1].us - atOpen[0].us);
    }
    // And DTR is down on the chip while such a port is open.
    Uartix port(guest::kEchoUart);
    port.setDtr(false);
    ASSERT_TRUE(port.open());
    EXPECT_EQ(guest::readIoPort(guest::kEchoUartIo + kMcr) & kDtr, 0);
}

TEST(Reconfigure16550, ANewRateReachesTheDivisorAndLeavesDtrAndRtsAlone)
{
    HangUpRestored restore;
    McrTrace trace;
    ASSERT_TRUE(trace.ok());
    Uartix port(guest::kEchoUart);
    ASSERT_TRUE(port.open());
    EXPECT_EQ(guest::readDivisor(guest::kEchoUartIo), 12); // 115200 / 9600
    const int lines = guest::readIoPort(guest::kEchoUartIo + kMcr);
    trace.begin();
    port.setBaudRate(19200);
    port.setStopBits(StopTwo);
    const bool applied = port.reconfigure();
    McrTrace::mark(kOpened);
    std::vector<Write> writes;
    const bool traced = trace.end(writes);
    EXPECT_TRUE(applied) << port.getLastErrorString();
    ASSERT_TRUE(traced) << describe(writes);
    std::printf("reconfigure: before MCR=%02x;%s\n", trace.before(), describe(writes).c_str());
    EXPECT_EQ(guest::readDivisor(guest::kEchoUartIo), 6); // 115200 / 19200
    // The driver may write the modem control register as it sets the new
    // line up, but never with DTR or RTS changed: no pulse on either.
    constexpr int kRts = 0x02;
    int mcrWrites = 0;
    EXPECT_TRUE(dtrEdges(trace.before(), writes, mcrWrites).empty());
    for (const Write& w : writes)
    {
        if (w.reg == kMcr)
        {
            EXPECT_EQ(w.value & (kDtr | kRts), lines & (kDtr | kRts)) << describe(writes);
        }
    }
    EXPECT_EQ(guest::readIoPort(guest::kEchoUartIo + kMcr), lines);
    EXPECT_TRUE(port.isOpened());
    port.close();
}
