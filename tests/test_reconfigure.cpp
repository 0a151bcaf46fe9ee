// reconfigure(): the stored line settings applied to an open port without
// closing it. On pseudo-terminal pairs (what the line keeps, what a refusal
// leaves, bytes waiting on the line), on the ports that cannot do it, and
// through a real ser2net and a server that never answers.
//
// A pty forces CS8 and clears PARENB whatever is asked, so this executable
// interposes ioctl to see the records the library writes (TCSETS2) and the
// modem-line requests it makes on the port's descriptor; when told to, it
// also reports another output speed on the read after a write, as a driver
// that cannot make the rate would.

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "OpenWatch.h"
#include "ScriptedServer.h"
#include "Ser2Net.h"
#include "wire/Termios2.h"
#include "TestSupport.h"
#include "Uartix/SerialPort.h"

using namespace tovenar;
using testsupport::OpenWatch;
using testsupport::PtyPair;
using testsupport::ScriptedServer;
using testsupport::Ser2Net;
using testsupport::waitFor;
using uartix_detail::termios2;

namespace
{

// The spy's view of one descriptor, the port's.
std::atomic<int> g_watchedFd{-1};
std::atomic<int> g_lineRequests{0};  // TCGETS2 and TCSETS2
std::atomic<int> g_lineWrites{0};    // TCSETS2
std::atomic<int> g_modemRequests{0}; // TIOCMBIS, TIOCMBIC, TIOCMSET
std::atomic<std::uint32_t> g_lastCflag{0};
std::atomic<std::uint32_t> g_lastIflag{0};
// Non-zero: the next TCGETS2 after a TCSETS2 reports this output speed.
std::atomic<std::uint32_t> g_speedReported{0};
std::atomic<bool> g_afterWrite{false};

int spyIoctl(int fd, unsigned long request, void* arg)
{
    const bool watched = fd == g_watchedFd.load() && fd >= 0;
    if (watched)
    {
        if (request == uartix_detail::kTcgets2 || request == uartix_detail::kTcsets2)
            ++g_lineRequests;
        if (request == TIOCMBIS || request == TIOCMBIC || request == TIOCMSET)
            ++g_modemRequests;
        if (request == uartix_detail::kTcsets2 && arg != nullptr)
        {
            ++g_lineWrites;
            g_lastCflag = static_cast<const termios2*>(arg)->c_cflag;
            g_lastIflag = static_cast<const termios2*>(arg)->c_iflag;
            g_afterWrite = true;
        }
    }
    const int result = testsupport::realIoctl(fd, request, arg);
    if (watched && request == uartix_detail::kTcgets2 && result == 0 && g_speedReported.load() != 0 &&
        g_afterWrite.exchange(false))
        static_cast<termios2*>(arg)->c_ospeed = g_speedReported.load();
    return result;
}

} // namespace

UARTIX_TEST_IOCTL_STAND_IN(spyIoctl)

namespace
{

termios2 lineOf(int fd)
{
    termios2 ext{};
    EXPECT_EQ(testsupport::realIoctl(fd, uartix_detail::kTcgets2, &ext), 0) << std::strerror(errno);
    return ext;
}

::testing::AssertionResult sameLine(const termios2& a, const termios2& b)
{
    if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag || a.c_lflag != b.c_lflag)
        return ::testing::AssertionFailure() << "flags differ: cflag " << a.c_cflag << " vs " << b.c_cflag
                                             << ", iflag " << a.c_iflag << " vs " << b.c_iflag;
    if (a.c_line != b.c_line || std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) != 0)
        return ::testing::AssertionFailure() << "line discipline or control characters differ";
    if (a.c_ispeed != b.c_ispeed || a.c_ospeed != b.c_ospeed)
        return ::testing::AssertionFailure() << "speeds differ: " << a.c_ospeed << " vs " << b.c_ospeed;
    return ::testing::AssertionSuccess();
}

struct Line
{
    int rate;
    Parity parity;
    DataBits dataBits;
    StopBits stopBits;
    FlowControl flow;
};

