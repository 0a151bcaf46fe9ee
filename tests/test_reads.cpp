// Reads that end where the application wants (a delimiter, a line, the end
// of a frame), each with one deadline, and the quiet interval in finer units.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "Uartix/SerialPort.h"

using namespace tovenar;
using testsupport::PtyPair;
using testsupport::waitFor;

namespace
{

void pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

struct IntervalCase
{
    const char* title;
    int baudRate;
    Parity parity;
    StopBits stopbits;
    double characters; // <= 0: microseconds instead
    bool modbusRule;
    unsigned int usecs;
    unsigned long long expectedUs;
    unsigned int expectedMs;
};

void PrintTo(const IntervalCase& c, std::ostream* os)
{
    *os << c.title;
}

class IntervalUnits : public ::testing::TestWithParam<IntervalCase>
{
};

} // namespace

TEST_P(IntervalUnits, GiveTheIntervalInMicroseconds)
{
    const IntervalCase& c = GetParam();
    Uartix port;
    port.setBaudRate(c.baudRate);
    port.setParity(c.parity);
    port.setStopBits(c.stopbits);
    if (c.characters > 0)
        port.setReadIntervalCharacters(c.characters, c.modbusRule);
    else
        port.setReadIntervalTimeoutUs(c.usecs);
    EXPECT_EQ(port.getReadIntervalTimeoutUs(), c.expectedUs);
    EXPECT_EQ(port.getReadIntervalTimeout(), c.expectedMs);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, IntervalUnits,
    ::testing::Values(
        IntervalCase{"Microseconds", 9600, ParityNone, StopOne, 0, false, 1750, 1750, 2},
        IntervalCase{"Off", 9600, ParityNone, StopOne, 0, false, 0, 0, 0},
        // 3.5 x 10 bits at 9600 baud: 3645.8 us, rounded up.
        IntervalCase{"Chars9600_8N1", 9600, ParityNone, StopOne, 3.5, false, 0, 3646, 4},
        IntervalCase{"Chars9600_8E1", 9600, ParityEven, StopOne, 3.5, false, 0, 4011, 5},
        IntervalCase{"Chars9600_8N2", 9600, ParityNone, StopTwo, 3.5, true, 0, 4011, 5},
        IntervalCase{"Modbus19200", 19200, ParityNone, StopOne, 3.5, true, 0, 1823, 2},
        IntervalCase{"Modbus38400", 38400, ParityNone, StopOne, 3.5, true, 0, 1750, 2},
        IntervalCase{"Plain38400", 38400, ParityNone, StopOne, 3.5, false, 0, 912, 1},
        IntervalCase{"ModbusInterCharacter", 115200, ParityEven, StopOne, 1.5, true, 0, 750, 1},
        // More character times than the millisecond field can hold: at most what it can.
        IntervalCase{"HugeCharacters", 300, ParityNone, StopOne, 1e15, false, 0, 4294967295000ULL, 4294967295u}),
    testsupport::TitleOfParam());

TEST(IntervalUnitsFollow, TheLineSettingsAndTheMillisecondSetter)
{
    Uartix port;
    port.setReadIntervalCharacters(3.5, true);
    EXPECT_EQ(port.getReadIntervalTimeoutUs(), 3646u);
    port.setBaudRate(57600); // worked out afresh: the Modbus fixed time now
    EXPECT_EQ(port.getReadIntervalTimeoutUs(), 1750u);
    EXPECT_EQ(port.characterTimeUs(1.5, true), 750u);
    EXPECT_EQ(port.characterTimeUs(1.5), 261u); // 15 bits at 57600
    port.setReadIntervalTimeout(7);
    EXPECT_EQ(port.getReadIntervalTimeoutUs(), 7000u);
    EXPECT_EQ(port.getReadIntervalTimeout(), 7u);
}

