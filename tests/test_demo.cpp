// End-to-end runs of the console demo: the test starts the built program
// with pipes on its standard streams, makes a pseudo-terminal pair whose
// slave shows up in the demo's port list, answers the prompt as a user
// would and plays the far end of the line on the master.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <fstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "TmuxPane.h"
#include "Uartix/SerialPort.h"
#include "Uartix/SerialPortInfo.h"

#ifndef UARTIX_DEMO_PATH

TEST(Demo, EchoDialogue)
{
    GTEST_SKIP() << "the demo program is not part of this build";
}

#else

namespace
{

/// "0xHH " per byte, through printf: an independent account of the dump.
std::string dump(const std::string& bytes)
{
    std::string text;
    for (unsigned char c : bytes)
    {
        char group[8];
        std::snprintf(group, sizeof group, "0x%02X ", c);
        text += group;
    }
    return text;
}

/// The demo program, started with its three standard streams on pipes.
/// @p closeInChild: descriptors of the test that the demo must not inherit.
/// @p errorTerminal: a terminal for its standard error instead, which
/// makes that terminal one of the demo's own.
/// @p consoleFile: a file whose text is mounted over
/// /sys/class/tty/console/active in a mount namespace of the demo's own
/// (the demo starts only once it is), so that a pty stands for the console.
std::unique_ptr<testsupport::ChildProcess> startDemo(const std::vector<int>& closeInChild,
                                                     const std::string& errorTerminal = "",
                                                     const std::string& consoleFile = "")
{
    testsupport::ChildProcess::Options options;
    options.closeInChild = closeInChild;
    std::vector<std::string> command = {UARTIX_DEMO_PATH};
    if (!errorTerminal.empty())
        command = {"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", UARTIX_DEMO_PATH, errorTerminal};
    if (!consoleFile.empty())
        command = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                   "mount --bind \"$0\" /sys/class/tty/console/active && exec \"$1\"", consoleFile,
                   UARTIX_DEMO_PATH};
    return std::unique_ptr<testsupport::ChildProcess>(new testsupport::ChildProcess(command, options));
}

class DemoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A demo that died early must fail the test, not kill it on write.
        ::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(m_line.ok()) << "no pseudo-terminal pair";
        p_demo = startDemo({m_line.master()});
        ASSERT_TRUE(p_demo->started()) << "cannot start " << UARTIX_DEMO_PATH;
    }

    /// Reads the banner and the port list up to the first prompt; returns
    /// the number of ports and sets @p ourIndex to the line of our slave.
    void readListing(size_t& count, size_t& ourIndex)
    {
        std::string line;
        ASSERT_TRUE(p_demo->nextLine(line)) << p_demo->transcript();
        EXPECT_EQ(line, "Version: " + tovenar::Uartix().getVersion());
        ASSERT_TRUE(p_demo->nextLine(line));
        EXPECT_EQ(line, "");
        ASSERT_TRUE(p_demo->nextLine(line));
        EXPECT_EQ(line, "availableFriendlyPorts: ");

        count = 0;
        ourIndex = 0;
        m_listed.clear();
        while (p_demo->nextLine(line) && !line.empty())
        {
            ++count;
            m_listed.push_back(line);
            // "i - name " plus the (empty) description: each line ends in a space.
            const std::string prefix = std::to_string(count) + " - ";
            ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
            ASSERT_EQ(line.back(), ' ') << line;
            if (line == prefix + m_line.slavePath() + " ")
                ourIndex = count;
        }
        ASSERT_TRUE(line.empty()) << "the list ended early:\n" << p_demo->transcript();
        ASSERT_NE(ourIndex, 0u) << m_line.slavePath() << " missing from:\n"
                                << p_demo->transcript();
        ASSERT_TRUE(p_demo->nextLine(line));
        ASSERT_EQ(line, prompt(count));
    }

    static std::string prompt(size_t count)
    {
        return "Please Input The Index Of Port(1 - " + std::to_string(count) + ")";
    }

    /// The index of @p path in the last listing, 0 when it is not there.
    size_t listedIndex(const std::string& path) const
    {
        for (size_t i = 0; i < m_listed.size(); ++i)
            if (m_listed[i] == std::to_string(i + 1) + " - " + path + " ")
                return i + 1;
        return 0;
    }

    testsupport::PtyPair m_line;
    std::unique_ptr<testsupport::ChildProcess> p_demo;
    std::vector<std::string> m_listed;
};

