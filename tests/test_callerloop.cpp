// A port without a receive thread, its passes run by the application's own
// loop; the quiet-line check against bytes a pseudo-terminal still holds;
// reading the read buffer in place; and many ports on the shared receive
// loop's few threads.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <dirent.h>
#include <malloc.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/ReceivePoolProbe.h"
#include "ScriptedServer.h"
#include "TestSupport.h"
#include "Uartix/SerialPort.h"
#include "Uartix/SerialPortUnixBase.h"

using namespace tovenar;
using testsupport::PtyPair;
using testsupport::waitFor;
using uartix_detail::ReceivePoolProbe;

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
    // The slot stores the bytes before it counts: both are waited for.
    EXPECT_TRUE(waitFor([&] { return pooled.received().size() >= 8 && announced.load() >= 1; }));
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

namespace
{

// A port whose raw read counts the passes inside it at once; the next pass
// to come in can be held there.
class CountedPort : public UartixUnixBase
{
public:
    using UartixUnixBase::UartixUnixBase;

    std::atomic<int> mostInPass{0};
    std::atomic<bool> holdNext{false};
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};

protected:
    int readDataUnix(void* data, int size) override
    {
        const int now = ++m_inPass;
        int most = mostInPass.load();
        while (now > most && !mostInPass.compare_exchange_weak(most, now))
        {
        }
        if (holdNext.exchange(false))
        {
            holding = true;
            waitFor([&] { return release.load(); }, 60.0);
        }
        const int n = UartixUnixBase::readDataUnix(data, size);
        --m_inPass;
        return n;
    }

private:
    std::atomic<int> m_inPass{0};
};

// A pool thread held by the pass hook between its check of an entry and
// the pass: the first pass for the device at `path`, once armed.
struct HeldPass
{
    std::string path; // set before the hook is
    std::atomic<bool> armed{false};
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::atomic<bool> done{false}; // the held pass is over
};
HeldPass g_held;
thread_local bool t_holdsThePass = false;

bool leadsTo(int fd, const std::string& path)
{
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return n > 0 && std::string(target, static_cast<size_t>(n)) == path;
}

void holdFirstPass(int fd, ReceivePoolProbe::PassStage stage)
{
    if (stage == ReceivePoolProbe::PassStage::Done)
    {
        if (t_holdsThePass)
            g_held.done = true;
        t_holdsThePass = false;
        return;
    }
    if (!leadsTo(fd, g_held.path) || !g_held.armed.exchange(false))
        return;
    t_holdsThePass = true;
    g_held.holding = true;
    waitFor([] { return g_held.release.load(); }, 60.0);
}

} // namespace

// A pass that a close and an open overtook between the pool's check of its
// entry and the pass itself (a slot of another port may close and open
// this one just then; here the hook holds the thread there) runs on the
// session its entry was made for, which is stopped: never on the next
// session, beside the thread that serves that one.
TEST(SharedLoop, AnOvertakenPassNeverRunsBesideTheNextSessionsThread)
{
    const int threads = ReceivePoolProbe::threads();
    if (threads < 2)
        GTEST_SKIP() << "one pool thread: no second one to run beside it";
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    CountedPort port(pty.slavePath());
    port.setSharedReceiveLoop(true);
    g_held.path = pty.slavePath();
    g_held.holding = g_held.release = g_held.done = false;
    g_held.armed = true;
    ReceivePoolProbe::setPassHook(&holdFirstPass);
    // Whatever fails, no thread stays held and the hook goes before the port.
    struct Unhook
    {
        CountedPort& port;
        ~Unhook()
        {
            g_held.release = true;
            port.release = true;
            ReceivePoolProbe::setPassHook(nullptr);
        }
    } unhook{port};
    ASSERT_TRUE(port.openPort());
    ASSERT_TRUE(pty.send("a"));
    ASSERT_TRUE(waitFor([] { return g_held.holding.load(); }));

    // Closed without waiting, as from a slot, and opened at once: the new
    // session's first pass is held inside its read, on another pool thread
    // (an entry given to the held thread is tried again).
    port.holdNext = true;
    int opens = 0;
    bool heldBesideIt = false;
    while (!heldBesideIt && opens < 2 * threads)
    {
        port.closePortNoWait();
        ASSERT_TRUE(port.openPort());
        ++opens;
        ASSERT_TRUE(pty.send("b"));
        heldBesideIt = waitFor([&] { return port.holding.load(); }, 5.0);
    }
    ASSERT_TRUE(heldBesideIt);

    // The held thread goes on with the pass it had checked the entry for.
    g_held.release = true;
    ASSERT_TRUE(waitFor([] { return g_held.done.load(); }));
    port.release = true;
    EXPECT_EQ(port.mostInPass.load(), 1);
    // An open starts with the line's input discarded: the last byte is left.
    EXPECT_EQ(testsupport::readAtLeast(port, 1), "b");
    port.closePort();
}

