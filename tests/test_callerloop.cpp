// A port without a receive thread, its passes run by the application's own
// loop; the quiet-line check against bytes a pseudo-terminal still holds;
// and reading the read buffer in place.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "Uartix/SerialPortUnixBase.h"

using namespace tovenar;
using testsupport::PtyPair;
using testsupport::waitFor;

namespace
{

class Slot : public sigslot::has_slots<sigslot::multi_threaded_local>
{
public:
    int calls = 0;
    std::thread::id thread;
    std::function<void()> action;

    void onSignal()
    {
        ++calls;
        thread = std::this_thread::get_id();
        if (action)
            action();
    }
};

class CallerLoop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        port.reset(new UartixUnixBase(pty.slavePath()));
        port->readReady.connect(&ready, &Slot::onSignal);
        port->deviceLost.connect(&lost, &Slot::onSignal);
        port->setReceiveThreadEnabled(false);
    }

    bool openWithRing(unsigned int ringSize)
    {
        port->setReadBufferSize(ringSize);
        return port->openPort();
    }

    /// Waits for the descriptor to be readable, then runs one pass.
    int passWhenReadable()
    {
        pollfd p = {port->getReceiveDescriptor(), POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            return -100;
        return port->runReceivePass();
    }

    /// Runs passes until @p count bytes have been read in all.
    bool passUntil(int count)
    {
        int read = 0;
        while (read < count)
        {
            const int n = passWhenReadable();
            if (n < 0)
                return false;
            read += n;
        }
        return true;
    }

    std::string readAll()
    {
        char bytes[512];
        const int n = port->readData(bytes, sizeof bytes);
        return n > 0 ? std::string(bytes, static_cast<size_t>(n)) : std::string();
    }

    PtyPair pty;
    Slot ready;
    Slot lost;
    std::unique_ptr<UartixUnixBase> port;
};

std::string viewed(const ReadView& v)
{
    return std::string(v.first, static_cast<size_t>(v.firstSize)) +
           std::string(v.second, static_cast<size_t>(v.secondSize));
}

std::string pattern(char from, size_t count)
{
    std::string s;
    for (size_t i = 0; i < count; ++i)
        s.push_back(static_cast<char>(from + i % 26));
    return s;
}

} // namespace

TEST_F(CallerLoop, PassesReadAndAnnounceOnTheCallersThread)
{
    const int threads = testsupport::threadCount();
    ASSERT_TRUE(port->openPort());
    EXPECT_EQ(testsupport::threadCount(), threads); // no receive thread
    EXPECT_GE(port->getReceiveDescriptor(), 0);
    EXPECT_EQ(port->runReceivePass(), 0); // nothing waits: nothing read, nothing announced
    EXPECT_EQ(ready.calls, 0);

    ASSERT_TRUE(pty.send("hello"));
    EXPECT_EQ(passWhenReadable(), 5);
    EXPECT_EQ(ready.calls, 1);
    EXPECT_EQ(ready.thread, std::this_thread::get_id());
    EXPECT_EQ(readAll(), "hello");

    // A slot may close the port from inside the pass: nothing waits for it.
    ready.action = [&] { port->closePort(); };
    ASSERT_TRUE(pty.send("x"));
    EXPECT_EQ(passWhenReadable(), -1);
    EXPECT_FALSE(port->isOpened());
    EXPECT_EQ(port->runReceivePass(), -1);
    EXPECT_EQ(port->getLastError(), NotOpenError);
    EXPECT_EQ(port->getReceiveDescriptor(), -1);
}

TEST_F(CallerLoop, PassesAreRefusedBesideAReceiveThread)
{
    port->setReceiveThreadEnabled(true);
    ASSERT_TRUE(port->openPort());
    EXPECT_EQ(port->runReceivePass(), -1);
    EXPECT_EQ(port->getLastError(), InvalidParameterError);
}

TEST_F(CallerLoop, HangUpIsReportedOnceByAPass)
{
    ASSERT_TRUE(port->openPort());
    pty.closeMaster();
    EXPECT_EQ(passWhenReadable(), -1);
    EXPECT_EQ(lost.calls, 1);
    EXPECT_EQ(lost.thread, std::this_thread::get_id());
    EXPECT_EQ(port->getLastError(), ResourceError);
    EXPECT_EQ(port->runReceivePass(), -1);
    EXPECT_EQ(lost.calls, 1);
    port->closePort();
}

