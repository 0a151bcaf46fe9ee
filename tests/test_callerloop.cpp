// A port without a receive thread, its passes run by the application's own
// loop; the quiet-line check against bytes a pseudo-terminal still holds;
// reading the read buffer in place; and many ports on the shared receive
// loop's few threads.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedServer.h"
#include "TestSupport.h"
#include "Uartix/SerialPortUnixBase.h"

using namespace tovenar;
using testsupport::PtyPair;
using testsupport::waitFor;

namespace
{

/// The times this process's threads have gone to sleep so far, all of them.
long long voluntarySwitches()
{
    long long total = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    while (const dirent* entry = ::readdir(dir))
    {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        for (std::string field; status >> field;)
            if (field == "voluntary_ctxt_switches:")
            {
                long long count = 0;
                status >> count;
                total += count;
            }
    }
    ::closedir(dir);
    return total;
}

class Slot : public sigslot::has_slots<sigslot::multi_threaded_local>
{
public:
    std::atomic<int> calls{0};
    std::thread::id thread; // written before calls, read after it
    std::function<void()> action;

    void onSignal()
    {
        thread = std::this_thread::get_id();
        ++calls;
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
    const int threads = testsupport::threadBaseline();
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

namespace
{

// A pooled port and what its slot saw.
class PooledPort : public sigslot::has_slots<sigslot::multi_threaded_local>
{
public:
    explicit PooledPort(const std::string& path) : port(path)
    {
        port.setSharedReceiveLoop(true);
        port.readReady.connect(this, &PooledPort::onReady);
    }

    void onReady()
    {
        if (inSlot.exchange(true))
            overlapped = true;
        if (std::this_thread::get_id() == testThread)
            onTestThread = true;
        char bytes[256];
        int n;
        while ((n = port.readData(bytes, sizeof bytes)) > 0)
        {
            std::lock_guard<std::mutex> lock(mutex);
            got.append(bytes, static_cast<size_t>(n));
        }
        if (action)
            action();
        inSlot = false;
    }

    std::string received()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return got;
    }

    UartixUnixBase port;
    std::thread::id testThread = std::this_thread::get_id();
    std::atomic<bool> inSlot{false};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> onTestThread{false};
    std::function<void()> action;
    std::mutex mutex;
    std::string got;
};

} // namespace

TEST(SharedLoop, ManyPortsAreServedByFewThreads)
{
    constexpr int kPorts = 48;
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::vector<std::unique_ptr<PooledPort>> ports;
    const int threadsBefore = testsupport::threadBaseline();
    for (int i = 0; i < kPorts; ++i)
    {
        ptys.emplace_back(new PtyPair());
        ASSERT_TRUE(ptys.back()->ok());
        ports.emplace_back(new PooledPort(ptys.back()->slavePath()));
        ASSERT_TRUE(ports.back()->port.openPort());
    }
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_LE(testsupport::threadCount() - threadsBefore, cores);

    for (int round = 0; round < 20; ++round)
        for (int i = 0; i < kPorts; ++i)
            ASSERT_TRUE(ptys[i]->send(pattern(static_cast<char>('a' + i % 26), 50)));
    for (int i = 0; i < kPorts; ++i)
    {
        std::string expected;
        for (int round = 0; round < 20; ++round)
            expected += pattern(static_cast<char>('a' + i % 26), 50);
        EXPECT_TRUE(waitFor([&] { return ports[i]->received().size() >= expected.size(); }));
        EXPECT_EQ(ports[i]->received(), expected) << "port " << i;
        EXPECT_FALSE(ports[i]->overlapped.load());
        EXPECT_FALSE(ports[i]->onTestThread.load());
    }
    for (auto& p : ports)
        p->port.closePort();
}

TEST(SharedLoop, CloseFromASlotAndFromOutsideAndLoss)
{
    PtyPair a, b, c;
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    PooledPort first(a.slavePath()), second(b.slavePath()), third(c.slavePath());
    std::atomic<int> calls{0};
    first.action = [&] {
        ++calls;
        first.port.closePort();
    };
    Slot lost;
    third.port.deviceLost.connect(&lost, &Slot::onSignal);
    ASSERT_TRUE(first.port.openPort() && second.port.openPort() && third.port.openPort());

    // From its own slot, on the pool's thread: returns, and no more comes.
    ASSERT_TRUE(a.send("x"));
    ASSERT_TRUE(waitFor([&] { return calls.load() == 1; }));
    EXPECT_TRUE(waitFor([&] { return !first.port.isOpened(); }));
    a.send("y");

    // From outside while bytes stream: once it returns no slot runs.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load())
            b.offer(pattern('a', 64));
    });
    ASSERT_TRUE(waitFor([&] { return second.received().size() > 1000; }));
    second.port.closePort();
    const size_t atClose = second.received().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(second.received().size(), atClose);
    stop = true;
    writer.join();

    // A hang-up is reported once, on the pool's thread, and the device is
    // let go at once (the pair's own slave descriptor is the one left).
    c.closeMaster();
    EXPECT_TRUE(waitFor([&] { return lost.calls == 1; }));
    EXPECT_NE(lost.thread, std::this_thread::get_id());
    EXPECT_TRUE(waitFor([&] { return testsupport::descriptorsOn(c.slavePath()) == 1; }));
    third.port.closePort();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(lost.calls, 1);
}