void store(Uartix& port, const Line& line)
{
    port.setBaudRate(line.rate);
    port.setParity(line.parity);
    port.setDataBits(line.dataBits);
    port.setStopBits(line.stopBits);
    port.setFlowControl(line.flow);
}

std::string describe(const Line& line)
{
    return std::to_string(line.rate) + " " + std::to_string(line.dataBits) + "/" +
           std::to_string(line.parity) + "/" + std::to_string(line.stopBits) + " flow " +
           std::to_string(line.flow);
}

/// Microseconds of @p characters character times on @p line, rounded up.
unsigned long long characterUs(double characters, const Line& line)
{
    const int bits = 1 + line.dataBits + (line.parity == ParityNone ? 0 : 1) + (line.stopBits == StopTwo ? 2 : 1);
    return static_cast<unsigned long long>(std::ceil(characters * bits * 1e6 / line.rate - 1e-6));
}

/// A few bytes each way between @p port and the far end of @p pty.
::testing::AssertionResult flowsBothWays(Uartix& port, const PtyPair& pty, const std::string& tag)
{
    if (port.writeData(tag.data(), static_cast<int>(tag.size())) != static_cast<int>(tag.size()))
        return ::testing::AssertionFailure() << "the port did not write";
    const std::string out = pty.receive(tag.size());
    if (out != tag)
        return ::testing::AssertionFailure() << "the line got '" << out << "'";
    if (!pty.send(tag + "<"))
        return ::testing::AssertionFailure() << "the line did not take the reply";
    const std::string in = testsupport::readAtLeast(port, tag.size() + 1);
    if (in != tag + "<")
        return ::testing::AssertionFailure() << "the port read '" << in << "'";
    return ::testing::AssertionSuccess();
}

/// Bytes the tty behind @p fd holds for its reader.
int waitingOn(int fd)
{
    int n = -1;
    return testsupport::realIoctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

class ReconfigureOnPty : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        port.setPortName(pty.slavePath());
        // Every diagnostic is the test's to read.
        Uartix::setDiagnosticHandler([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(m_saidMutex);
            m_said += text;
        });
        m_lostConnection = port.deviceLost.connect([this] { ++lost; });
    }

    void TearDown() override
    {
        port.close();
        Uartix::setDiagnosticHandler(nullptr);
        g_watchedFd = -1;
        g_speedReported = 0;
    }

    /// Opens the port at 9600 8N1 and watches its descriptor.
    void openAt9600()
    {
        store(port, {9600, ParityNone, DataBits8, StopOne, FlowNone});
        ASSERT_TRUE(port.open()) << port.getLastErrorString();
        descriptor = port.getReceiveDescriptor();
        ASSERT_GE(descriptor, 0);
        g_watchedFd = descriptor;
    }

    std::string said()
    {
        std::lock_guard<std::mutex> lock(m_saidMutex);
        std::string out;
        out.swap(m_said);
        return out;
    }

    PtyPair pty;
    Uartix port;
    int descriptor = -1;
    std::atomic<int> lost{0};

private:
    std::mutex m_saidMutex;
    std::string m_said;
    sigslot::connection m_lostConnection;
};