namespace
{

// Set in the environment of a child that starts the pool on this many of
// the cores it may run on.
constexpr const char* kPoolCoresVariable = "UARTIX_TEST_POOL_CORES";

// The child's part: the shared pool's thread count once it is started on
// the first @p cores cores this process may run on; 200 and up when that
// cannot be set up, or the threads are not there to count.
// Narrows this process to the first @p cores cores it may run on: 0, or
// 201 and up when that cannot be set up.
int runOnFirstCores(int cores)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 201;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
        {
            CPU_SET(cpu, &mask);
            ++taken;
        }
    if (cores < 1 || taken != cores || ::sched_setaffinity(0, sizeof mask, &mask) != 0)
        return 202;
    return 0;
}

int poolThreadsOn(int cores)
{
    if (const int failed = runOnFirstCores(cores))
        return failed;
    const int before = testsupport::threadBaseline();
    const int threads = ReceivePoolProbe::threads();
    if (testsupport::threadCount() - before != threads)
        return 203;
    return threads;
}

// This test's program run again as a new process (no pool started yet, and
// a single thread to start one from) for its child's part on @p cores.
int poolThreadsInANewProcessOn(int cores)
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> words = {"/proc/self/exe",
                                      std::string("--gtest_filter=") + test->test_suite_name() + "." +
                                          test->name()};
    std::vector<std::string> settings = {std::string(kPoolCoresVariable) + "=" + std::to_string(cores)};
    for (char** variable = environ; *variable != nullptr; ++variable)
        settings.emplace_back(*variable);
    // Built before the fork: the child of a threaded process may only make
    // async-signal-safe calls.
    std::vector<char*> argv, envp;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    for (std::string& setting : settings)
        envp.push_back(&setting[0]);
    envp.push_back(nullptr);
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        if (quiet >= 0)
            ::dup2(quiet, STDOUT_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (quiet >= 0)
        ::close(quiet);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

// A close waits for a pass of its own port under way, and for nothing
// else: on one pool thread (a new process on one core) held inside another
// port's pass, an idle port's close returns, while the held port's close
// returns only once its pass is over.
TEST(SharedLoop, ACloseWaitsForItsOwnPassOnly)
{
    if (std::getenv(kPoolCoresVariable) == nullptr)
    {
        EXPECT_EQ(poolThreadsInANewProcessOn(1), 0);
        return;
    }
    // The child's part, and all of it.
    ASSERT_EQ(runOnFirstCores(1), 0);
    ASSERT_EQ(ReceivePoolProbe::threads(), 1);
    PtyPair heldPty, idlePty;
    ASSERT_TRUE(heldPty.ok() && idlePty.ok());
    UartixUnixBase held(heldPty.slavePath()), idle(idlePty.slavePath());
    held.setSharedReceiveLoop(true);
    idle.setSharedReceiveLoop(true);
    g_held.path = heldPty.slavePath();
    g_held.holding = g_held.release = g_held.done = false;
    g_held.armed = true;
    ReceivePoolProbe::setPassHook(&holdFirstPass);
    struct Unhook
    {
        ~Unhook()
        {
            g_held.release = true;
            ReceivePoolProbe::setPassHook(nullptr);
        }
    } unhook;
    ASSERT_TRUE(held.openPort() && idle.openPort());
    ASSERT_TRUE(heldPty.send("a"));
    ASSERT_TRUE(waitFor([] { return g_held.holding.load(); }));

    // Served by the same thread, the idle port has no pass under way.
    std::atomic<bool> idleClosed{false};
    std::thread closeIdle([&] {
        idle.closePort();
        idleClosed = true;
    });
    EXPECT_TRUE(waitFor([&] { return idleClosed.load(); }, 20.0));
    EXPECT_FALSE(g_held.done.load());

    // Released once the close has let the pool's duplicate go, which it
    // does just before it waits.
    const int poolBefore = ReceivePoolProbe::descriptors();
    std::atomic<bool> heldClosed{false};
    std::atomic<bool> passOverAtClose{false};
    std::thread closeHeld([&] {
        held.closePort();
        passOverAtClose = g_held.done.load();
        heldClosed = true;
    });
    EXPECT_TRUE(waitFor([&] { return ReceivePoolProbe::descriptors() == poolBefore - 1; }));
    g_held.release = true;
    EXPECT_TRUE(waitFor([&] { return heldClosed.load(); }, 20.0));
    EXPECT_TRUE(passOverAtClose.load());
    g_held.release = true; // before a join that a failed wait would hold up
    closeIdle.join();
    closeHeld.join();
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// The pool sizes itself by the cores the process may run on (taskset, a
// cpuset, a container), not by the cores the machine has.
TEST(SharedLoop, OneThreadPerCoreTheProcessMayRunOn)
{
    if (const char* cores = std::getenv(kPoolCoresVariable))
        std::_Exit(poolThreadsOn(std::atoi(cores))); // the child's part, and all of it

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int cores = CPU_COUNT(&allowed);
    std::vector<int> masks = {1, 2, cores};
    masks.erase(std::unique(masks.begin(), masks.end()), masks.end());
    for (const int maskCores : masks)
    {
        if (maskCores > cores)
            continue;
        SCOPED_TRACE(std::to_string(maskCores) + " of " + std::to_string(cores) + " cores");
        EXPECT_EQ(poolThreadsInANewProcessOn(maskCores), maskCores);
    }
}

// A full read buffer time after time, its reader taking a little only once
// the pool waits for room: the pool holds the port's duplicate and at most
// one room descriptor all along, and gives both back at the close.
TEST(SharedLoop, FullBuffersTimeAfterTimeKeepThePoolsDescriptorsBounded)
{
    constexpr int kFills = 200;
    constexpr int kTaken = 16; // each time, of a 64-byte buffer
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    UartixUnixBase port(pty.slavePath());
    port.setSharedReceiveLoop(true);
    port.setOperateMode(SynchronousOperate); // a full buffer waits for its reader
    port.setReadBufferSize(64);
    ReceivePoolProbe::threads(); // started, with its own epoll and wake-up descriptors
    const int processBefore = testsupport::openDescriptors();
    const int poolBefore = ReceivePoolProbe::descriptors();
    ASSERT_TRUE(port.openPort());
    const int processOpen = testsupport::openDescriptors();
    EXPECT_EQ(ReceivePoolProbe::descriptors(), poolBefore + 1);
    // The port's own and the pool's duplicate: the wake-up descriptor
    // comes with a wait, the room descriptor with a buffer that fills.
    EXPECT_EQ(processOpen, processBefore + 2);

    // Within what the line discipline holds, so that one write does.
    const std::string sent = pattern('a', 64 + kFills * kTaken + 64);
    // Read before what brings the next wait, so that none is missed.
    unsigned long long waits = ReceivePoolProbe::roomWaits();
    ASSERT_TRUE(pty.send(sent));
    std::string got;
    int mostPool = 0;
    int mostProcess = 0;
    for (int fill = 0; fill < kFills; ++fill)
    {
        ASSERT_TRUE(waitFor([&] { return ReceivePoolProbe::roomWaits() > waits; })) << "fill " << fill;
        waits = ReceivePoolProbe::roomWaits();
        mostPool = std::max(mostPool, ReceivePoolProbe::descriptors());
        mostProcess = std::max(mostProcess, testsupport::openDescriptors());
        char bytes[kTaken];
        const int n = port.readData(bytes, kTaken);
        ASSERT_EQ(n, kTaken) << "fill " << fill;
        got.append(bytes, static_cast<size_t>(n));
    }
    EXPECT_LE(mostPool, poolBefore + 2);
    // The room descriptor, the pool's duplicate of it and the wake-up
    // descriptor of a read that waits.
    EXPECT_LE(mostProcess, processOpen + 3);
    EXPECT_EQ(got, sent.substr(0, got.size()));
    port.closePort();
    EXPECT_EQ(ReceivePoolProbe::descriptors(), poolBefore);
    EXPECT_EQ(testsupport::openDescriptors(), processBefore);
}

// A port on the shared loop makes its wake-up descriptor only when a call
// first waits; a close still ends that wait at once, and one that comes
// before any wait needs none.
TEST(SharedLoop, ACloseEndsAReadThatWaitsOnADescriptorMadeForIt)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    UartixUnixBase port(pty.slavePath());
    port.setSharedReceiveLoop(true);
    port.setOperateMode(SynchronousOperate); // the read waits on the wire itself
    ReceivePoolProbe::threads();
    const int before = testsupport::openDescriptors();
    ASSERT_TRUE(port.openPort());
    const int open = testsupport::openDescriptors();
    EXPECT_EQ(open, before + 2); // the port's and the pool's duplicate
    std::atomic<bool> returned{false};
    int got = -2;
    std::thread reader([&] {
        char data[16];
        got = port.readDataWithTimeout(data, sizeof data, 60 * 1000);
        returned = true;
    });
    // The wait has its descriptor: from here the close must end it (and
    // the close waits for the read to leave).
    ASSERT_TRUE(waitFor([&] { return testsupport::openDescriptors() == open + 1; }));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        port.closePort();
        closed = true;
    });
    EXPECT_TRUE(waitFor([&] { return closed.load() && returned.load(); }))
        << "the read still waits after the close";
    closer.join();
    reader.join();
    EXPECT_LE(got, 0);
    EXPECT_EQ(testsupport::openDescriptors(), before);

    // Opened and closed with no wait between: nothing was made, nothing left.
    ASSERT_TRUE(port.openPort());
    port.closePort();
    EXPECT_EQ(testsupport::openDescriptors(), before);
}