namespace
{

/// A port on a pseudo-terminal, in either read mode, with a peer that
/// writes on the master side.
class ReadsTest : public ::testing::TestWithParam<OperateMode>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        port.reset(new Uartix(pty.slavePath()));
        port->setOperateMode(GetParam());
    }

    void TearDown() override { port.reset(); }

    /// Writes @p pieces one after another, @p gapMs apart, on a thread.
    void playPeer(std::vector<std::string> pieces, int gapMs)
    {
        peer = std::thread([this, pieces, gapMs] {
            for (const std::string& piece : pieces)
            {
                pty.send(piece);
                pause(gapMs);
            }
        });
    }

    void joinPeer()
    {
        if (peer.joinable())
            peer.join();
    }

    PtyPair pty;
    std::unique_ptr<Uartix> port;
    std::thread peer;
};

std::string modeName(const ::testing::TestParamInfo<OperateMode>& info)
{
    return info.param == SynchronousOperate ? "Synchronous" : "Asynchronous";
}

} // namespace

TEST_P(ReadsTest, ADelimiterSplitAcrossWritesEndsTheReadAndWhatFollowsWaits)
{
    ASSERT_TRUE(port->open());
    playPeer({"one\r", "\ntwo\r\nthr", "ee\n"}, 30);
    std::string text;
    EXPECT_EQ(port->readUntil(text, "\r\n", 5000), NoError);
    EXPECT_EQ(text, "one\r\n");
    EXPECT_EQ(port->readLine(text, 5000, true), NoError);
    EXPECT_EQ(text, "two\r\n");
    EXPECT_EQ(port->readLine(text, 5000), NoError);
    EXPECT_EQ(text, "three\n");
    joinPeer();
}

TEST_P(ReadsTest, AFullBufferStopsTheReadAndTheNextCallGoesOnAcrossTheDelimiter)
{
    ASSERT_TRUE(port->open());
    ASSERT_TRUE(pty.send("ab\r\nrest"));
    char buffer[16] = {};
    int count = 0;
    // Three bytes end inside the delimiter; the second call finds it
    // beginning among the bytes it already holds.
    EXPECT_EQ(port->readUntil(buffer, 3, "\r\n", 5000, count), BufferFullError);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), "ab\r");
    EXPECT_EQ(port->readUntil(buffer, sizeof buffer, "\r\n", 5000, count), NoError);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), "ab\r\n");
    ASSERT_TRUE(waitFor([&] { return port->bytesAvailable() == 4; }));
    char rest[8];
    EXPECT_EQ(port->readData(rest, sizeof rest), 4);
    EXPECT_EQ(std::string(rest, 4), "rest");
    std::string text;
    EXPECT_EQ(port->readUntil(text, "\n", 100, 0), BufferFullError) << "a limit of nothing";
    EXPECT_EQ(port->readUntil(text, "", 100), InvalidParameterError);
    EXPECT_EQ(port->readUntil(buffer, 4, "\n", 100, count = 5), InvalidParameterError);
}

// One deadline for the whole read, however many bytes keep coming without
// the delimiter; what came is handed out and is gone from the buffer.
TEST_P(ReadsTest, TheDeadlineIsForTheWholeReadAndWhatCameIsHandedOut)
{
    ASSERT_TRUE(port->open());
    std::atomic<bool> peerDone{false};
    std::atomic<bool> readDone{false};
    peer = std::thread([&] {
        for (int i = 0; i < 100 && !readDone.load(); ++i)
        {
            pty.send("x");
            pause(50);
        }
        peerDone = true;
    });
    std::string text;
    EXPECT_EQ(port->readLine(text, 400), TimeoutError);
    readDone = true;
    EXPECT_FALSE(peerDone.load()) << "the read waited for the bytes to stop";
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(port->getLastError(), TimeoutError);
    joinPeer();
}

