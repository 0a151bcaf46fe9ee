// A device that goes away right after its last bytes: those bytes are
// handed out and the loss is reported once, whatever the minimum byte count
// and the receive driver; a read that got what it asked for before the loss
// succeeds, and the loss comes with the next call.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ScriptedServer.h"
#include "TestSupport.h"
#include "Uartix/SerialPort.h"

using namespace tovenar;
using testsupport::CallerPasses;
using testsupport::PtyPair;
using testsupport::ScriptedServer;
using testsupport::waitFor;

namespace
{

enum class Driver
{
    OwnThread,
    SharedLoop,
    CallerLoop
};

std::string driverName(const ::testing::TestParamInfo<Driver>& info)
{
    static const char* const names[] = {"OwnThread", "SharedLoop", "CallerLoop"};
    return names[static_cast<int>(info.param)];
}

struct LossCounter : sigslot::has_slots<sigslot::multi_threaded_local>
{
    std::atomic<int> calls{0};
    void onLost() { ++calls; }
};

void useDriver(Uartix& port, Driver driver)
{
    port.setSharedReceiveLoop(driver == Driver::SharedLoop);
    port.setReceiveThreadEnabled(driver != Driver::CallerLoop);
}

class HangUp : public ::testing::TestWithParam<Driver>
{
};

TEST_P(HangUp, BelowTheMinimumHandsOutTheBytesAndReportsTheLossOnce)
{
    ScriptedServer server([](ScriptedServer& s, int client) {
        s.sendAll(client, "abc");
        ::shutdown(client, SHUT_WR); // the server's end of the stream
    });
    ASSERT_TRUE(server.ok());
    Uartix port(server.url("socket"));
    port.setMinByteReadNotify(8);
    useDriver(port, GetParam());
    LossCounter lost;
    port.deviceLost.connect(&lost, &LossCounter::onLost);
    ASSERT_TRUE(port.open());
    std::unique_ptr<CallerPasses<Uartix>> passes;
    if (GetParam() == Driver::CallerLoop)
        passes.reset(new CallerPasses<Uartix>(port));

    char bytes[16];
    int count = 0;
    const auto start = std::chrono::steady_clock::now();
    const int why = port.readUntil(bytes, sizeof bytes, "\n", 20000, count);
    // Ended by the loss, long before its deadline, with the three bytes.
    EXPECT_EQ(why, ResourceError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(count)), "abc");
    EXPECT_TRUE(waitFor([&] { return lost.calls.load() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(lost.calls.load(), 1);
    passes.reset();
    port.deviceLost.disconnect(&lost);
}

TEST_P(HangUp, TheLastFrameAndLineBeforeItAreWhole)
{
    // The device sends whole frames, or lines, and goes: the README's own
    // loop gets every one of them, and the loss on the call after the last.
    for (const bool frames : {true, false})
    {
        SCOPED_TRACE(frames ? "frames" : "lines");
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        Uartix port(pty.slavePath());
        useDriver(port, GetParam());
        if (frames)
            port.setReadIntervalTimeout(30);
        ASSERT_TRUE(port.open());
        std::unique_ptr<CallerPasses<Uartix>> passes;
        if (GetParam() == Driver::CallerLoop)
            passes.reset(new CallerPasses<Uartix>(port));

        constexpr int kCount = 20;
        std::size_t total = 0;
        for (int i = 0; i < kCount; ++i)
            total += ("item " + std::to_string(i) + "\n").size();
        std::atomic<std::size_t> taken{0};
        std::thread device([&] {
            for (int i = 0; i < kCount; ++i)
            {
                pty.send("item " + std::to_string(i) + "\n");
                // Frames are told apart by the quiet line between them;
                // the last one is cut by the hang-up instead.
                if (frames && i + 1 < kCount)
                    std::this_thread::sleep_for(std::chrono::milliseconds(80));
            }
            // Every byte is in the port before the line goes.
            waitFor([&] { return taken.load() + static_cast<std::size_t>(port.bytesAvailable()) >= total; }, 10.0);
            pty.closeMaster();
        });
        int got = 0;
        std::string item;
        int why = NoError;
        while ((why = frames ? port.readFrame(item, 10000) : port.readLine(item, 10000)) == NoError)
        {
            EXPECT_EQ(item, "item " + std::to_string(got) + "\n");
            taken += item.size();
            ++got;
        }
        device.join();
        EXPECT_EQ(got, kCount);
        EXPECT_EQ(why, ResourceError);
        EXPECT_TRUE(item.empty()) << item;
        passes.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(EveryDriver, HangUp,
                         ::testing::Values(Driver::OwnThread, Driver::SharedLoop, Driver::CallerLoop), driverName);

} // namespace
