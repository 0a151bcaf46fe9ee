// The port facade: defaults, forwarding, the version text, and readReady at
// once (interval 0) or once the line has been quiet for the interval.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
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

/// An application's listener: counts readReady, records the emitting
/// thread, drains the port, and optionally runs an action.
class Listener : public sigslot::has_slots<sigslot::multi_threaded_local>
{
public:
    explicit Listener(Uartix* port) : p_port(port) {}

    std::atomic<int> emissions{0};
    std::function<void()> action;

    void onReadReady()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_threads.push_back(pthread_self());
            char buffer[4096];
            int n;
            while ((n = p_port->readData(buffer, sizeof buffer)) > 0)
                m_received.append(buffer, static_cast<size_t>(n));
        }
        ++emissions;
        if (action)
            action();
    }

    std::string received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

    pthread_t thread(size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads.at(i);
    }

private:
    Uartix* p_port;
    std::mutex m_mutex;
    std::string m_received;
    std::vector<pthread_t> m_threads;
};

class FacadeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        port.reset(new Uartix(pty.slavePath()));
        listener.reset(new Listener(port.get()));
        port->readReady.connect(listener.get(), &Listener::onReadReady);
    }

    void TearDown() override
    {
        port.reset();
        listener.reset();
    }

    PtyPair pty;
    std::unique_ptr<Uartix> port;
    std::unique_ptr<Listener> listener;
};

const char kVersionSuffix[] = " - V4.2.1.221107";

// Holds the port's receive thread up once, for kStallMs, as a loaded
// machine may: in poll() with bytes waiting on the device, or in read()
// with bytes taken but not yet stored and announced.
enum class Stall
{
    None,
    InPoll,
    InRead
};
std::atomic<Stall> g_stall{Stall::None};
std::atomic<dev_t> g_stallDevice{0};
constexpr int kStallMs = 600;

void stallIfArmed(Stall where, int fd)
{
    struct stat device;
    if (g_stall.load() != where || ::fstat(fd, &device) != 0 ||
        device.st_rdev != g_stallDevice.load())
        return;
    Stall expected = where;
    if (g_stall.compare_exchange_strong(expected, Stall::None))
        std::this_thread::sleep_for(std::chrono::milliseconds(kStallMs));
}

} // namespace

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeoutMs)
{
    using Real = int (*)(struct pollfd*, nfds_t, int);
    static const Real real = testsupport::nextSymbol<Real>("poll");
    const int result = real(fds, count, timeoutMs);
    if (result > 0 && count > 0 && (fds[0].revents & POLLIN) != 0)
        stallIfArmed(Stall::InPoll, fds[0].fd);
    return result;
}

extern "C" ssize_t read(int fd, void* data, size_t size)
{
    using Real = ssize_t (*)(int, void*, size_t);
    static const Real real = testsupport::nextSymbol<Real>("read");
    const ssize_t result = real(fd, data, size);
    if (result > 0)
        stallIfArmed(Stall::InRead, fd);
    return result;
}

TEST(FacadeDefaults, NewPortReportsDefaults)
{
    Uartix named("/dev/ttyUSB7");
    Uartix unnamed;
    EXPECT_EQ(named.getPortName(), "/dev/ttyUSB7");
    EXPECT_EQ(unnamed.getPortName(), "");
    for (Uartix* port : {&named, &unnamed})
    {
        EXPECT_EQ(port->getReadIntervalTimeout(), 0u);
        EXPECT_EQ(port->getBaudRate(), 9600);
        EXPECT_EQ(port->getParity(), ParityNone);
        EXPECT_EQ(port->getDataBits(), DataBits8);
        EXPECT_EQ(port->getStopBits(), StopOne);
        EXPECT_EQ(port->getFlowControl(), FlowNone);
        EXPECT_EQ(port->getReadBufferSize(), 4096u);
        EXPECT_FALSE(port->isOpened());
        EXPECT_EQ(port->getLastError(), NoError);
    }
}