TEST_F(ReconfigureOnPty, EveryLineSettingIsAppliedWithoutClosingThePort)
{
    ASSERT_NO_FATAL_FAILURE(openAt9600());
    port.setReadIntervalCharacters(3.5);
    ASSERT_TRUE(flowsBothWays(port, pty, "at 9600"));
    OpenWatch opens(pty.slavePath());
    ASSERT_TRUE(opens.ok());

    const Line lines[] = {
        {115200, ParityEven, DataBits7, StopTwo, FlowHardware},
        {250000, ParityOdd, DataBits8, StopOne, FlowSoftware}, // no speed constant
        {1200, ParitySpace, DataBits5, StopTwo, FlowNone},
        {19200, ParityNone, DataBits6, StopOne, FlowHardware},
    };
    for (const Line& line : lines)
    {
        SCOPED_TRACE(describe(line));
        store(port, line);
        g_modemRequests = 0;
        ASSERT_TRUE(port.reconfigure()) << port.getLastErrorString();
        EXPECT_EQ(port.getLastError(), NoError);

        // What a pty keeps, read back from its master.
        const termios2 now = lineOf(pty.master());
        EXPECT_EQ(now.c_ospeed, static_cast<std::uint32_t>(line.rate));
        EXPECT_EQ((now.c_cflag & CSTOPB) != 0, line.stopBits == StopTwo);
        EXPECT_EQ((now.c_cflag & CRTSCTS) != 0, line.flow == FlowHardware);
        EXPECT_EQ(now.c_iflag & (IXON | IXOFF), line.flow == FlowSoftware ? tcflag_t(IXON | IXOFF) : 0u);
        EXPECT_EQ(port.getActualBaudRate(), line.rate);
        // What it does not keep, as the library asked for it.
        const std::uint32_t sizes[] = {CS5, CS6, CS7, CS8};
        EXPECT_EQ(g_lastCflag.load() & CSIZE, sizes[line.dataBits - DataBits5]);
        EXPECT_EQ((g_lastCflag.load() & PARENB) != 0, line.parity != ParityNone);
        if (line.parity != ParityNone)
        {
            EXPECT_EQ((g_lastCflag.load() & PARODD) != 0, line.parity == ParityOdd);
        }

        // Neither DTR nor RTS was asked for, and the port was never closed.
        EXPECT_EQ(g_modemRequests.load(), 0);
        EXPECT_EQ(port.getReceiveDescriptor(), descriptor);
        EXPECT_EQ(opens.events(), 0) << "the device was closed or opened again";
        EXPECT_TRUE(port.isOpened());
        EXPECT_TRUE(flowsBothWays(port, pty, "after " + std::to_string(line.rate)));

        // The interval in character times is worked out at the new line.
        EXPECT_EQ(port.characterTimeUs(3.5), characterUs(3.5, line));
        EXPECT_EQ(port.getReadIntervalTimeoutUs(), characterUs(3.5, line));
    }
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(said(), "");

    // The watch sees a close: its silence above means something.
    g_watchedFd = -1;
    port.close();
    EXPECT_GT(opens.events(), 0);
}

TEST_F(ReconfigureOnPty, ARefusedSettingLeavesTheLineExactlyAsItWas)
{
    struct Refusal
    {
        const char* name;
        Line line;
        std::uint32_t speedReported; // 0: the device reads back what was asked
        const char* diagnostic;
    };
    const Refusal refusals[] = {
        // 4% off: more than a driver's clock may round to.
        {"rate read back 4% low", {250000, ParityEven, DataBits7, StopTwo, FlowHardware}, 240000,
         "termios2 set custom baudrate error\n"},
        {"rate read back as another", {115200, ParityNone, DataBits8, StopOne, FlowNone}, 57600,
         "termios2 set custom baudrate error\n"},
        {"1.5 stop bits", {19200, ParityNone, DataBits8, StopOneAndHalf, FlowNone}, 0,
         "POSIX does not support 1.5 stop bits\n"},
        {"mark parity", {19200, ParityMark, DataBits8, StopOne, FlowSoftware}, 0, "unknown parity\n"},
    };
    ASSERT_NO_FATAL_FAILURE(openAt9600());
    const termios2 opened = lineOf(pty.master());
    for (const Refusal& refusal : refusals)
    {
        SCOPED_TRACE(refusal.name);
        store(port, refusal.line);
        g_speedReported = refusal.speedReported;
        g_modemRequests = 0;
        port.clearError();
        EXPECT_FALSE(port.reconfigure());
        g_speedReported = 0;
        EXPECT_EQ(port.getLastError(), InvalidParameterError);
        EXPECT_EQ(port.getLastErrorString().rfind("configure " + pty.slavePath() + ": ", 0), 0u)
            << port.getLastErrorString();
        EXPECT_NE(said().find(refusal.diagnostic), std::string::npos);
        EXPECT_TRUE(sameLine(lineOf(pty.master()), opened));
        EXPECT_EQ(g_modemRequests.load(), 0);
        EXPECT_EQ(port.getReceiveDescriptor(), descriptor);
        EXPECT_TRUE(flowsBothWays(port, pty, refusal.name));
    }
    EXPECT_EQ(lost.load(), 0);
}