// A port that leaves the pool leaves its entry until the thread's next
// round; a close does not wake the thread for it, yet what closed ports
// leave behind stays bounded however many come and go.
TEST(SharedLoop, ClosedPortsLeaveABoundedNumberOfEntries)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    UartixUnixBase port(pty.slavePath());
    port.setSharedReceiveLoop(true);
    const int threads = ReceivePoolProbe::threads();
    const int bound = threads * ReceivePoolProbe::retiredBound();
    // Twice what every thread may hold, so that a pool that never freed
    // them would be well past the bound.
    const int cycles = 2 * threads * (ReceivePoolProbe::retiredBound() + 1);
    for (int i = 0; i < cycles; ++i)
    {
        ASSERT_TRUE(port.openPort()) << "cycle " << i;
        port.closePort();
    }
    EXPECT_TRUE(waitFor([&] { return ReceivePoolProbe::retiredEntries() <= bound; }))
        << ReceivePoolProbe::retiredEntries() << " entries left, bound " << bound;
    EXPECT_GE(ReceivePoolProbe::retiredEntries(), 0);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UARTIX_TEST_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UARTIX_TEST_OWN_ALLOCATOR 0
#endif
#endif
#ifndef UARTIX_TEST_OWN_ALLOCATOR
#define UARTIX_TEST_OWN_ALLOCATOR 1
#endif