TEST(FacadeDefaults, VersionTextIsHomePageThenVersion)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Uartix port(pty.slavePath());
    const std::string before = port.getVersion();
    ASSERT_GT(before.size(), sizeof kVersionSuffix);
    EXPECT_EQ(before.compare(0, 8, "https://"), 0);
    EXPECT_EQ(before.substr(before.size() - (sizeof kVersionSuffix - 1)), kVersionSuffix);
    ASSERT_TRUE(port.open());
    EXPECT_EQ(port.getVersion(), before);
}

TEST(FacadeDefaults, InitHandsAllSevenValuesToTheBackend)
{
    Uartix port("/dev/old");
    port.init("/dev/new", 57600, ParityEven, DataBits7, StopTwo, FlowSoftware, 1000);
    EXPECT_EQ(port.getPortName(), "/dev/new");
    EXPECT_EQ(port.getBaudRate(), 57600);
    EXPECT_EQ(port.getParity(), ParityEven);
    EXPECT_EQ(port.getDataBits(), DataBits7);
    EXPECT_EQ(port.getStopBits(), StopTwo);
    EXPECT_EQ(port.getFlowControl(), FlowSoftware);
    EXPECT_EQ(port.getReadBufferSize(), 1000u);

    port.setReadIntervalTimeout(25);
    EXPECT_EQ(port.getReadIntervalTimeout(), 25u);
    port.setPortName("/dev/third");
    EXPECT_EQ(port.getPortName(), "/dev/third");
}

TEST(FacadeDefaults, ListenerIsStoredAndNotCalled)
{
    struct Recorder : UartixListener
    {
        std::atomic<int> calls{0};
        void onReadEvent(const char*, unsigned int) override { ++calls; }
    } recorder;
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Uartix port(pty.slavePath());
    EXPECT_EQ(port.connectReadEvent(nullptr), InvalidParameterError);
    EXPECT_EQ(port.connectReadEvent(&recorder), 0);
    ASSERT_TRUE(port.open());
    ASSERT_TRUE(pty.send("ignored by listeners"));
    char buffer[64];
    int got = 0;
    ASSERT_TRUE(waitFor([&] {
        const int n = port.readData(buffer, sizeof buffer);
        got += n > 0 ? n : 0;
        return got == 20;
    }));
    EXPECT_EQ(recorder.calls, 0);
    EXPECT_EQ(port.disconnectReadEvent(), 0);
}

TEST(FacadeDefaults, FailedOpenReportsTheBackendError)
{
    Uartix port("/dev/uartix-no-such-device");
    testsupport::StderrCapture quiet;
    EXPECT_FALSE(port.open());
    EXPECT_EQ(port.getLastError(), OpenError);
    port.clearError();
    EXPECT_EQ(port.getLastError(), NoError);
    char c;
    EXPECT_EQ(port.writeData("x", 1), -1);
    EXPECT_EQ(port.readData(&c, 1), -1);
    EXPECT_EQ(port.readAllData(&c), -1);
    EXPECT_EQ(port.readLineData(&c, 1), -1);
    EXPECT_EQ(port.getLastError(), NotOpenError);
}

TEST_F(FacadeTest, IntervalZeroEmitsOncePerChunkOnTheReceiveThread)
{
    ASSERT_TRUE(port->open());
    const std::vector<std::string> chunks = {"first", "second", "third"};
    std::string expected;
    for (size_t i = 0; i < chunks.size(); ++i)
    {
        ASSERT_TRUE(pty.send(chunks[i]));
        expected += chunks[i];
        ASSERT_TRUE(waitFor([&] {
            return listener->received() == expected && listener->emissions > static_cast<int>(i);
        }));
        EXPECT_EQ(listener->emissions, static_cast<int>(i + 1));
    }
    const pthread_t receiveThread = listener->thread(0);
    EXPECT_FALSE(pthread_equal(receiveThread, pthread_self()));
    EXPECT_TRUE(pthread_equal(listener->thread(1), receiveThread));
    EXPECT_TRUE(pthread_equal(listener->thread(2), receiveThread));
}

TEST_F(FacadeTest, ChunksCloserThanTheIntervalGiveOneEmission)
{
    port->setReadIntervalTimeout(400);
    ASSERT_TRUE(port->open());
    for (const char* chunk : {"a", "b", "c"})
    {
        ASSERT_TRUE(pty.send(chunk));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waitFor([&] { return listener->emissions >= 1; }));
    EXPECT_EQ(listener->received(), "abc");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(listener->emissions, 1);
}