// Bytes below the minimum byte count stay on the device without keeping a
// pool thread busy; once the minimum is there they come in one pass.
TEST(SharedLoop, BytesBelowTheMinimumNeitherSpinNorStall)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    PooledPort pooled(pty.slavePath());
    std::atomic<int> announced{0};
    pooled.action = [&] { ++announced; };
    pooled.port.setMinByteReadNotify(8);
    ASSERT_TRUE(pooled.port.openPort());
    ASSERT_TRUE(pty.send("abcd"));

    const double cpuBefore = testsupport::cpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    // A thread looking again at once would use about the whole wall time.
    EXPECT_LT(testsupport::cpuSeconds() - cpuBefore, wall * 0.5);
    EXPECT_EQ(announced.load(), 0);

    ASSERT_TRUE(pty.send("efgh"));
    EXPECT_TRUE(waitFor([&] { return pooled.received().size() >= 8; }));
    EXPECT_EQ(pooled.received(), "abcdefgh");
    EXPECT_EQ(announced.load(), 1);
    pooled.port.closePort();
}

// A hang-up with a minimum above one byte: the line is readable for good,
// yet a socket whose peer closed counts 0 bytes waiting, not an error, so
// only a pass that asks the wire can tell. It is reported once, and no pool
// thread keeps coming back to it.
TEST(SharedLoop, AHangUpBelowTheMinimumIsReportedAndCostsNoPasses)
{
    for (const bool socket : {false, true})
    {
        SCOPED_TRACE(socket ? "socket:// whose server closes" : "pty whose master closes");
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        std::atomic<bool> hangUp{false};
        testsupport::ScriptedServer server([&](testsupport::ScriptedServer&, int client) {
            waitFor([&] { return hangUp.load(); });
            ::shutdown(client, SHUT_RDWR);
        });
        ASSERT_TRUE(server.ok());
        PooledPort pooled(socket ? server.url("socket") : pty.slavePath());
        pooled.port.setMinByteReadNotify(8);
        Slot lost;
        pooled.port.deviceLost.connect(&lost, &Slot::onSignal);
        ASSERT_TRUE(pooled.port.openPort());
        if (socket)
            hangUp = true; // the server shuts the connection
        else
            pty.closeMaster();
        EXPECT_TRUE(waitFor([&] { return lost.calls.load() == 1; }));

        const double cpuBefore = testsupport::cpuSeconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_LT(testsupport::cpuSeconds() - cpuBefore, 0.1);
        EXPECT_EQ(lost.calls.load(), 1);
        hangUp = true;
        pooled.port.closePort();
    }
}

// Bytes looked at in place and not yet consumed fill the read buffer; the
// pool then leaves the port alone (no pass looking again and again, also
// once the line hangs up meanwhile) until the application consumes. Then
// the rest comes in, in order, or the loss is reported.
TEST(SharedLoop, AFullBufferViewedInPlaceCostsNoPassesUntilItIsConsumed)
{
    for (const bool hangUp : {false, true})
    {
        SCOPED_TRACE(hangUp ? "the line hangs up while the buffer is full" : "the line stays");
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        UartixUnixBase port(pty.slavePath());
        port.setSharedReceiveLoop(true);
        port.setReadBufferSize(64);
        // The view starts in the pass's own announcement, before the next pass.
        Slot slot;
        slot.action = [&] {
            ReadView view;
            port.peekData(view);
        };
        port.readReady.connect(&slot, &Slot::onSignal);
        Slot lost;
        port.deviceLost.connect(&lost, &Slot::onSignal);
        ASSERT_TRUE(port.openPort());
        std::string sent;
        for (int i = 0; i < 200; ++i)
            sent += static_cast<char>('A' + i % 26);
        ASSERT_TRUE(pty.send(sent));
        // The pool took what fits; the rest waits on the device.
        EXPECT_TRUE(waitFor([&] {
            int waiting = 0;
            return ::ioctl(pty.slave(), FIONREAD, &waiting) == 0 && waiting == 200 - 64;
        }));
        if (hangUp)
            pty.closeMaster();

        // Idle threads sleep once in a while and use next to no CPU; a pass
        // a millisecond would sleep hundreds of times here, and a pass
        // called back at once by a hang-up would not sleep at all.
        const long long switchesBefore = voluntarySwitches();
        const double cpuBefore = testsupport::cpuSeconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_LT(voluntarySwitches() - switchesBefore, 60);
        EXPECT_LT(testsupport::cpuSeconds() - cpuBefore, 0.1);

        std::string got;
        EXPECT_TRUE(waitFor([&] {
            ReadView view;
            const int n = port.peekData(view);
            if (n > 0)
            {
                got.append(view.first, static_cast<size_t>(view.firstSize));
                got.append(view.second, static_cast<size_t>(view.secondSize));
                port.consumeData(n);
            }
            return hangUp ? lost.calls.load() == 1 : got.size() >= sent.size();
        }));
        if (hangUp)
            EXPECT_EQ(got, sent.substr(0, got.size()));
        else
            EXPECT_EQ(got, sent);
        port.closePort();
    }
}