// What came before a reconfigure, and waits on the line unread, is read
// after it, whether the device took the settings or refused them.
TEST_F(ReconfigureOnPty, BytesWaitingOnTheLineAreNotDropped)
{
    // The application runs the passes, so the bytes stay on the line.
    port.setReceiveDriver(ReceiveDriver::Caller);
    ASSERT_NO_FATAL_FAILURE(openAt9600());
    const struct
    {
        Line line;
        bool accepted;
    } changes[] = {
        {{57600, ParityEven, DataBits7, StopTwo, FlowNone}, true},
        {{57600, ParityEven, DataBits7, StopOneAndHalf, FlowNone}, false},
    };
    for (const auto& change : changes)
    {
        SCOPED_TRACE(change.accepted ? "accepted" : "refused");
        const std::string sent = change.accepted ? "taken-before" : "refused-before";
        ASSERT_TRUE(pty.send(sent));
        ASSERT_TRUE(waitFor([&] { return waitingOn(pty.slave()) == static_cast<int>(sent.size()); }));
        store(port, change.line);
        EXPECT_EQ(port.reconfigure(), change.accepted) << port.getLastErrorString();
        EXPECT_EQ(waitingOn(pty.slave()), static_cast<int>(sent.size()));
        EXPECT_EQ(port.runReceivePass(), static_cast<int>(sent.size()));
        char got[64] = {};
        EXPECT_EQ(port.readData(got, sizeof got), static_cast<int>(sent.size()));
        EXPECT_EQ(std::string(got), sent);
    }
}

TEST(Reconfigure, PortsThatCannotBeReconfiguredSayWhy)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    testsupport::StderrCapture quiet;

    // Closed: nothing to apply to.
    {
        Uartix port(pty.slavePath());
        EXPECT_FALSE(port.reconfigure());
        EXPECT_EQ(port.getLastError(), NotOpenError);
    }

    // A rate of 0 (or below) would hang up a real line: refused before the
    // device is asked anything.
    for (int rate : {0, -9600})
    {
        SCOPED_TRACE(rate);
        Uartix port(pty.slavePath());
        ASSERT_TRUE(port.open());
        g_watchedFd = port.getReceiveDescriptor();
        g_lineRequests = 0;
        const termios2 opened = lineOf(pty.master());
        port.setBaudRate(rate);
        EXPECT_FALSE(port.reconfigure());
        EXPECT_EQ(port.getLastError(), InvalidParameterError);
        EXPECT_EQ(g_lineRequests.load(), 0) << "the device was asked";
        g_watchedFd = -1;
        EXPECT_TRUE(sameLine(lineOf(pty.master()), opened));
        EXPECT_TRUE(port.isOpened());
    }

    // A plain TCP connection carries no line settings; it stays open.
    ScriptedServer server([](ScriptedServer& s, int client) { s.readUntil(client, "still"); });
    ASSERT_TRUE(server.ok());
    Uartix port(server.url("socket"));
    ASSERT_TRUE(port.open());
    port.setBaudRate(115200);
    EXPECT_FALSE(port.reconfigure());
    EXPECT_EQ(port.getLastError(), UnsupportedOperationError);
    EXPECT_TRUE(port.isOpened());
    EXPECT_EQ(port.writeData("still", 5), 5);
    EXPECT_TRUE(waitFor([&] { return server.finished(); }));
}

// ---- rfc2217:// -------------------------------------------------------------