// A chunk that came within the interval but that the receive thread has
// not announced yet, because it was held up, keeps the line from counting
// as quiet: one announcement with both chunks, none with the first alone.
TEST_F(FacadeTest, ChunkNotYetAnnouncedKeepsTheLineFromBeingQuiet)
{
    struct stat slave;
    ASSERT_EQ(::stat(pty.slavePath().c_str(), &slave), 0);
    g_stallDevice = slave.st_rdev;
    port->setReadIntervalTimeout(200);
    for (const Stall where : {Stall::InPoll, Stall::InRead})
    {
        SCOPED_TRACE(where == Stall::InPoll ? "held up in poll()" : "held up in read()");
        listener.reset(new Listener(port.get()));
        port->readReady.connect(listener.get(), &Listener::onReadReady);
        ASSERT_TRUE(port->open());
        ASSERT_TRUE(pty.send("first"));
        ASSERT_TRUE(waitFor([&] { return port->bytesAvailable() == 5; }));
        g_stall = where;
        ASSERT_TRUE(pty.send("second"));
        ASSERT_TRUE(waitFor([&] { return listener->emissions >= 1; }));
        EXPECT_EQ(listener->received(), "firstsecond");
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(listener->emissions, 1);
        EXPECT_EQ(g_stall.load(), Stall::None) << "the receive thread was never held up";
        port->close();
    }
}

TEST_F(FacadeTest, ChunksFartherApartThanTheIntervalGiveOneEach)
{
    port->setReadIntervalTimeout(30);
    ASSERT_TRUE(port->open());
    ASSERT_TRUE(pty.send("one"));
    ASSERT_TRUE(waitFor([&] { return listener->emissions == 1; }));
    ASSERT_TRUE(pty.send("two"));
    ASSERT_TRUE(waitFor([&] { return listener->emissions == 2; }));
    EXPECT_EQ(listener->received(), "onetwo");
}

TEST_F(FacadeTest, RaisingTheIntervalMovesTheNextChunkToTheTimerThread)
{
    ASSERT_TRUE(port->open());
    ASSERT_TRUE(pty.send("now"));
    ASSERT_TRUE(waitFor([&] { return listener->emissions == 1; }));
    port->setReadIntervalTimeout(20);
    ASSERT_TRUE(pty.send("later"));
    ASSERT_TRUE(waitFor([&] { return listener->emissions == 2; }));
    EXPECT_FALSE(pthread_equal(listener->thread(0), listener->thread(1)));
    EXPECT_EQ(listener->received(), "nowlater");
}

TEST_F(FacadeTest, CloseFromASlotOnTheReceiveThread)
{
    std::atomic<bool> armed{true};
    std::atomic<bool> closed{false};
    listener->action = [&] {
        if (!armed.exchange(false))
            return; // only the first emission closes
        port->close();
        closed = true;
    };
    ASSERT_TRUE(port->open());
    ASSERT_TRUE(pty.send("bye"));
    ASSERT_TRUE(waitFor([&] { return closed.load(); }));
    EXPECT_FALSE(port->isOpened());
    ASSERT_TRUE(port->open());
    EXPECT_TRUE(port->isOpened());
}

TEST_F(FacadeTest, CloseFromASlotOnTheTimerThreadWhileChunksKeepComing)
{
    // The slot dawdles so that the next chunk finds the receive thread
    // waiting for this very timer run when the slot closes the port.
    std::atomic<bool> armed{true};
    std::atomic<bool> inSlot{false};
    std::atomic<bool> closed{false};
    listener->action = [&] {
        if (!armed.exchange(false))
            return;
        inSlot = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        port->close();
        closed = true;
    };
    port->setReadIntervalTimeout(10);
    ASSERT_TRUE(port->open());
    ASSERT_TRUE(pty.send("first"));
    ASSERT_TRUE(waitFor([&] { return inSlot.load(); }));
    ASSERT_TRUE(pty.send("second"));
    ASSERT_TRUE(waitFor([&] { return closed.load(); }));
    EXPECT_FALSE(port->isOpened());
    const int after = listener->emissions;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(listener->emissions, after); // nothing after the close
}

