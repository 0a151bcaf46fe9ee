// The three everyday examples end to end: each built program runs on a
// pseudo-terminal whose other side plays a scripted device.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <termios.h>

#include <chrono>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Ser2Net.h"
#include "TestSupport.h"

#ifndef UARTIX_MODBUS_EXAMPLE_PATH

TEST(ExampleJobs, RunAgainstAPeer)
{
    GTEST_SKIP() << "the examples are not part of this build";
}

#else

using testsupport::ChildProcess;
using testsupport::PtyPair;
using testsupport::waitFor;

namespace
{

void pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

/// Runs @p argv with the pty's descriptors kept from it, so that closing
/// the master hangs the line up for the example.
ChildProcess::Options keepingFrom(const PtyPair& pty)
{
    ChildProcess::Options options;
    options.closeInChild = {pty.master(), pty.slave()};
    return options;
}

/// Once the example has set the line to @p speed, its open has also
/// flushed what waited: from then on the peer's bytes reach it.
bool lineConfigured(const PtyPair& pty, speed_t speed)
{
    return waitFor([&] {
        termios line;
        return ::tcgetattr(pty.slave(), &line) == 0 && ::cfgetospeed(&line) == speed;
    });
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes)
    {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

struct ModbusCase
{
    const char* title;
    const char* baud;
    speed_t speed;
};

void PrintTo(const ModbusCase& c, std::ostream* os)
{
    *os << c.title;
}

class ModbusExample : public ::testing::TestWithParam<ModbusCase>
{
};

} // namespace

// Frames with 5, 10 and 50 ms of quiet between them, each written whole,
// come out one per line: at 9600 baud the gap that ends a frame is 3.65 ms,
// above 19200 baud 1.75 ms. The library can only count the quiet from when
// its threads see the bytes, so on a machine that holds them up longer
// than the gap's margin the peer waits for each frame's line as well: a
// gap is never shorter than asked, and the next frame never outruns the
// announcement of the last.
TEST_P(ModbusExample, PrintsOneFramePerLine)
{
    const ModbusCase& c = GetParam();
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ChildProcess example({UARTIX_MODBUS_EXAMPLE_PATH, pty.slavePath(), c.baud}, keepingFrom(pty));
    ASSERT_TRUE(example.started());
    ASSERT_TRUE(lineConfigured(pty, c.speed));
    const std::vector<std::string> frames = {
        std::string("\x01\x03\x00\x00\x00\x0a\xc5\xcd", 8),
        std::string("\x01\x03\x14\x00\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00\x07\x00\x08\x00\x09\x00\x0a\x3b\x47", 25),
        std::string("\x11\x06\x00\x01\x00\x03\x9a\x9b", 8),
        std::string("\x11\x83\x02\xc1\x34", 5)};
    const int gapsMs[] = {5, 10, 50, 0};
    for (size_t i = 0; i < frames.size(); ++i)
    {
        ASSERT_TRUE(pty.send(frames[i]));
        pause(gapsMs[i]);
        std::string line;
        ASSERT_TRUE(example.nextLine(line)) << "frame " << i << " never came; so far:\n" << example.transcript();
        EXPECT_EQ(line, hex(frames[i])) << "frame " << i;
    }
    pty.closeMaster(); // the device goes: the example ends
    EXPECT_EQ(example.finish(), 0) << example.err();
}

INSTANTIATE_TEST_SUITE_P(Example, ModbusExample,
                         ::testing::Values(ModbusCase{"At9600", "9600", B9600},
                                           ModbusCase{"At57600", "57600", B57600}),
                         testsupport::TitleOfParam());

// Sentences cut at random places into writes of 1 to 40 bytes come out
// whole, one per line.
TEST(NmeaExample, PrintsEverySentenceWhole)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ChildProcess example({UARTIX_NMEA_EXAMPLE_PATH, pty.slavePath()}, keepingFrom(pty));
    ASSERT_TRUE(example.started());
    ASSERT_TRUE(lineConfigured(pty, B4800));
    const std::vector<std::string> sentences = {
        "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47",
        "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39",
        "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A",
        "$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48",
        "$GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45*75"};
    std::string stream;
    std::string expected;
    for (int round = 0; round < 8; ++round)
        for (const std::string& sentence : sentences)
        {
            stream += sentence + "\r\n";
            expected += sentence + "\n";
        }
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> pieceSize(1, 40);
    for (size_t at = 0; at < stream.size();)
    {
        const size_t n = std::min(pieceSize(random), stream.size() - at);
        ASSERT_TRUE(pty.send(stream.substr(at, n)));
        at += n;
        pause(1);
    }
    // The hang-up drops what the line still holds: it waits until the
    // example has taken everything.
    EXPECT_TRUE(testsupport::waitFor([&] {
        int waiting = 0;
        return ::ioctl(pty.slave(), FIONREAD, &waiting) == 0 && waiting == 0;
    }));
    pty.closeMaster();
    EXPECT_EQ(example.finish(), 0) << example.err();
    EXPECT_EQ(example.out(), expected);
}