// A close from another thread or a lost device ends a read that waits
// without a deadline, and it hands out what came: a line read the bytes
// it took, a frame read the frame that can no longer end.
TEST_P(ReadsTest, EndedFromOutsideWithWhatCame)
{
    enum class Read { Line, Frame };
    enum class End { Close, Unplug };
    for (const Read read : {Read::Line, Read::Frame})
        for (const End end : {End::Close, End::Unplug})
        {
            SCOPED_TRACE(std::string(read == Read::Line ? "line" : "frame") +
                         (end == End::Close ? ", closed" : ", unplugged"));
            PtyPair line;
            ASSERT_TRUE(line.ok());
            Uartix uart(line.slavePath());
            uart.setOperateMode(GetParam());
            uart.setReadIntervalTimeout(5000);
            ASSERT_TRUE(uart.open());
            ASSERT_TRUE(line.send("abc"));
            ASSERT_TRUE(waitFor([&] { return uart.bytesAvailable() == 3; }));
            std::thread ender([&] {
                pause(150);
                if (end == End::Close)
                    uart.close();
                else
                    line.closeMaster();
            });
            std::string text;
            const int why = read == Read::Line ? uart.readLine(text, -1) : uart.readFrame(text, -1);
            ender.join();
            // A line without its end is unfinished; a lost device's last
            // bytes are a whole frame, and the loss comes with the next read.
            const bool whole = read == Read::Frame && end == End::Unplug;
            EXPECT_EQ(why, end == End::Close ? NotOpenError : whole ? NoError : ResourceError);
            EXPECT_EQ(text, "abc");
            EXPECT_EQ(uart.getLastError(), end == End::Close ? NotOpenError : ResourceError);
            if (end == End::Close)
            {
                EXPECT_EQ(uart.readLine(text, 100), NotOpenError) << "on a closed port";
            }
            if (whole)
            {
                EXPECT_EQ(uart.readFrame(text, 100), ResourceError);
                EXPECT_EQ(text, "");
            }
        }
}

// The read interval ends a frame; a frame read hands out exactly one,
// also when several ended before the read began.
TEST_P(ReadsTest, EachFrameReadGivesExactlyOneFrame)
{
    // Wide margins on both sides of the interval, for a loaded machine.
    port->setReadIntervalTimeoutUs(150000);
    ASSERT_TRUE(port->open());
    std::string frame;
    EXPECT_EQ(port->readFrame(frame, 200), TimeoutError) << "nothing came";
    // Pieces 2 ms apart belong to one frame; 600 ms of quiet ends it.
    for (const char* f : {"AAAA", "BB", "CCCCCC"})
    {
        const std::string whole(f);
        pty.send(whole.substr(0, whole.size() / 2));
        pause(2);
        pty.send(whole.substr(whole.size() / 2));
        pause(600);
    }
    for (const char* f : {"AAAA", "BB", "CCCCCC"})
    {
        EXPECT_EQ(port->readFrame(frame, 5000), NoError);
        EXPECT_EQ(frame, f);
    }
    playPeer({"1234", "5678"}, 600);
    EXPECT_EQ(port->readFrame(frame, 5000), NoError);
    EXPECT_EQ(frame, "1234");
    char buffer[3];
    int count = 0;
    EXPECT_EQ(port->readFrame(buffer, sizeof buffer, 5000, count), BufferFullError);
    EXPECT_EQ(std::string(buffer, 3), "567");
    count = 0;
    EXPECT_EQ(port->readFrame(buffer, sizeof buffer, 5000, count), NoError);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), "8");
    joinPeer();
}

// A slot of readReady after a quiet interval takes the frame just
// announced, without waiting.
TEST_P(ReadsTest, ASlotTakesTheFrameJustAnnounced)
{
    struct Slot : sigslot::has_slots<sigslot::multi_threaded_local>
    {
        Uartix* port = nullptr;
        std::mutex mutex;
        std::vector<std::string> frames;
        void onReadReady()
        {
            std::string frame;
            const int why = port->readFrame(frame, 0);
            std::lock_guard<std::mutex> lock(mutex);
            frames.push_back(why == NoError ? frame : "error " + std::to_string(why));
        }
    } slot;
    slot.port = port.get();
    port->readReady.connect(&slot, &Slot::onReadReady);
    port->setReadIntervalTimeoutUs(30000);
    ASSERT_TRUE(port->open());
    playPeer({"first", "second", "third"}, 200);
    joinPeer();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(slot.mutex);
        return slot.frames.size() >= 3;
    }));
    port->close();
    EXPECT_EQ(slot.frames, (std::vector<std::string>{"first", "second", "third"}));
}