// A pseudo-terminal hands written bytes to its line discipline a moment
// later, on a kernel worker; until then the byte count does not show
// them. A quiet-line check in that moment must still see them: here it
// comes right after each write, before any pass.
TEST_F(CallerLoop, QuietLineCheckSeesBytesJustWritten)
{
    ASSERT_TRUE(port->openPort());
    int announcedAsQuiet = 0;
    for (int i = 0; i < 300; ++i)
    {
        ASSERT_TRUE(pty.send(pattern('a', 32)));
        if (port->isReadyToAnnounce(true))
            ++announcedAsQuiet;
        ASSERT_TRUE(passUntil(32));
        ASSERT_EQ(readAll(), pattern('a', 32));
        // Read and announced, nothing more on the way: quiet.
        ASSERT_TRUE(port->isReadyToAnnounce(true));
    }
    EXPECT_EQ(announcedAsQuiet, 0);
}

TEST_F(CallerLoop, ViewShowsWrappedBytesInPlaceAndConsumeTakesThem)
{
    ASSERT_TRUE(openWithRing(64));
    ReadView v;
    EXPECT_EQ(port->peekData(v), 0);
    EXPECT_EQ(v.firstSize + v.secondSize, 0);

    ASSERT_TRUE(pty.send(pattern('a', 48)));
    ASSERT_TRUE(passUntil(48));
    ASSERT_EQ(port->peekData(v), 48);
    EXPECT_EQ(v.secondSize, 0);
    EXPECT_EQ(viewed(v), pattern('a', 48));
    EXPECT_EQ(port->consumeData(40), 40);

    // 40 more: 16 fill the end of the ring, 24 its start.
    ASSERT_TRUE(pty.send(pattern('A', 40)));
    EXPECT_EQ(passWhenReadable(), 40); // in one pass, two reads
    const std::string stored = pattern('a', 48).substr(40) + pattern('A', 40);
    ASSERT_EQ(port->peekData(v), 48);
    EXPECT_EQ(v.firstSize, 24);
    EXPECT_EQ(v.secondSize, 24);
    EXPECT_EQ(viewed(v), stored);
    EXPECT_EQ(port->consumeData(10), 10);
    ASSERT_EQ(port->peekData(v), 38);
    EXPECT_EQ(viewed(v), stored.substr(10));
    EXPECT_EQ(port->consumeData(100), 38); // no more than is there
    EXPECT_EQ(port->consumeData(-1), -1);
    EXPECT_EQ(port->getDroppedByteCount(), 0u);
    port->closePort();
    EXPECT_EQ(port->peekData(v), -1);
    EXPECT_EQ(port->consumeData(1), -1);
}

// A full ring gives way to the newest bytes, except while they are looked
// at in place: then the pass waits for room.
TEST_F(CallerLoop, ViewedBytesAreNeverOverwritten)
{
    ASSERT_TRUE(openWithRing(64));
    ASSERT_TRUE(pty.send(pattern('a', 64)));
    ASSERT_TRUE(passUntil(64));
    ReadView v;
    ASSERT_EQ(port->peekData(v), 64);
    ASSERT_TRUE(pty.send(pattern('A', 16)));
    pollfd p = {port->getReceiveDescriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(port->runReceivePass(), 0);
    EXPECT_EQ(viewed(v), pattern('a', 64));
    EXPECT_EQ(port->getDroppedByteCount(), 0u);

    EXPECT_EQ(port->consumeData(64), 64);
    ASSERT_TRUE(passUntil(16));
    EXPECT_EQ(readAll(), pattern('A', 16));

    // Not looked at: the newest win, and the loss is counted.
    ASSERT_TRUE(pty.send(pattern('a', 64)));
    ASSERT_TRUE(passUntil(64));
    ASSERT_TRUE(pty.send(pattern('A', 16)));
    ASSERT_TRUE(passUntil(16));
    EXPECT_EQ(port->getDroppedByteCount(), 16u);
    EXPECT_EQ(readAll(), pattern('a', 64).substr(16) + pattern('A', 16));
}