namespace
{

struct CommandCase
{
    const char* title;
    int delayMs;                     // after the command came
    std::vector<std::string> pieces; // 100 ms apart
    int status;
    const char* printed;
};

void PrintTo(const CommandCase& c, std::ostream* os)
{
    *os << c.title;
}

class CommandExample : public ::testing::TestWithParam<CommandCase>
{
};

} // namespace

TEST_P(CommandExample, GetsTheWholeReplyWithinOneSecond)
{
    const CommandCase& c = GetParam();
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    std::string command;
    std::thread device([&] {
        command = pty.receive(6);
        pause(c.delayMs);
        for (const std::string& piece : c.pieces)
        {
            pty.send(piece);
            pause(100);
        }
    });
    ChildProcess example({UARTIX_COMMAND_EXAMPLE_PATH, pty.slavePath(), "VER?"}, keepingFrom(pty));
    EXPECT_TRUE(example.started());
    example.closeInput();
    const int status = example.finish();
    device.join();
    EXPECT_EQ(command, "VER?\r\n");
    EXPECT_EQ(status, c.status) << example.err();
    EXPECT_EQ(example.out(), c.printed);
}

TEST(CommandExampleOverSer2Net, ALateReplyIsNotTakenForTheNextCommandsOne)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    testsupport::Ser2Net server(pty.slavePath(), testsupport::Ser2Net::Raw);
    ASSERT_TRUE(server.ok()) << server.failure();

    // The device answers the first command only once the example has given
    // up on it and ser2net has closed the line (flushing it then, and only
    // then): the reply waits in the line for ser2net's next client.
    ChildProcess first({UARTIX_COMMAND_EXAMPLE_PATH, server.url(), "A?"}, keepingFrom(pty));
    EXPECT_TRUE(first.started());
    first.closeInput();
    EXPECT_EQ(pty.receive(4, 15.0), "A?\r\n");
    EXPECT_EQ(first.finish(), 2) << first.err();
    ASSERT_TRUE(waitFor([&] { return !server.holdsOpen(pty.slavePath()); }));
    // Raw, so that the line keeps the reply as the device sent it.
    termios raw{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(pty.slave(), TCSANOW, &raw), 0);
    ASSERT_TRUE(pty.send("late reply to A\r\n"));

    std::string command;
    std::thread device([&] {
        command = pty.receive(4, 15.0);
        pty.send("reply to B\r\n");
    });
    ChildProcess second({UARTIX_COMMAND_EXAMPLE_PATH, server.url(), "B?"}, keepingFrom(pty));
    EXPECT_TRUE(second.started());
    second.closeInput();
    const int status = second.finish();
    device.join();
    EXPECT_EQ(command, "B?\r\n");
    EXPECT_EQ(status, 0) << second.err();
    EXPECT_EQ(second.out(), "reply to B\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Example, CommandExample,
    // The example waits 1 s in all; each side of it by a margin that a
    // loaded machine keeps.
    ::testing::Values(CommandCase{"AnsweredAfter400ms", 400, {"VERSION 2.1\r\n"}, 0, "VERSION 2.1\r\n"},
                      CommandCase{"AnsweredAfter2500ms", 2500, {"VERSION 2.1\r\n"}, 2, ""},
                      CommandCase{"AnsweredInThreePieces", 0, {"VERS", "ION 2.1\r", "\n"}, 0, "VERSION 2.1\r\n"}),
    testsupport::TitleOfParam());

#endif