TEST_F(FacadeTest, DestroyingAnOpenPortWhileDataStreams)
{
    ASSERT_TRUE(port->open());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop)
            pty.offer("stream ");
    });
    ASSERT_TRUE(waitFor([&] { return listener->emissions >= 3; }));
    port.reset();
    stop = true;
    writer.join();
    const int after = listener->emissions;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(listener->emissions, after);
}

TEST_F(FacadeTest, DestroyingWhileATimedEmissionIsPendingEmitsNothing)
{
    port->setReadIntervalTimeout(300);
    ASSERT_TRUE(port->open());
    ASSERT_TRUE(pty.send("pending"));
    // Give the receive thread time to start the countdown, then destroy.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(listener->emissions, 0);
}

TEST_F(FacadeTest, DestroyingWhileASlotRunsOnTheTimerThread)
{
    std::atomic<bool> inSlot{false};
    std::atomic<bool> slotDone{false};
    std::atomic<int> readResult{-2};
    Uartix* raw = port.get();
    listener->action = [&inSlot, &slotDone, &readResult, raw] {
        if (inSlot.exchange(true))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The port is being destroyed on the main thread; it still answers,
        // since its backend goes only after this slot has returned.
        char c;
        readResult = raw->readData(&c, 1);
        slotDone = true;
    };
    port->setReadIntervalTimeout(5);
    ASSERT_TRUE(port->open());
    ASSERT_TRUE(pty.send("x"));
    ASSERT_TRUE(waitFor([&] { return inSlot.load(); }));
    ASSERT_TRUE(pty.send("y")); // keeps the receive thread busy in the facade
    port.reset();
    EXPECT_TRUE(slotDone.load()); // the destructor waited for the slot
    EXPECT_GE(readResult.load(), 0);
}

// A stream that never pauses still reaches a slot at a read interval above
// 0: the half-full ring is announced without waiting for a quiet line.
TEST_F(FacadeTest, StreamWithoutPausesIsDeliveredAtAnInterval)
{
    port->setReadIntervalTimeout(5);
    ASSERT_TRUE(port->open());
    std::atomic<bool> stop{false};
    std::atomic<unsigned long long> sent{0};
    std::thread writer([&] {
        std::string chunk(512, '\0');
        while (!stop)
        {
            for (size_t i = 0; i < chunk.size(); ++i)
                chunk[i] = static_cast<char>((sent + i) % 251);
            pollfd p = {pty.master(), POLLOUT, 0};
            if (::poll(&p, 1, 20) != 1)
                continue;
            const ssize_t n = ::write(pty.master(), chunk.data(), chunk.size());
            if (n > 0)
                sent += static_cast<unsigned long long>(n);
        }
    });
    const bool enough = waitFor([&] { return listener->received().size() >= (2u << 20); }, 60);
    stop = true;
    writer.join();
    EXPECT_TRUE(enough);
    const std::string got = listener->received();
    size_t firstBad = got.size();
    for (size_t i = 0; i < got.size() && firstBad == got.size(); ++i)
        if (got[i] != static_cast<char>(i % 251))
            firstBad = i;
    EXPECT_EQ(firstBad, got.size()) << "the stream is broken at this byte";
    EXPECT_EQ(port->getDroppedByteCount(), 0u);
}

