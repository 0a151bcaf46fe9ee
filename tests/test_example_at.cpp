// The request/response example end to end: the built program asks "AT" on
// a pseudo-terminal whose other side answers like a modem (or does not).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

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
    std::string err;
};

/// Runs the example on @p port with no input; its exit status and what it
/// printed.
ExampleRun runExample(const std::string& port)
{
    testsupport::ChildProcess example({UARTIX_AT_EXAMPLE_PATH, port});
    ExampleRun run;
    if (!example.started())
        return run;
    example.closeInput();
    run.status = example.finish();
    run.out = example.out();
    run.err = example.err();
    return run;
}

struct AtCase
{
    const char* title;
    std::vector<std::string> replyChunks; // sent 100 ms apart, once "AT\r" came
    int status;
    const char* printed;
};

void PrintTo(const AtCase& c, std::ostream* os)
{
    *os << c.title;
}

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
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.printed) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Example, AtExample,
    ::testing::Values(AtCase{"Ok", {"\r\nOK\r\n"}, 0, "\r\nOK\r\n"},
                      AtCase{"OkInPieces", {"AT\r\r\n", "O", "K\r\n"}, 0, "AT\r\r\nOK\r\n"},
                      AtCase{"Error", {"\r\nERROR\r\n"}, 3, "\r\nERROR\r\n"},
                      AtCase{"Silence", {}, 2, ""}),
    testsupport::TitleOfParam());

#endif
