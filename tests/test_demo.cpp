// End-to-end runs of the console demo: the test starts the built program
// with pipes on its standard streams, makes a pseudo-terminal pair whose
// slave shows up in the demo's port list, answers the prompt as a user
// would and plays the far end of the line on the master.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "Uartix/SerialPort.h"

extern char** environ;

#ifndef UARTIX_DEMO_PATH

TEST(Demo, EchoDialogue)
{
    GTEST_SKIP() << "the demo program is not part of this build";
}

#else

namespace
{

using Clock = std::chrono::steady_clock;

// Generous: a sanitizer build on a busy machine is slow, and no test here
// asserts a speed.
constexpr double kDeadlineSeconds = 10.0;

int remainingMs(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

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
class DemoProcess
{
public:
    /// @p closeInChild: descriptors of the test that the demo must not inherit.
    explicit DemoProcess(const std::vector<int>& closeInChild)
    {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        for (int fd : closeInChild)
            posix_spawn_file_actions_addclose(&actions, fd);

        char* argv[] = {const_cast<char*>(UARTIX_DEMO_PATH), nullptr};
        if (posix_spawn(&m_pid, UARTIX_DEMO_PATH, &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);

        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        m_in = in[1];
        m_out = out[0];
        m_err = err[0];
    }

    ~DemoProcess()
    {
        if (m_pid > 0 && !m_reaped)
        {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        closeInput();
        for (int fd : {m_out, m_err})
            if (fd >= 0)
                ::close(fd);
    }

    DemoProcess(const DemoProcess&) = delete;
    DemoProcess& operator=(const DemoProcess&) = delete;

    bool started() const { return m_pid > 0 && m_in >= 0 && m_out >= 0 && m_err >= 0; }

    bool send(const std::string& text)
    {
        return m_in >= 0 &&
               ::write(m_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    void closeInput()
    {
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
    }

    /// The next line of standard output without its newline; false on end
    /// of output or when no full line came before the deadline.
    bool nextLine(std::string& line, double seconds = kDeadlineSeconds)
    {
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(seconds));
        for (;;)
        {
            const size_t end = m_pending.find('\n');
            if (end != std::string::npos)
            {
                line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                m_transcript += line + "\n";
                return true;
            }
            pollfd p = {m_out, POLLIN, 0};
            if (::poll(&p, 1, remainingMs(deadline)) <= 0)
                return false;
            char buffer[4096];
            const ssize_t n = ::read(m_out, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            m_pending.append(buffer, static_cast<size_t>(n));
        }
    }

    /// Waits for the demo to end; false if it still runs at the deadline.
    bool waitExit(int& status, double seconds = kDeadlineSeconds)
    {
        const bool ended = testsupport::waitFor(
            [&] {
                if (!m_reaped && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
                    m_reaped = true;
                return m_reaped;
            },
            seconds);
        return ended;
    }

    void terminate() { ::kill(m_pid, SIGTERM); }

    /// Everything the demo wrote to standard error; call once it has ended.
    std::string errorOutput()
    {
        std::string text;
        char buffer[4096];
        pollfd p = {m_err, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0)
        {
            const ssize_t n = ::read(m_err, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

    /// Every line read so far, for failure messages.
    const std::string& transcript() const { return m_transcript; }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_in = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_pending;
    std::string m_transcript;
};

class DemoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A demo that died early must fail the test, not kill it on write.
        ::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(m_line.ok()) << "no pseudo-terminal pair";
        p_demo.reset(new DemoProcess({m_line.master()}));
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
        while (p_demo->nextLine(line) && !line.empty())
        {
            ++count;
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

    testsupport::PtyPair m_line;
    std::unique_ptr<DemoProcess> p_demo;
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
    ASSERT_EQ(line, "Open " + path + " Success") << p_demo->errorOutput();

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
    p_demo->terminate();
    int status = 0;
    ASSERT_TRUE(p_demo->waitExit(status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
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
            p_demo.reset(new DemoProcess({m_line.master()}));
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
        EXPECT_NE(p_demo->errorOutput().find("No port index given: end of input"),
                  std::string::npos);
        p_demo.reset();
    }
}

} // namespace

#endif // UARTIX_DEMO_PATH