TEST(ReconfigureRfc2217, ThroughSer2NetTheLineTakesTheNewSettings)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Ser2Net server(pty.slavePath(), Ser2Net::Telnet);
    ASSERT_TRUE(server.ok()) << "ser2net did not start (installed through scripts/deps.sh?)";
    Uartix port(server.url());
    std::atomic<int> lost{0};
    const sigslot::connection lostConnection = port.deviceLost.connect([&] { ++lost; });
    ASSERT_TRUE(port.open()) << port.getLastErrorString();
    // ser2net sets the device up once a client is there; a byte shows it has.
    ASSERT_EQ(port.writeData("\x01", 1), 1);
    ASSERT_EQ(pty.receive(1), "\x01");
    ASSERT_EQ(lineOf(pty.slave()).c_ospeed, 9600u);

    const Line lines[] = {
        {57600, ParityEven, DataBits7, StopTwo, FlowNone},
        {250000, ParityNone, DataBits8, StopOne, FlowNone}, // no speed constant
        {19200, ParityOdd, DataBits8, StopTwo, FlowNone},
    };
    for (const Line& line : lines)
    {
        SCOPED_TRACE(describe(line));
        store(port, line);
        ASSERT_TRUE(port.reconfigure()) << port.getLastErrorString();
        const termios2 now = lineOf(pty.slave());
        EXPECT_EQ(now.c_ospeed, static_cast<std::uint32_t>(line.rate));
        EXPECT_EQ((now.c_cflag & CSTOPB) != 0, line.stopBits == StopTwo);
        EXPECT_TRUE(port.isOpened());
        EXPECT_TRUE(flowsBothWays(port, pty, "at " + std::to_string(line.rate)));
    }
    EXPECT_EQ(lost.load(), 0);
}

/// A server that takes the COM-PORT option and then answers nothing; it
/// sets @p sawChange once the port has sent SET-BAUDRATE 57600.
ScriptedServer::Script agreesThenStaysSilent(std::atomic<bool>& sawChange)
{
    return [&sawChange](ScriptedServer& s, int client) {
        if (!s.readUntil(client, std::string{'\xff', '\xfb', 44}) ||
            !s.sendAll(client, std::string{'\xff', '\xfd', 44}))
            return;
        // 57600 = 0x0000E100, big-endian after the command's code.
        if (s.readUntil(client, std::string{'\xff', '\xfa', 44, 1, 0, 0, '\xe1', 0, '\xff', '\xf0'}))
            sawChange = true;
    };
}

/// Runs @p port.reconfigure() on a thread of its own, so that a hang fails
/// the test instead of stalling it.
class BackgroundReconfigure
{
public:
    explicit BackgroundReconfigure(Uartix& port)
        : m_thread([this, &port] {
              m_result = port.reconfigure();
              m_done = true;
          })
    {
    }
    ~BackgroundReconfigure() { m_thread.join(); }
    BackgroundReconfigure(const BackgroundReconfigure&) = delete;
    BackgroundReconfigure& operator=(const BackgroundReconfigure&) = delete;

    bool finished(double seconds) { return waitFor([&] { return m_done.load(); }, seconds); }
    bool result() const { return m_result.load(); }

private:
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_result{true};
    std::thread m_thread;
};

TEST(ReconfigureRfc2217, AServerThatNeverAnswersTimesOutAndTheConnectionStays)
{
    std::atomic<bool> sawChange{false};
    ScriptedServer server(agreesThenStaysSilent(sawChange));
    ASSERT_TRUE(server.ok());
    Uartix port(server.url("rfc2217"));
    ASSERT_TRUE(port.open()); // after the opener's own wait for answers
    port.setBaudRate(57600);
    {
        BackgroundReconfigure change(port);
        const bool finished = change.finished(30.0);
        if (!finished)
            port.close(); // ends the wait, so the test can report
        ASSERT_TRUE(finished) << "reconfigure() waited past the answer wait";
        EXPECT_FALSE(change.result());
    }
    EXPECT_TRUE(sawChange.load());
    EXPECT_EQ(port.getLastError(), TimeoutError);
    EXPECT_TRUE(port.isOpened());
}

TEST(ReconfigureRfc2217, CloseEndsTheWaitForAnswers)
{
    std::atomic<bool> sawChange{false};
    ScriptedServer server(agreesThenStaysSilent(sawChange));
    ASSERT_TRUE(server.ok());
    Uartix port(server.url("rfc2217"));
    ASSERT_TRUE(port.open());
    port.setBaudRate(57600);
    BackgroundReconfigure change(port);
    ASSERT_TRUE(waitFor([&] { return sawChange.load(); }, 30.0));
    port.close();
    ASSERT_TRUE(change.finished(30.0));
    EXPECT_FALSE(change.result());
    // The close, not the end of the answer wait, ended it.
    EXPECT_EQ(port.getLastError(), NotOpenError);
}

} // namespace