// What a port on the shared loop costs beyond its read buffer's bytes,
// made and open, the heap's own count: within 6 kB; and before it opens
// it holds no buffer at all.
TEST(SharedLoop, AnOpenPortTakesAtMostSixKilobytesBeyondItsReadBuffer)
{
#if UARTIX_TEST_OWN_ALLOCATOR
    constexpr int kPorts = 32;
    constexpr unsigned int kRing = 1u << 16;
    constexpr double kMostPerPort = 6.0 * 1024;
    std::vector<std::unique_ptr<PtyPair>> ptys;
    for (int i = 0; i <= kPorts; ++i)
    {
        ptys.push_back(std::make_unique<PtyPair>());
        ASSERT_TRUE(ptys.back()->ok());
    }
    {
        // The pool's threads and whatever a first open makes once.
        UartixUnixBase first(ptys[kPorts]->slavePath());
        first.setSharedReceiveLoop(true);
        ASSERT_TRUE(first.openPort());
        first.closePort();
    }
    std::vector<std::unique_ptr<UartixUnixBase>> ports;
    ports.reserve(kPorts);
    const std::size_t before = ::mallinfo2().uordblks;
    for (int i = 0; i < kPorts; ++i)
    {
        ports.push_back(std::make_unique<UartixUnixBase>(ptys[static_cast<std::size_t>(i)]->slavePath()));
        ports.back()->setSharedReceiveLoop(true);
        ports.back()->setReadBufferSize(kRing);
    }
    // Made and sized, not open: no buffer yet.
    const double madePerPort = (static_cast<double>(::mallinfo2().uordblks) - static_cast<double>(before)) / kPorts;
    EXPECT_LT(madePerPort, kMostPerPort) << madePerPort << " bytes a port made";
    for (auto& port : ports)
        ASSERT_TRUE(port->openPort());
    const double perPort = (static_cast<double>(::mallinfo2().uordblks) - static_cast<double>(before)) / kPorts -
                           RingBuffer<char>::capacityFor(kRing);
    EXPECT_LE(perPort, kMostPerPort) << perPort << " bytes a port";
    EXPECT_GT(perPort, 0.0); // the count saw the ports at all
    for (auto& port : ports)
        port->closePort();
#else
    GTEST_SKIP() << "the sanitizer's allocator keeps its own count";
#endif
}

// By default a port's passes and slots run on its own receive thread, not
// on the shared loop, where a slow slot would hold up other ports.
TEST(SharedLoop, IsNotTheDefault)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Uartix wrapped(pty.slavePath());
    EXPECT_FALSE(wrapped.isSharedReceiveLoop());
    UartixUnixBase port(pty.slavePath());
    EXPECT_FALSE(port.isSharedReceiveLoop());
    EXPECT_TRUE(port.isReceiveThreadEnabled());
    std::atomic<int> onPoolThread{-1};
    Slot slot;
    slot.action = [&] { onPoolThread = uartix_detail::ReceivePool::onPoolThread() ? 1 : 0; };
    port.readReady.connect(&slot, &Slot::onSignal);
    const int poolBefore = ReceivePoolProbe::descriptors();
    ASSERT_TRUE(port.openPort());
    ASSERT_TRUE(pty.send("x"));
    ASSERT_TRUE(waitFor([&] { return onPoolThread.load() != -1; }));
    EXPECT_EQ(onPoolThread.load(), 0);
    EXPECT_EQ(ReceivePoolProbe::descriptors(), poolBefore);
    port.closePort();
}
