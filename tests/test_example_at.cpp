// The request/response example end to end: the built program asks "AT" on
// a pseudo-terminal whose other side answers like a modem (or does not).
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

extern char** environ;

#ifndef UARTIX_AT_EXAMPLE_PATH

TEST(AtExample, AnswersAreCollected)
{
    GTEST_SKIP() << "the examples are not part of this build";
}

#else

namespace
{

struct ExampleRun
{
    int status = -1;
    std::string out;
};

/// Runs the example on @p port; its exit status and standard output.
ExampleRun runExample(const std::string& port)
{
    ExampleRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(UARTIX_AT_EXAMPLE_PATH), const_cast<char*>(port.c_str()), nullptr};
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, UARTIX_AT_EXAMPLE_PATH, &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buffer[512];
    ssize_t n;
    while (spawned && (n = ::read(out[0], buffer, sizeof buffer)) > 0)
        run.out.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (spawned && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    return run;
}

struct AtCase
{
    const char* title;
    std::vector<std::string> replyChunks; // sent 100 ms apart, once "AT\r" came
    int status;
    const char* printed;
};

class AtExample : public ::testing::TestWithParam<AtCase>
{
};

} // namespace

TEST_P(AtExample, AnswersAreCollected)
{
    const AtCase& c = GetParam();
    testsupport::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    std::string request;
    std::thread modem([&] {
        request = pty.receive(3);
        for (const std::string& chunk : c.replyChunks)
        {
            pty.send(chunk);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const ExampleRun run = runExample(pty.slavePath());
    modem.join();
    EXPECT_EQ(request, "AT\r");
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Example, AtExample,
    ::testing::Values(AtCase{"Ok", {"\r\nOK\r\n"}, 0, "\r\nOK\r\n"},
                      AtCase{"OkInPieces", {"AT\r\r\n", "O", "K\r\n"}, 0, "AT\r\r\nOK\r\n"},
                      AtCase{"Error", {"\r\nERROR\r\n"}, 3, "\r\nERROR\r\n"},
                      AtCase{"Silence", {}, 2, ""}),
    [](const ::testing::TestParamInfo<AtCase>& info) { return std::string(info.param.title); });

#endif