// close() calls off a pending timed readReady: nothing follows it.
TEST_F(FacadeTest, NoTimedEmissionAfterClose)
{
    port->setReadIntervalTimeout(200);
    ASSERT_TRUE(port->open());
    ASSERT_TRUE(pty.send("pending"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the countdown runs
    port->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(listener->emissions, 0);
}

// Two closers at once, while a timed emission runs a slot: both return only
// once that slot has finished.
TEST_F(FacadeTest, TwoClosersBothWaitForTheTimedEmission)
{
    std::atomic<bool> inSlot{false};
    std::atomic<bool> slotDone{false};
    listener->action = [&] {
        inSlot = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        slotDone = true;
    };
    port->setReadIntervalTimeout(5);
    ASSERT_TRUE(port->open());
    ASSERT_TRUE(pty.send("busy"));
    ASSERT_TRUE(waitFor([&] { return inSlot.load(); }));
    EXPECT_EQ(testsupport::closersReturningEarly([&] { port->close(); }, slotDone), 0);
}

// Slots on the timer threads of two ports close each other's port: neither
// close may wait for the other port's threads.
TEST(FacadeThreads, TimerSlotsClosingEachOthersPortDoNotDeadlock)
{
    PtyPair ptyA, ptyB;
    ASSERT_TRUE(ptyA.ok() && ptyB.ok());
    auto a = std::make_unique<Uartix>(ptyA.slavePath());
    auto b = std::make_unique<Uartix>(ptyB.slavePath());
    Listener onA(a.get()), onB(b.get());
    std::atomic<int> arrived{0};
    std::atomic<int> closed{0};
    auto closeOther = [&arrived, &closed](Uartix& other) {
        ++arrived;
        waitFor([&] { return arrived.load() >= 2; }, 2);
        other.close();
        ++closed;
    };
    onA.action = [&] { closeOther(*b); };
    onB.action = [&] { closeOther(*a); };
    a->readReady.connect(&onA, &Listener::onReadReady);
    b->readReady.connect(&onB, &Listener::onReadReady);
    a->setReadIntervalTimeout(5);
    b->setReadIntervalTimeout(5);
    ASSERT_TRUE(a->open());
    ASSERT_TRUE(b->open());
    ASSERT_TRUE(ptyA.send("a"));
    ASSERT_TRUE(ptyB.send("b"));
    // More bytes make each receive thread wait for its own timer slot.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ptyA.send("A");
    ptyB.send("B");
    EXPECT_TRUE(waitFor([&] { return !a->isOpened() && !b->isOpened(); }));
    // Both slots are out of the other port before either port goes.
    EXPECT_TRUE(waitFor([&] { return closed.load() >= 2; }));
    a.reset();
    b.reset();
}

// The device going away is reported once through deviceLost, with
// ResourceError; the port stays open until close().
TEST_F(FacadeTest, DeviceLostIsSignalledOnce)
{
    struct LossCounter : sigslot::has_slots<sigslot::multi_threaded_local>
    {
        std::atomic<int> calls{0};
        void onLost() { ++calls; }
    } lost;
    port->deviceLost.connect(&lost, &LossCounter::onLost);
    ASSERT_TRUE(port->open());
    pty.closeMaster();
    ASSERT_TRUE(waitFor([&] { return lost.calls >= 1; }));
    EXPECT_EQ(port->getLastError(), ResourceError);
    EXPECT_TRUE(port->isOpened());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(lost.calls, 1);
    port->close();
    EXPECT_FALSE(port->isOpened());
}

// Diagnostics go to a handler when one is set (a silent one silences
// them), and are printed exactly as before once it is taken away.
TEST(FacadeDefaults, DiagnosticsGoToTheHandlerInstead)
{
    const std::string expected =
        "open port error: Unable to open /dev/uartix-no-such-device: No such file or directory\n";
    std::vector<std::string> received;
    Uartix port("/dev/uartix-no-such-device");
    std::string printed;
    {
        testsupport::StderrCapture capture;
        Uartix::setDiagnosticHandler([&](const std::string& text) { received.push_back(text); });
        EXPECT_FALSE(port.open());
        port.setBaudRate(0);
        EXPECT_FALSE(port.open());
        Uartix::setDiagnosticHandler([](const std::string&) {});
        port.setBaudRate(9600);
        EXPECT_FALSE(port.open());
        Uartix::setDiagnosticHandler(nullptr);
        EXPECT_FALSE(port.open());
        printed = capture.text();
    }
    EXPECT_EQ(received, (std::vector<std::string>{expected, "invalid baud rate 0\n"}));
    EXPECT_EQ(printed, expected); // only the open after the handler was taken away
}
// Getting a lost port back: the port is opened through a symbolic link in
// a temporary folder; the pseudo-terminal behind it goes away and another
// one takes its place behind the link.
namespace
{

struct ReturnCounter : sigslot::has_slots<sigslot::multi_threaded_local>
{
    std::atomic<int> lost{0};
    std::atomic<int> restored{0};
    std::atomic<bool> closeOnRestore{false};
    std::atomic<bool> closeReturned{false};
    Uartix* port = nullptr;
    void onLost() { ++lost; }
    void onRestored()
    {
        ++restored;
        if (closeOnRestore.load())
        {
            port->close();
            closeReturned = true;
        }
    }
};

// Ways a program points an existing link elsewhere.
enum class Repoint
{
    Rename,       // a link made elsewhere moved over the old one
    UnlinkAndLink // the old one removed, a new one made
};

bool repoint(const testsupport::TempTree& tree, const std::string& target, Repoint how)
{
    // Made in another folder, so that the port's folder sees only the move.
    if (how == Repoint::Rename)
        return tree.link(target, "staging/port") &&
               ::rename(tree.path("staging/port").c_str(), tree.path("links/port").c_str()) == 0;
    return ::unlink(tree.path("links/port").c_str()) == 0 && tree.link(target, "links/port");
}

class ReconnectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        threads = testsupport::threadBaseline();
        ASSERT_TRUE(tree.ok());
        ASSERT_TRUE(first->ok() && second.ok());
        ASSERT_TRUE(tree.dir("links") && tree.dir("staging"));
        ASSERT_TRUE(tree.link(first->slavePath(), "links/port"));
        port.reset(new Uartix(tree.path("links/port")));
        listener.reset(new Listener(port.get()));
        port->readReady.connect(listener.get(), &Listener::onReadReady);
        port->deviceLost.connect(&counter, &ReturnCounter::onLost);
        port->deviceRestored.connect(&counter, &ReturnCounter::onRestored);
        counter.port = port.get();
        EXPECT_FALSE(port->isAutoReconnect());
        port->setAutoReconnect(true);
        EXPECT_TRUE(port->isAutoReconnect());
        ASSERT_TRUE(port->open());
    }

    // The port goes before the objects its slots reach.
    void TearDown() override
    {
        port.reset();
        listener.reset();
    }

    /// The first pseudo-terminal goes away entirely: the device is gone.
    void loseTheDevice()
    {
        // The line hangs up; the pair's own end stays open, so that no other
        // program's new terminal takes its number while the port, which lets
        // a lost device go, waits for the link to change.
        first->closeMaster();
        ASSERT_TRUE(waitFor([&] { return counter.lost.load() == 1; }));
        ASSERT_TRUE(waitFor([&] { return port->isWaitingForDevice(); }));
    }

    int threads = 0;
    testsupport::TempTree tree;
    // The second pair exists before the first goes: see the first test.
    std::unique_ptr<PtyPair> first{new PtyPair};
    PtyPair second;
    ReturnCounter counter;
    std::unique_ptr<Uartix> port;
    std::unique_ptr<Listener> listener;
};

TEST_F(ReconnectTest, EveryLossIsFollowedByTheReturnAndBytesFlowBothWays)
{
    struct Round
    {
        Repoint how;
        const char* name;
    };
    const Round rounds[] = {{Repoint::Rename, "renamed over"}, {Repoint::UnlinkAndLink, "remade"}};
    std::unique_ptr<PtyPair> current = std::move(first);
    std::vector<std::unique_ptr<PtyPair>> hungUp;
    std::string received;
    int round = 0;
    for (const Round& r : rounds)
    {
        SCOPED_TRACE(r.name);
        ++round;
        const std::string in(1, static_cast<char>('a' + round));
        const std::string out(1, static_cast<char>('A' + round));
        ASSERT_TRUE(current->send(in));
        received += in;
        ASSERT_TRUE(waitFor([&] { return listener->received() == received; }));

        // Made before the old pair goes, so that it has another name and
        // only the link's change can lead the port to it.
        std::unique_ptr<PtyPair> next(new PtyPair);
        ASSERT_TRUE(next->ok());
        // Hung up with the pair's own end kept open: see loseTheDevice().
        current->closeMaster();
        hungUp.push_back(std::move(current));
        ASSERT_TRUE(waitFor([&] { return counter.lost.load() == round; }));
        // Once it waits on events, the first round's only event is the
        // link's change in its own folder.
        ASSERT_TRUE(waitFor([&] { return port->isWaitingForDevice(); }));
        EXPECT_TRUE(port->isOpened()); // the lost session stays until the return
        ASSERT_TRUE(repoint(tree, next->slavePath(), r.how));
        ASSERT_TRUE(waitFor([&] { return counter.restored.load() == round; }));
        EXPECT_TRUE(port->isOpened());
        EXPECT_FALSE(port->isWaitingForDevice());

        ASSERT_TRUE(next->send(in));
        received += in;
        EXPECT_TRUE(waitFor([&] { return listener->received() == received; }));
        EXPECT_EQ(port->writeData(out.data(), 1), 1);
        EXPECT_EQ(next->receive(1), out);
        current = std::move(next);
    }
    EXPECT_EQ(counter.lost.load(), 2);
    EXPECT_EQ(counter.restored.load(), 2);
    port->close();
    EXPECT_FALSE(port->isOpened());
    // The receive threads and the watcher's are all gone.
    EXPECT_EQ(testsupport::threadCount(), threads);
}

// The device comes back while another holder has it exclusively; letting
// go of it brings no event, and the port still takes it.
TEST_F(ReconnectTest, ADeviceHeldByAnotherHolderIsTakenOnceItLetsGo)
{
    loseTheDevice();
    Uartix holder(second.slavePath()); // exclusive access, as by default
    ASSERT_TRUE(holder.open());
    ASSERT_TRUE(repoint(tree, second.slavePath(), Repoint::Rename));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(counter.restored.load(), 0);
    EXPECT_TRUE(port->isWaitingForDevice());
    holder.close();
    ASSERT_TRUE(waitFor([&] { return counter.restored.load() == 1; }));
    ASSERT_TRUE(second.send("q"));
    EXPECT_TRUE(waitFor([&] { return listener->received() == "q"; }));
}

TEST_F(ReconnectTest, CloseEndsTheWaitAndItsThread)
{
    loseTheDevice();
    port->close();
    EXPECT_FALSE(port->isOpened());
    EXPECT_FALSE(port->isWaitingForDevice());
    EXPECT_EQ(testsupport::threadCount(), threads);
    // Nothing is left to notice the device coming back.
    ASSERT_TRUE(repoint(tree, second.slavePath(), Repoint::Rename));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(port->isOpened());
    EXPECT_EQ(counter.restored.load(), 0);
}

TEST_F(ReconnectTest, CloseFromTheRestoredSlotReturnsAndLeavesNoThread)
{
    counter.closeOnRestore = true;
    loseTheDevice();
    ASSERT_TRUE(repoint(tree, second.slavePath(), Repoint::Rename));
    ASSERT_TRUE(waitFor([&] { return counter.closeReturned.load(); }));
    EXPECT_FALSE(port->isOpened());
    // The threads left behind by a close from a slot end by themselves and
    // are joined by the destructor.
    port.reset();
    EXPECT_EQ(testsupport::threadCount(), threads);
}

// Run in a child with a mount namespace and a devpts instance of its own,
// so that no other program's pseudo-terminals bring rescans: the move of
// the link in its own folder is then the one event that can tell of the
// return. Exit codes: 0 fine, 77 no private devpts here, others a failure.
int returnToldByTheLinksFolderAlone()
{
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666") != 0 ||
        ::mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0)
        return 77;
    testsupport::TempTree tree;
    std::unique_ptr<PtyPair> first(new PtyPair);
    PtyPair second;
    if (!tree.ok() || !first->ok() || !second.ok() || !tree.dir("links") ||
        !tree.dir("staging") || !tree.link(first->slavePath(), "links/port"))
        return 2;
    ReturnCounter counter;
    Uartix port(tree.path("links/port"));
    Listener listener(&port);
    port.readReady.connect(&listener, &Listener::onReadReady);
    port.deviceLost.connect(&counter, &ReturnCounter::onLost);
    port.deviceRestored.connect(&counter, &ReturnCounter::onRestored);
    port.setAutoReconnect(true);
    if (!port.open())
        return 3;
    const std::string gone = first->slavePath();
    first.reset();
    if (!waitFor([&] { return counter.lost.load() == 1; }) ||
        !waitFor([&] { return ::access(gone.c_str(), F_OK) != 0; }) ||
        !waitFor([&] { return port.isWaitingForDevice(); }))
        return 4;
    if (!repoint(tree, second.slavePath(), Repoint::Rename))
        return 5;
    if (!waitFor([&] { return counter.restored.load() == 1; }))
        return 6;
    if (!second.send("z") || !waitFor([&] { return listener.received() == "z"; }))
        return 7;
    port.close();
    return 0;
}

