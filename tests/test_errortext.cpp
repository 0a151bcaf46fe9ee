// The last error in words: getLastErrorString() after real failures (a
// missing path, a path without permission, a file that is no terminal, a
// busy device, a refused connection, a lost device, a closed port, a line
// control a pty lacks, a read that timed out, settings the library refuses),
// each text pinned whole; and each diagnostic printed as a line of its own.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Ser2NetServer.h" // bindLoopback()
#include "TestSupport.h"
#include "Uartix/SerialPort.h"

using namespace tovenar;
using testsupport::PtyPair;
using testsupport::waitFor;

namespace
{

/// Takes the library's diagnostics while it lives, so that a test reads
/// them (or keeps them off its output).
class Diagnostics
{
public:
    Diagnostics()
    {
        Uartix::setDiagnosticHandler([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(text);
        });
    }
    ~Diagnostics() { Uartix::setDiagnosticHandler(nullptr); }
    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

struct LossCounter : sigslot::has_slots<sigslot::multi_threaded_local>
{
    std::atomic<int> calls{0};
    void onLost() { ++calls; }
};

/// What a case works on: a pty pair and a port on its slave.
struct Scene
{
    PtyPair pty;
    Uartix port;
};

struct WordsCase
{
    const char* title;
    /// Makes the failure happen on scene.port; the text it must leave.
    std::function<std::string(Scene&)> fail;
};

void PrintTo(const WordsCase& c, std::ostream* os)
{
    *os << c.title;
}

class ErrorWords : public ::testing::TestWithParam<WordsCase>
{
};

TEST_P(ErrorWords, TheLastFailureSaysWhatFailedOnWhichPortAndWhy)
{
    Scene scene;
    ASSERT_TRUE(scene.pty.ok());
    scene.port.setPortName(scene.pty.slavePath());
    const Diagnostics quiet;
    EXPECT_EQ(scene.port.getLastErrorString(), ""); // a fresh port
    const std::string expected = GetParam().fail(scene);
    EXPECT_NE(scene.port.getLastError(), NoError);
    EXPECT_EQ(scene.port.getLastErrorString(), expected);
    scene.port.clearError();
    EXPECT_EQ(scene.port.getLastErrorString(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ErrorWords,
    ::testing::Values(
        WordsCase{"MissingPath",
                  [](Scene& s) {
                      s.port.setPortName("/nonexistent/uartix-port");
                      EXPECT_FALSE(s.port.open());
                      return std::string("open /nonexistent/uartix-port: No such file or directory (ENOENT): "
                                         "is the device plugged in?");
                  }},
        WordsCase{"NotATerminal",
                  [](Scene& s) {
                      s.port.setPortName("/dev/null");
                      EXPECT_FALSE(s.port.open());
                      return std::string("open /dev/null: not a terminal");
                  }},
        WordsCase{"BusyDevice",
                  [](Scene& s) {
                      Uartix holder(s.pty.slavePath());
                      EXPECT_TRUE(holder.open()) << holder.getLastErrorString();
                      EXPECT_FALSE(s.port.open());
                      return "open " + s.pty.slavePath() + ": locked (EWOULDBLOCK): another program holds the port";
                  }},
        WordsCase{"SecondOpen",
                  [](Scene& s) {
                      EXPECT_TRUE(s.port.open());
                      EXPECT_FALSE(s.port.open());
                      return "open " + s.pty.slavePath() + ": already open";
                  }},
        WordsCase{"ConnectionRefused",
                  [](Scene& s) {
                      // Bound and not listening: a connection is refused,
                      // and no other test can take the port meanwhile.
                      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                      const int tcp = testsupport::bindLoopback(fd);
                      EXPECT_GT(tcp, 0);
                      const std::string name = "rfc2217://127.0.0.1:" + std::to_string(tcp);
                      s.port.setPortName(name);
                      EXPECT_FALSE(s.port.open());
                      ::close(fd);
                      return "open " + name + ": Connection refused (ECONNREFUSED)";
                  }},
        WordsCase{"MalformedAddress",
                  [](Scene& s) {
                      s.port.setPortName("rfc2217://127.0.0.1");
                      EXPECT_FALSE(s.port.open());
                      return std::string("open rfc2217://127.0.0.1: expected host:port (an IPv6 address goes in "
                                         "brackets)");
                  }},
        WordsCase{"WriteAfterTheDeviceWasLost",
                  [](Scene& s) {
                      LossCounter lost;
                      s.port.deviceLost.connect(&lost, &LossCounter::onLost);
                      EXPECT_TRUE(s.port.open());
                      s.pty.closeMaster();
                      EXPECT_TRUE(waitFor([&] { return lost.calls.load() > 0; }));
                      EXPECT_EQ(s.port.writeData("x", 1), -1);
                      return "write " + s.pty.slavePath() + ": Input/output error (EIO)";
                  }},
        WordsCase{"ClosedPort",
                  [](Scene& s) {
                      EXPECT_TRUE(s.port.open());
                      s.port.close();
                      EXPECT_EQ(s.port.writeData("x", 1), -1);
                      return s.pty.slavePath() + ": not open";
                  }},
        WordsCase{"LineControlAPtyLacks",
                  [](Scene& s) {
                      EXPECT_TRUE(s.port.open());
                      EXPECT_FALSE(s.port.setRs485(Rs485Settings()));
                      return s.pty.slavePath() + ": not supported on this port (ENOTTY)";
                  }},
        WordsCase{"ReadUntilTimedOut",
                  [](Scene& s) {
                      EXPECT_TRUE(s.port.open());
                      std::string line;
                      EXPECT_EQ(s.port.readUntil(line, "\n", 20), TimeoutError);
                      return s.pty.slavePath() + ": timed out";
                  }},
        WordsCase{"RateRefusedAtOpen",
                  [](Scene& s) {
                      s.port.setBaudRate(0);
                      EXPECT_FALSE(s.port.open());
                      return "open " + s.pty.slavePath() + ": line settings refused: invalid baud rate 0";
                  }},
        WordsCase{"RateRefusedByReconfigure",
                  [](Scene& s) {
                      EXPECT_TRUE(s.port.open());
                      s.port.setBaudRate(-5);
                      EXPECT_FALSE(s.port.reconfigure());
                      return "configure " + s.pty.slavePath() + ": refused: invalid baud rate -5";
                  }},
        WordsCase{"FrameRefusedAtOpen",
                  [](Scene& s) {
                      s.port.setStopBits(StopOneAndHalf);
                      EXPECT_FALSE(s.port.open());
                      return "open " + s.pty.slavePath() +
                             ": line settings refused: POSIX does not support 1.5 stop bits";
                  }},
        WordsCase{"ParityRefusedByReconfigure",
                  [](Scene& s) {
                      EXPECT_TRUE(s.port.open());
                      s.port.setParity(ParityMark);
                      EXPECT_FALSE(s.port.reconfigure());
                      return "configure " + s.pty.slavePath() + ": refused: unknown parity";
                  }}),
    testsupport::TitleOfParam());

// A path the user may not open. As root, the open runs in a child that has
// dropped to nobody; otherwise the pty is made unreadable.
TEST(ErrorWordsAccess, PermissionDeniedNamesTheDialoutGroup)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(::chmod(pty.slavePath().c_str(), 0), 0);
    const std::string expected =
        "open " + pty.slavePath() + ": Permission denied (EACCES): add the user to the dialout group";
    const Diagnostics quiet;
    if (::geteuid() != 0)
    {
        Uartix port(pty.slavePath());
        EXPECT_FALSE(port.open());
        EXPECT_EQ(port.getLastErrorString(), expected);
        return;
    }
    int text[2];
    ASSERT_EQ(::pipe(text), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(text[0]);
        const gid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(126);
        Uartix port(pty.slavePath());
        const bool opened = port.open();
        const std::string words = port.getLastErrorString();
        const bool sent = ::write(text[1], words.data(), words.size()) == static_cast<ssize_t>(words.size());
        ::_exit(opened ? 1 : sent ? 0 : 2);
    }
    ::close(text[1]);
    std::string got;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(text[0], buffer, sizeof buffer)) > 0)
        got.append(buffer, static_cast<size_t>(n));
    ::close(text[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 126) << "could not drop to nobody";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the open did not fail as nobody";
    EXPECT_EQ(got, expected);
}

// Every diagnostic of a failed open is one whole line, to a handler and on
// standard error alike, so that two never run together; the words are the
// ones the library always printed.
TEST(ErrorWordsDiagnostics, EachDiagnosticIsALineOfItsOwn)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    struct Case
    {
        const char* title;
        std::function<void(Uartix&)> setUp;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"not a terminal", [](Uartix& p) { p.setPortName("/dev/null"); }, {"tcgetattr error\n", "uart set failed\n"}},
        {"refused parity",
         [&](Uartix& p) {
             p.setPortName(pty.slavePath());
             p.setParity(ParityMark);
         },
         {"unknown parity\n", "uart set failed\n"}},
        {"missing path",
         [](Uartix& p) { p.setPortName("/nonexistent/uartix-port"); },
         {"open port error: Unable to open /nonexistent/uartix-port: No such file or directory\n"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        {
            Uartix port;
            c.setUp(port);
            const Diagnostics handed;
            EXPECT_FALSE(port.open());
            EXPECT_EQ(handed.lines(), c.lines);
        }
        Uartix port;
        c.setUp(port);
        testsupport::StderrCapture capture;
        ASSERT_TRUE(capture.ok());
        EXPECT_FALSE(port.open());
        std::string printed;
        for (const std::string& line : c.lines)
            printed += line;
        EXPECT_EQ(capture.text(), printed);
    }
}

// The text is made from one failure whole: a reader beside a thread whose
// failures alternate between two kinds sees one of the two texts, never the
// code of one with the cause of the other.
TEST(ErrorWordsThreads, TheTextNeverMixesTwoFailures)
{
    const std::string name = "rfc2217://127.0.0.1";
    const std::string notOpen = name + ": not open";
    const std::string malformed = "open " + name + ": expected host:port (an IPv6 address goes in brackets)";
    Uartix port(name);
    const Diagnostics quiet;
    std::atomic<bool> done{false};
    std::thread failing([&] {
        for (int i = 0; i < 2000; ++i)
        {
            port.writeData("x", 1);
            port.open();
        }
        done = true;
    });
    int mixed = 0;
    std::string example;
    while (!done.load())
    {
        const std::string text = port.getLastErrorString();
        if (!text.empty() && text != notOpen && text != malformed)
        {
            ++mixed;
            example = text;
        }
    }
    failing.join();
    EXPECT_EQ(mixed, 0) << example;
    EXPECT_EQ(port.getLastErrorString(), malformed);
}

} // namespace