TEST_P(ReadsTest, AFrameStillArrivingAtTheDeadlineStaysWhole)
{
    // Far longer than the first read's deadline: "head" alone is no frame yet.
    port->setReadIntervalTimeout(2000);
    ASSERT_TRUE(port->open());
    ASSERT_TRUE(pty.send("head"));
    std::string frame;
    EXPECT_EQ(port->readFrame(frame, 100), TimeoutError);
    EXPECT_EQ(frame, "");
    ASSERT_TRUE(pty.send("tail"));
    EXPECT_EQ(port->readFrame(frame, 5000), NoError);
    EXPECT_EQ(frame, "headtail");
}

TEST_P(ReadsTest, AFrameReadNeedsAnInterval)
{
    ASSERT_TRUE(port->open());
    std::string frame;
    EXPECT_EQ(port->readFrame(frame, 100), InvalidParameterError);
}

TEST_P(ReadsTest, StringsAreWrittenWhole)
{
    ASSERT_TRUE(port->open());
    const std::string text("hello\0world", 11);
    EXPECT_EQ(port->writeData(text), 11);
    EXPECT_EQ(port->writeData("AT\r"), 3);
    EXPECT_EQ(pty.receive(14), text + "AT\r");
}

TEST_P(ReadsTest, DiscardUntilQuietDropsWhatWaitsAndWhatComesUntilTheLineRests)
{
    ASSERT_TRUE(port->open());
    // Stale bytes in the read buffer and on the device, and more still coming.
    ASSERT_TRUE(pty.send("stale 1"));
    ASSERT_TRUE(waitFor([&] { return port->bytesAvailable() > 0; }));
    playPeer({"stale 2", "stale 3", "stale 4"}, 30);
    EXPECT_TRUE(port->discardUntilQuiet(1000, 20000)) << port->getLastErrorString();
    joinPeer();
    EXPECT_EQ(port->bytesAvailable(), 0);
    // What comes after it is read as it comes.
    ASSERT_TRUE(pty.send("fresh\n"));
    std::string line;
    EXPECT_EQ(port->readLine(line, 10000), NoError);
    EXPECT_EQ(line, "fresh\n");
}

TEST_P(ReadsTest, DiscardUntilQuietFailsWhenTheLineNeverRestsInTime)
{
    ASSERT_TRUE(port->open());
    // A byte every 10 ms against a quiet time of 3 s: a peer held up that
    // long on a loaded machine is what it takes to see a quiet line here.
    std::atomic<bool> stop{false};
    peer = std::thread([&] {
        while (!stop.load())
        {
            pty.offer("x");
            pause(10);
        }
    });
    EXPECT_FALSE(port->discardUntilQuiet(3000, 1000));
    EXPECT_EQ(port->getLastError(), TimeoutError);
    stop = true;
    joinPeer();
}

TEST_P(ReadsTest, DiscardUntilQuietRefusesBadArgumentsAndEndsOnACloseOrALoss)
{
    EXPECT_FALSE(port->discardUntilQuiet(10, 100));
    EXPECT_EQ(port->getLastError(), NotOpenError) << "before open";
    ASSERT_TRUE(port->open());
    for (const auto& bad : {std::make_pair(0u, 100), std::make_pair(10u, -2)})
    {
        port->clearError();
        EXPECT_FALSE(port->discardUntilQuiet(bad.first, bad.second));
        EXPECT_EQ(port->getLastError(), InvalidParameterError) << bad.first << ", " << bad.second;
    }
    // No limit and a quiet time never reached: a close from another thread
    // ends the wait, and so does the device's loss on another port.
    std::thread closer([&] {
        pause(150);
        port->close();
    });
    EXPECT_FALSE(port->discardUntilQuiet(600000, -1));
    closer.join();
    EXPECT_EQ(port->getLastError(), NotOpenError);

    PtyPair line;
    ASSERT_TRUE(line.ok());
    Uartix uart(line.slavePath());
    uart.setOperateMode(GetParam());
    ASSERT_TRUE(uart.open());
    std::thread unplug([&] {
        pause(150);
        line.closeMaster();
    });
    EXPECT_FALSE(uart.discardUntilQuiet(600000, -1));
    unplug.join();
    EXPECT_EQ(uart.getLastError(), ResourceError);
}

INSTANTIATE_TEST_SUITE_P(Reads, ReadsTest, ::testing::Values(AsynchronousOperate, SynchronousOperate),
                         modeName);