TEST(ReconnectAlone, TheLinksOwnFolderTellsOfTheReturn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a devpts instance of its own needs root";
    const int code = testsupport::exitCodeOfChild(&returnToldByTheLinksFolderAlone);
    if (code == 77)
        GTEST_SKIP() << "no private mount namespace or devpts instance here";
    EXPECT_EQ(code, 0);
}

} // namespace

TEST(FacadeReadBuffer, EachOpenStartsEmptyWithNoFrameEnd)
{
    // Bytes and a frame end left unread by one open are not handed out by
    // the next, of the same device or of another.
    PtyPair first;
    PtyPair second;
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    for (const bool sameDevice : {true, false})
    {
        SCOPED_TRACE(sameDevice ? "same device" : "another device");
        Uartix port(first.slavePath());
        port.setReadIntervalTimeout(10);
        ASSERT_TRUE(port.open());
        ASSERT_TRUE(first.send("old frame"));
        ASSERT_TRUE(waitFor([&] { return port.bytesAvailable() == 9; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(60)); // the frame ends
        port.close();
        if (!sameDevice)
            port.setPortName(second.slavePath());
        ASSERT_TRUE(port.open());
        EXPECT_EQ(port.bytesAvailable(), 0);
        std::string frame;
        EXPECT_EQ(port.readFrame(frame, 100), TimeoutError);
        EXPECT_EQ(frame, "");
        ASSERT_TRUE((sameDevice ? first : second).send("new"));
        EXPECT_EQ(port.readFrame(frame, 5000), NoError);
        EXPECT_EQ(frame, "new");
    }
}

TEST(FacadeReadBuffer, TheCapacityBoundsEveryRead)
{
    // Sizes the ring cannot take as they are: 0 (its own 4096) and one
    // that is no power of two. A buffer of the capacity holds readAllData()
    // in both modes, and a frame as long as the capacity is read whole.
    struct Size
    {
        unsigned int asked;
        unsigned int capacity;
    };
    for (const Size size : {Size{0, 4096}, Size{1000, 1000}, Size{4096, 4096}})
        for (const OperateMode mode : {AsynchronousOperate, SynchronousOperate})
        {
            SCOPED_TRACE("size " + std::to_string(size.asked) + (mode == SynchronousOperate ? ", sync" : ", async"));
            PtyPair pty;
            ASSERT_TRUE(pty.ok());
            Uartix port;
            port.init(pty.slavePath(), 115200, ParityNone, DataBits8, StopOne, FlowNone, size.asked);
            port.setOperateMode(mode);
            port.setReadIntervalTimeout(20);
            EXPECT_EQ(port.getReadBufferCapacity(), size.capacity);
            ASSERT_TRUE(port.open());
            const std::string frame(size.capacity, 'f');
            ASSERT_TRUE(pty.send(frame));
            std::string got;
            EXPECT_EQ(port.readFrame(got, 5000), NoError);
            EXPECT_EQ(got.size(), frame.size());

            // More than the capacity waiting, partly still on the device.
            ASSERT_TRUE(pty.send(std::string(size.capacity + 3000, 'x')));
            ASSERT_TRUE(waitFor([&] { return port.bytesAvailable() >= static_cast<int>(size.capacity); }));
            std::vector<char> exact(size.capacity + 64, '\x55');
            const int n = port.readAllData(exact.data());
            EXPECT_GT(n, 0);
            EXPECT_LE(n, static_cast<int>(size.capacity));
            EXPECT_EQ(std::count(exact.begin() + size.capacity, exact.end(), '\x55'), 64)
                << "readAllData wrote past the capacity";
        }
}