TEST_F(DemoTest, RefusesBadAnswersThenOpensAndEchoesEveryChunk)
{
    size_t count = 0, ours = 0;
    ASSERT_NO_FATAL_FAILURE(readListing(count, ours));

    // Out of range, negative, not a number, one past the end: each one
    // brings the prompt back and nothing else.
    const std::vector<std::string> badAnswers = {"0\n", "-3\n", "abc\n",
                                                 std::to_string(count + 1) + "\n"};
    for (const std::string& answer : badAnswers)
    {
        ASSERT_TRUE(p_demo->send(answer));
        std::string line;
        ASSERT_TRUE(p_demo->nextLine(line)) << "no reply to " << answer;
        EXPECT_EQ(line, prompt(count)) << "answer " << answer;
    }

    ASSERT_TRUE(p_demo->send(std::to_string(ours) + "\n"));
    const std::string path = m_line.slavePath();
    std::string line;
    ASSERT_TRUE(p_demo->nextLine(line));
    EXPECT_EQ(line, "Port Name: " + path);
    ASSERT_TRUE(p_demo->nextLine(line));
    ASSERT_EQ(line, "Open " + path + " Success") << p_demo->err();

    // The two test writes arrive back to back.
    EXPECT_EQ(m_line.receive(12), "12345tovenar");

    struct Chunk
    {
        std::string bytes;
        std::string printed;
    };
    const std::vector<Chunk> chunks = {
        {"hello", "Count: 1, Length: 5, Str: hello, Hex: 0x68 0x65 0x6C 0x6C 0x6F "},
        // The text stops at the zero byte; the dump shows the unsigned value
        // of every byte, high ones included.
        {std::string("A\0B\x80\xFF", 5),
         "Count: 2, Length: 5, Str: A, Hex: 0x41 0x00 0x42 0x80 0xFF "},
    };
    for (const Chunk& chunk : chunks)
    {
        ASSERT_TRUE(m_line.send(chunk.bytes));
        ASSERT_TRUE(p_demo->nextLine(line)) << p_demo->transcript();
        EXPECT_EQ(line, chunk.printed);
        EXPECT_EQ(m_line.receive(chunk.bytes.size()), chunk.bytes) << "echo of " << chunk.printed;
    }

    // A burst larger than the slot's buffer: the first 1023 bytes are shown
    // and echoed, the other 477 wait in the port and come out with the next
    // chunk.
    std::string burst;
    for (int i = 0; i < 1500; ++i)
        burst += static_cast<char>('a' + i % 26);
    const std::string head = burst.substr(0, 1023);
    const std::string rest = burst.substr(1023) + "!";
    ASSERT_TRUE(m_line.send(burst));
    ASSERT_TRUE(p_demo->nextLine(line));
    EXPECT_EQ(line, "Count: 3, Length: 1023, Str: " + head + ", Hex: " + dump(head));
    EXPECT_EQ(m_line.receive(head.size()), head);

    ASSERT_TRUE(m_line.send("!"));
    ASSERT_TRUE(p_demo->nextLine(line));
    EXPECT_EQ(line, "Count: 4, Length: 478, Str: " + rest + ", Hex: " + dump(rest));
    EXPECT_EQ(m_line.receive(rest.size()), rest);

    // The echo loop has no way out of its own; SIGTERM ends it.
    p_demo->sendSignal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(p_demo->waitExit(status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
}

TEST_F(DemoTest, RefusesTheTerminalItRunsInWithAMessage)
{
    // The demo's standard error is a terminal of its own, listed among the
    // ports like any pty: picking it would set it raw.
    testsupport::PtyPair own;
    ASSERT_TRUE(own.ok());
    termios before{};
    ASSERT_EQ(::tcgetattr(own.slave(), &before), 0);
    p_demo = startDemo({m_line.master(), own.master()}, own.slavePath());
    ASSERT_TRUE(p_demo->started());
    size_t count = 0, ours = 0;
    ASSERT_NO_FATAL_FAILURE(readListing(count, ours));
    const size_t mine = listedIndex(own.slavePath());
    ASSERT_NE(mine, 0u) << p_demo->transcript();

    ASSERT_TRUE(p_demo->send(std::to_string(mine) + "\n"));
    std::string line;
    ASSERT_TRUE(p_demo->nextLine(line));
    EXPECT_EQ(line, own.slavePath() +
                        " is this session's terminal: opening it would take over this terminal; "
                        "choose another port");
    ASSERT_TRUE(p_demo->nextLine(line));
    EXPECT_EQ(line, prompt(count));
    termios after{};
    ASSERT_EQ(::tcgetattr(own.slave(), &after), 0);
    EXPECT_TRUE(after.c_lflag == before.c_lflag && after.c_cflag == before.c_cflag &&
                cfgetospeed(&after) == cfgetospeed(&before))
        << "the demo's own terminal was set up as a port";

    // Another port is taken as before.
    ASSERT_TRUE(p_demo->send(std::to_string(ours) + "\n"));
    ASSERT_TRUE(p_demo->nextLine(line));
    EXPECT_EQ(line, "Port Name: " + m_line.slavePath());
    ASSERT_TRUE(p_demo->nextLine(line));
    EXPECT_EQ(line, "Open " + m_line.slavePath() + " Success") << p_demo->err();
}

TEST_F(DemoTest, TheSystemConsoleIsListedLast)
{
    if (std::system("unshare -m /bin/sh -c 'mount --bind /dev/null /sys/class/tty/console/active' "
                    ">/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no mount namespace here (needs root) to make a pty stand for the system console";
    // Of two ptys, the one the library lists first stands for the console.
    testsupport::PtyPair other;
    ASSERT_TRUE(other.ok());
    std::string first, second;
    for (const tovenar::SerialPortInfo& info : tovenar::UartixInfo::availablePortInfos())
    {
        if (info.portName != m_line.slavePath() && info.portName != other.slavePath())
            continue;
        (first.empty() ? first : second) = info.portName;
    }
    ASSERT_FALSE(second.empty()) << "the two ptys are not both listed";
    const std::string file = ::testing::TempDir() + "uartix-demo-console-" + std::to_string(::getpid());
    std::ofstream(file) << first.substr(5) << "\n";
    p_demo = startDemo({m_line.master(), other.master()}, "", file);
    ASSERT_TRUE(p_demo->started());
    size_t count = 0, ours = 0;
    ASSERT_NO_FATAL_FAILURE(readListing(count, ours));
    std::remove(file.c_str());
    const size_t console = listedIndex(first);
    ASSERT_NE(console, 0u) << p_demo->transcript();
    EXPECT_EQ(console, count) << p_demo->transcript();
    EXPECT_LT(listedIndex(second), console) << p_demo->transcript();
}

TEST_F(DemoTest, EndOfInputAtThePromptEndsWithAnError)
{
    // The input ends right away, after letters without a line end, and
    // after an answer that brought the prompt back: an error, never a hang.
    struct Case
    {
        std::string lastInput;
        bool promptAgain;
    };
    const std::vector<Case> cases = {{"", false}, {"abc", false}, {"0\n", true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE("input before the end: \"" + c.lastInput + "\"");
        if (!p_demo)
        {
            p_demo = startDemo({m_line.master()});
            ASSERT_TRUE(p_demo->started());
        }
        size_t count = 0, ours = 0;
        ASSERT_NO_FATAL_FAILURE(readListing(count, ours));

        ASSERT_TRUE(p_demo->send(c.lastInput));
        if (c.promptAgain)
        {
            std::string line;
            ASSERT_TRUE(p_demo->nextLine(line));
            EXPECT_EQ(line, prompt(count));
        }
        p_demo->closeInput();

        int status = 0;
        ASSERT_TRUE(p_demo->waitExit(status)) << "the demo waits on a closed input";
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(p_demo->err().find("No port index given: end of input"),
                  std::string::npos);
        p_demo.reset();
    }
}

TEST(DemoInTmux, RefusesTheTerminalItRunsInAndCtrlCStillEndsIt)
{
    // As a person runs it: in a terminal (a tmux pane), which the demo
    // lists among the ports. Picking it used to set it raw, after which
    // Ctrl-C was only a byte of data and nothing could end the demo.
    if (std::system("command -v tmux >/dev/null") != 0)
        GTEST_SKIP() << "tmux is not installed (scripts/deps.sh installs it)";
    testsupport::TmuxPane pane(std::string("'") + UARTIX_DEMO_PATH + "'", testsupport::TmuxPane::Layout::Alone,
                               15.0);
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.shows("Please Input The Index Of Port(1 - ")) << pane.screen();
    const std::string tty = pane.paneTty(0);
    std::string index;
    std::istringstream screen(pane.screen());
    for (std::string line; std::getline(screen, line);)
    {
        const size_t dash = line.find(" - ");
        if (dash != std::string::npos && line.substr(dash + 3) == tty + " ")
            index = line.substr(0, dash);
    }
    ASSERT_FALSE(index.empty()) << tty << " is not listed:\n" << pane.screen();

    ASSERT_TRUE(pane.type(index) && pane.sendKey("Enter"));
    ASSERT_TRUE(pane.shows(tty + " is this session's terminal: opening it would take over this "
                                 "terminal; choose another port"))
        << pane.screen();
    ASSERT_TRUE(pane.sendKey("C-c"));
    EXPECT_EQ(pane.exitStatus(), 128 + SIGINT) << pane.screen();
    EXPECT_EQ(pane.modesAfter(), pane.modesBefore());
}

} // namespace

#endif // UARTIX_DEMO_PATH
