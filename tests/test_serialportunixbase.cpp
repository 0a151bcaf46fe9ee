// The POSIX backend on pseudo-terminal pairs: opening and its errors, the
// receive thread, both read modes, writing, closing from every thread, a
// device that goes away, and bad arguments.
//
// Another reader of the same terminal can take the bytes that the receive
// thread has just counted; to make that happen at will, this executable
// interposes ioctl: a FIONREAD on the descriptor registered below first
// lets a second descriptor of the terminal take everything waiting. It
// interposes write too, to interrupt writes to a terminal at will.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "Uartix/SerialPortUnixBase.h"

using namespace tovenar;
using testsupport::cpuSeconds;
using testsupport::openDescriptors;
using testsupport::PtyPair;
using testsupport::StderrCapture;
using testsupport::threadCount;
using testsupport::waitFor;

namespace
{
// The thief: once armed, the next FIONREAD or poll() that finds bytes
// waiting on a terminal other than the thief's own descriptor lets the
// thief read them all first, then reports the stale count or readiness.
std::atomic<int> g_thiefFd{-1};
std::atomic<int> g_stolen{0};

void stealFrom(int fd)
{
    const int thief = g_thiefFd.load();
    if (thief < 0 || fd == thief)
        return;
    char buffer[8192];
    const ssize_t n = ::read(thief, buffer, sizeof buffer);
    if (n > 0 && g_thiefFd.exchange(-1) == thief)
        g_stolen += static_cast<int>(n);
}

int standInIoctl(int fd, unsigned long request, void* arg)
{
    const int result = testsupport::realIoctl(fd, request, arg);
    if (request == FIONREAD && result == 0 && *static_cast<int*>(arg) > 0)
        stealFrom(fd);
    return result;
}
} // namespace

UARTIX_TEST_IOCTL_STAND_IN(standInIoctl)

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeoutMs)
{
    using Real = int (*)(struct pollfd*, nfds_t, int);
    static const Real real = testsupport::nextSymbol<Real>("poll");
    const int result = real(fds, count, timeoutMs);
    if (result > 0 && count > 0 && (fds[0].revents & POLLIN) != 0)
        stealFrom(fds[0].fd);
    return result;
}

namespace
{
// While armed with a terminal's device number, the writes to that terminal
// are interrupted.
std::atomic<unsigned long> g_interruptedDevice{0};
testsupport::WriteInterrupter g_interrupter;

/// Arms the interrupter for the terminal of @p fd while it lives.
class Interrupter
{
public:
    explicit Interrupter(int fd)
    {
        struct stat st;
        m_ok = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
        g_interrupter.reset();
        if (m_ok)
            g_interruptedDevice = static_cast<unsigned long>(st.st_rdev);
    }
    ~Interrupter() { g_interruptedDevice = 0; }

    Interrupter(const Interrupter&) = delete;
    Interrupter& operator=(const Interrupter&) = delete;

    bool ok() const { return m_ok; }

private:
    bool m_ok = false;
};
} // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size)
{
    using Real = ssize_t (*)(int, const void*, size_t);
    static const Real real = testsupport::nextSymbol<Real>("write");
    const unsigned long device = g_interruptedDevice.load();
    struct stat st;
    if (device != 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
        static_cast<unsigned long>(st.st_rdev) == device && !g_interrupter.pass(size))
        return -1;
    return real(fd, data, size);
}

namespace
{

/// Counts the backend's emissions; optionally runs an action in the slot.
class Counter : public sigslot::has_slots<sigslot::multi_threaded_local>
{
public:
    std::atomic<int> emissions{0};
    std::function<void()> action;

    void onReady()
    {
        ++emissions;
        if (action)
            action();
    }
};

class UnixBaseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        port.reset(new UartixUnixBase(pty.slavePath()));
        port->readReady.connect(&counter, &Counter::onReady);
    }

    bool openPort()
    {
        return port->openPort();
    }

    /// Reads everything the ring holds until @p count bytes came.
    std::string drain(size_t count) { return testsupport::readAtLeast(*port, count); }

    PtyPair pty;
    Counter counter;
    std::unique_ptr<UartixUnixBase> port;
};

} // namespace

TEST(UnixBaseDefaults, NewBackendHasTheDocumentedSettings)
{
    UartixUnixBase port("/dev/example");
    EXPECT_EQ(port.getLastError(), NoError);
    EXPECT_EQ(port.getReadIntervalTimeout(), 50u);
    EXPECT_EQ(port.getMinByteReadNotify(), 1u);
    EXPECT_EQ(port.getPortName(), "/dev/example");
    EXPECT_EQ(port.getBaudRate(), 9600);
    EXPECT_EQ(port.getParity(), ParityNone);
    EXPECT_EQ(port.getDataBits(), DataBits8);
    EXPECT_EQ(port.getStopBits(), StopOne);
    EXPECT_EQ(port.getFlowControl(), FlowNone);
    EXPECT_EQ(port.getReadBufferSize(), 4096u);
    EXPECT_FALSE(port.isOpened());
    EXPECT_FALSE(port.isThreadRunning());
    EXPECT_EQ(UartixUnixBase().getPortName(), "");
}

TEST(UnixBaseDefaults, SettersStoreValuesUncheckedUntilOpen)
{
    UartixUnixBase port;
    port.setBaudRate(123457);
    // Unlisted values that the enumerations can still hold.
    port.setParity(static_cast<Parity>(7));
    port.setDataBits(static_cast<DataBits>(9));
    port.setStopBits(static_cast<StopBits>(3));
    port.setFlowControl(static_cast<FlowControl>(3));
    port.setReadBufferSize(1000);
    EXPECT_EQ(port.getBaudRate(), 123457);
    EXPECT_EQ(port.getParity(), 7);
    EXPECT_EQ(port.getDataBits(), 9);
    EXPECT_EQ(port.getStopBits(), 3);
    EXPECT_EQ(port.getFlowControl(), 3);
    EXPECT_EQ(port.getReadBufferSize(), 1000u);
}

TEST(UnixBaseListener, RegisteredButNeverCalled)
{
    struct Listener : UartixListener
    {
        std::atomic<int> calls{0};
        void onReadEvent(const char*, unsigned int) override { ++calls; }
    } first, second;

    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    UartixUnixBase port(pty.slavePath());
    EXPECT_EQ(port.connectReadEvent(nullptr), InvalidParameterError);
    EXPECT_EQ(port.getLastError(), NoError);
    EXPECT_EQ(port.connectReadEvent(&first), 0);
    EXPECT_EQ(port.connectReadEvent(&second), 0);
    EXPECT_EQ(port.connectReadEvent(nullptr), InvalidParameterError);

    ASSERT_TRUE(port.openPort());
    ASSERT_TRUE(pty.send("data"));
    char buffer[16];
    int got = 0;
    EXPECT_TRUE(waitFor([&] {
        const int n = port.readData(buffer, sizeof buffer);
        got += n > 0 ? n : 0;
        return got == 4;
    }));
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(port.disconnectReadEvent(), 0);
    EXPECT_EQ(port.disconnectReadEvent(), 0);
}

struct OpenFailureCase
{
    const char* title;
    std::function<void(UartixUnixBase&, const std::string& ptyPath, const std::string& filePath)> setup;
    int expectedError;
    std::function<std::string(const std::string& name)> expectedMessage;
};

void PrintTo(const OpenFailureCase& c, std::ostream* os)
{
    *os << c.title;
}

class OpenFailure : public ::testing::TestWithParam<OpenFailureCase>
{
};

TEST_P(OpenFailure, ReportsCodeAndMessageAndStaysClosed)
{
    const OpenFailureCase& c = GetParam();
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    char fileTemplate[] = "/tmp/uartix-regular-XXXXXX";
    const int fileFd = mkstemp(fileTemplate);
    ASSERT_GE(fileFd, 0);
    ::close(fileFd);

    UartixUnixBase port;
    c.setup(port, pty.slavePath(), fileTemplate);
    std::string message;
    {
        StderrCapture capture;
        EXPECT_FALSE(port.openPort());
        message = capture.text();
    }
    ::unlink(fileTemplate);
    EXPECT_EQ(port.getLastError(), c.expectedError);
    EXPECT_EQ(message, c.expectedMessage(port.getPortName()));
    EXPECT_FALSE(port.isOpened());
    EXPECT_FALSE(port.isThreadRunning());
}

INSTANTIATE_TEST_SUITE_P(
    UnixBase, OpenFailure,
    ::testing::Values(
        OpenFailureCase{"EmptyName", [](UartixUnixBase&, const std::string&, const std::string&) {},
                        OpenError,
                        [](const std::string&) {
                            return std::string("open port error: Unable to open : No such file or directory\n");
                        }},
        OpenFailureCase{"MissingPath",
                        [](UartixUnixBase& p, const std::string&, const std::string&) {
                            p.setPortName("/dev/uartix-no-such-device");
                        },
                        OpenError,
                        [](const std::string&) {
                            return std::string("open port error: Unable to open /dev/uartix-no-such-device: "
                                               "No such file or directory\n");
                        }},
        OpenFailureCase{"NameIsNotAFormat",
                        [](UartixUnixBase& p, const std::string&, const std::string&) {
                            p.setPortName("/nonexistent/%s%n%x");
                        },
                        OpenError,
                        [](const std::string&) {
                            return std::string("open port error: Unable to open /nonexistent/%s%n%x: "
                                               "No such file or directory\n");
                        }},
        OpenFailureCase{"LongNameCutAt255",
                        [](UartixUnixBase& p, const std::string&, const std::string&) {
                            p.setPortName("/nonexistent/" + std::string(400, 'x'));
                        },
                        OpenError,
                        [](const std::string& name) {
                            const std::string text = "open port error: Unable to open " + name;
                            return text.substr(0, 255) + ": No such file or directory\n";
                        }},
        OpenFailureCase{"RegularFile",
                        [](UartixUnixBase& p, const std::string&, const std::string& file) {
                            p.setPortName(file);
                        },
                        InvalidParameterError,
                        [](const std::string&) { return std::string("tcgetattr error\nuart set failed\n"); }},
        OpenFailureCase{"ParityMark",
                        [](UartixUnixBase& p, const std::string& pty, const std::string&) {
                            p.setPortName(pty);
                            p.setParity(ParityMark);
                        },
                        InvalidParameterError,
                        [](const std::string&) { return std::string("unknown parity\nuart set failed\n"); }},
        OpenFailureCase{"OneAndHalfStopBits",
                        [](UartixUnixBase& p, const std::string& pty, const std::string&) {
                            p.setPortName(pty);
                            p.setStopBits(StopOneAndHalf);
                        },
                        InvalidParameterError,
                        [](const std::string&) {
                            return std::string("POSIX does not support 1.5 stop bits\nuart set failed\n");
                        }},
        OpenFailureCase{"DataBitsOutOfList",
                        [](UartixUnixBase& p, const std::string& pty, const std::string&) {
                            p.setPortName(pty);
                            p.setDataBits(static_cast<DataBits>(9));
                        },
                        InvalidParameterError,
                        [](const std::string&) { return std::string("unknown data bits\nuart set failed\n"); }}),
    testsupport::TitleOfParam());

TEST_F(UnixBaseTest, EarlierErrorSurvivesSuccessfulOpenUntilCleared)
{
    UartixUnixBase other("/dev/uartix-no-such-device");
    {
        StderrCapture quiet;
        EXPECT_FALSE(other.openPort());
    }
    EXPECT_EQ(other.getLastError(), OpenError);
    other.setPortName(pty.slavePath());
    ASSERT_TRUE(other.openPort());
    EXPECT_EQ(other.getLastError(), OpenError);
    other.clearError();
    EXPECT_EQ(other.getLastError(), NoError);
}

TEST_F(UnixBaseTest, OperationsOnAClosedPortFailWithNotOpen)
{
    char buffer[8] = {};
    const std::vector<std::function<int()>> operations = {
        [&] { return port->readData(buffer, sizeof buffer); },
        [&] { return port->readAllData(buffer); },
        [&] { return port->readLineData(buffer, sizeof buffer); },
        [&] { return port->writeData("x", 1); },
    };
    for (size_t i = 0; i < operations.size(); ++i)
    {
        port->clearError();
        EXPECT_EQ(operations[i](), -1) << "operation " << i;
        EXPECT_EQ(port->getLastError(), NotOpenError) << "operation " << i;
    }
    port->clearError();
    EXPECT_EQ(port->getLastError(), NoError);
}

TEST_F(UnixBaseTest, NegativeSizeFailsAndTouchesNothing)
{
    char buffer[8] = {};
    EXPECT_EQ(port->readData(buffer, -1), -1);
    EXPECT_EQ(port->writeData(buffer, -5), -1);
    EXPECT_EQ(port->readLineData(buffer, -1), -1);
    EXPECT_EQ(port->getLastError(), NoError);

    ASSERT_TRUE(openPort());
    ASSERT_TRUE(pty.send("abc"));
    ASSERT_TRUE(waitFor([&] { return counter.emissions >= 1; }));
    EXPECT_EQ(port->readData(buffer, -1), -1);
    EXPECT_EQ(drain(3), "abc"); // the bytes are still there
    EXPECT_EQ(port->getLastError(), NoError);
}

TEST_F(UnixBaseTest, ReadLineDataIsUnsupportedOnAnOpenPort)
{
    ASSERT_TRUE(openPort());
    char buffer[8];
    EXPECT_EQ(port->readLineData(buffer, sizeof buffer), -1);
    EXPECT_EQ(port->getLastError(), NoError);
}

TEST_F(UnixBaseTest, SecondOpenIsRefusedAndKeepsTheFirst)
{
    ASSERT_TRUE(openPort());
    EXPECT_FALSE(port->openPort());
    EXPECT_EQ(port->getLastError(), OpenError);
    EXPECT_TRUE(port->isOpened());
    ASSERT_TRUE(pty.send("still here"));
    EXPECT_EQ(drain(10), "still here");
    port->closePort();
    EXPECT_FALSE(port->isOpened());
}

TEST_F(UnixBaseTest, AsynchronousReadsDrainTheRing)
{
    port->setMinByteReadNotify(10); // all ten bytes come in one pass
    ASSERT_TRUE(openPort());
    char buffer[64];
    EXPECT_EQ(port->readData(buffer, sizeof buffer), 0); // empty ring: at once

    ASSERT_TRUE(pty.send("0123456789"));
    ASSERT_TRUE(waitFor([&] { return counter.emissions >= 1; }));
    ASSERT_EQ(port->readAllData(buffer), 10);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_EQ(port->readAllData(buffer), 0);
}

TEST_F(UnixBaseTest, WaitingBytesAreReadInOnePassWithOneEmission)
{
    ASSERT_TRUE(openPort());
    ASSERT_TRUE(pty.send("hello"));
    EXPECT_EQ(drain(5), "hello");
    // The bytes are stored before the emission that announces them.
    ASSERT_TRUE(waitFor([&] { return counter.emissions >= 1; }));
    EXPECT_EQ(counter.emissions, 1);
}

TEST_F(UnixBaseTest, MinimumByteCountHoldsBytesBackUntilReached)
{
    port->setMinByteReadNotify(3);
    ASSERT_TRUE(openPort());
    ASSERT_TRUE(pty.send("ab"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(counter.emissions, 0);
    char buffer[8];
    EXPECT_EQ(port->readData(buffer, sizeof buffer), 0);

    ASSERT_TRUE(pty.send("c"));
    EXPECT_EQ(drain(3), "abc");
    ASSERT_TRUE(waitFor([&] { return counter.emissions >= 1; }));
    EXPECT_EQ(counter.emissions, 1);
}

TEST_F(UnixBaseTest, MinimumOfZeroReadsAndEmitsAtEveryPass)
{
    port->setMinByteReadNotify(0);
    ASSERT_TRUE(openPort());
    EXPECT_TRUE(waitFor([&] { return counter.emissions >= 50; }));
    port->setMinByteReadNotify(1); // takes effect at the next pass
    port->closePort();
}

struct RingSizeCase
{
    const char* title;
    OperateMode mode;
    bool throughInit; // else setReadBufferSize() before the open
};

void PrintTo(const RingSizeCase& c, std::ostream* os)
{
    *os << c.title;
}

class RingSize : public ::testing::TestWithParam<RingSizeCase>
{
};

// The read buffer holds exactly getReadBufferSize() bytes (not the power of
// two the ring rounds to), keeps the newest of them when nobody reads, counts
// what it dropped, and readAllData never writes past a buffer of that size.
TEST_P(RingSize, HoldsTheSizeAskedForAndKeepsTheNewest)
{
    const RingSizeCase& c = GetParam();
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    UartixUnixBase port(pty.slavePath());
    port.setOperateMode(c.mode);
    if (c.throughInit)
        port.init(pty.slavePath(), 9600, ParityNone, DataBits8, StopOne, FlowNone, 1000);
    else
        port.setReadBufferSize(1000);
    ASSERT_TRUE(port.openPort());

    std::string sent;
    for (int i = 0; i < 3000; ++i)
        sent.push_back(static_cast<char>('a' + i % 26 + (i / 26) % 3));
    ASSERT_TRUE(pty.send(sent));
    // A canary after the 1000 bytes shows any write past them.
    std::vector<char> buffer(1000 + 64, '#');
    const std::string canary(64, '#');
    if (c.mode == AsynchronousOperate)
    {
        ASSERT_TRUE(waitFor([&] { return port.getDroppedByteCount() == 2000; }));
        ASSERT_EQ(port.readAllData(buffer.data()), 1000);
        EXPECT_EQ(std::string(buffer.begin() + 1000, buffer.end()), canary);
        EXPECT_EQ(std::string(buffer.data(), 1000), sent.substr(2000));
        EXPECT_EQ(port.getDroppedByteCount(), 2000u);
    }
    else
    {
        // Nothing is overwritten: every byte comes, in order, and no read
        // writes past the 1000 bytes.
        std::string got;
        while (got.size() < sent.size())
        {
            const int n = port.readAllData(buffer.data());
            ASSERT_GE(n, 0);
            ASSERT_LE(n, 1000);
            ASSERT_EQ(std::string(buffer.begin() + 1000, buffer.end()), canary);
            got.append(buffer.data(), static_cast<size_t>(n));
        }
        EXPECT_EQ(got, sent);
        EXPECT_EQ(port.getDroppedByteCount(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    UnixBase, RingSize,
    ::testing::Values(RingSizeCase{"AsynchronousSetSize", AsynchronousOperate, false},
                      RingSizeCase{"AsynchronousInit", AsynchronousOperate, true},
                      RingSizeCase{"SynchronousSetSize", SynchronousOperate, false},
                      RingSizeCase{"SynchronousInit", SynchronousOperate, true}),
    testsupport::TitleOfParam());

TEST_F(UnixBaseTest, InitOnAnOpenPortSwapsTheRingUnderTheReceiveThread)
{
    ASSERT_TRUE(openPort());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop)
        {
            pty.offer("0123456789abcdef");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < 50; ++i)
    {
        port->init(pty.slavePath(), 9600, ParityNone, DataBits8, StopOne, FlowNone,
                   static_cast<unsigned int>(64 << (i % 6)));
        char buffer[4096];
        port->readData(buffer, sizeof buffer);
    }
    stop = true;
    writer.join();
    EXPECT_TRUE(port->isOpened());
    const int before = counter.emissions;
    ASSERT_TRUE(pty.send("tail"));
    EXPECT_TRUE(waitFor([&] { return counter.emissions > before; }));
}

TEST_F(UnixBaseTest, SynchronousReaderReceivesEveryByteInOrder)
{
    port->setOperateMode(SynchronousOperate);
    ASSERT_TRUE(openPort());
    std::string sent;
    for (int i = 0; i < 3000; ++i)
        sent.push_back(static_cast<char>(i * 131 + 7));

    std::thread writer([&] {
        for (size_t off = 0; off < sent.size(); off += 100)
        {
            pty.send(sent.substr(off, 100));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::string got;
    while (got.size() < sent.size())
    {
        char buffer[37]; // odd size: reads straddle chunks
        const int n = port->readData(buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_EQ(got, sent);
}

TEST_F(UnixBaseTest, SynchronousReadAllDataTakesWhatIsThere)
{
    port->setOperateMode(SynchronousOperate);
    port->setMinByteReadNotify(100); // the receive thread leaves short chunks alone
    ASSERT_TRUE(openPort());
    ASSERT_TRUE(pty.send("sync"));
    char buffer[64];
    std::string got;
    ASSERT_TRUE(waitFor([&] {
        const int n = port->readAllData(buffer);
        if (n > 0)
            got.append(buffer, static_cast<size_t>(n));
        return got.size() >= 4;
    }));
    EXPECT_EQ(got, "sync");
}

TEST_F(UnixBaseTest, WriterIsNotBlockedBySynchronousReadThatWaits)
{
    port->setOperateMode(SynchronousOperate);
    ASSERT_TRUE(openPort());
    std::promise<int> readResult;
    std::thread reader([&] {
        char c;
        readResult.set_value(port->readData(&c, 1));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let it wait

    auto write = std::async(std::launch::async, [&] { return port->writeData("w", 1); });
    ASSERT_EQ(write.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(write.get(), 1);
    EXPECT_EQ(pty.receive(1), "w");

    ASSERT_TRUE(pty.send("r"));
    auto result = readResult.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
    reader.join();
}

TEST_F(UnixBaseTest, CloseWakesAWaitingSynchronousReader)
{
    port->setOperateMode(SynchronousOperate);
    ASSERT_TRUE(openPort());
    std::promise<int> readResult;
    std::thread reader([&] {
        char c;
        readResult.set_value(port->readData(&c, 1));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port->closePort();
    auto result = readResult.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), -1);
    reader.join();
    EXPECT_FALSE(port->isOpened());
}

TEST_F(UnixBaseTest, WritesReachTheOtherEnd)
{
    ASSERT_TRUE(openPort());
    const std::string text("line\x00\xff", 6);
    EXPECT_EQ(port->writeData(text.data(), static_cast<int>(text.size())), 6);
    EXPECT_EQ(pty.receive(6), text);
}

TEST_F(UnixBaseTest, CloseStopsTheThreadAndNothingIsEmittedAfterwards)
{
    ASSERT_TRUE(openPort());
    EXPECT_TRUE(port->isThreadRunning());
    ASSERT_TRUE(pty.send("one"));
    ASSERT_TRUE(waitFor([&] { return counter.emissions >= 1; }));
    port->closePort();
    EXPECT_FALSE(port->isOpened());
    EXPECT_FALSE(port->isThreadRunning());
    const int after = counter.emissions;
    pty.send("two");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(counter.emissions, after);
    port->closePort(); // a second close does nothing
    EXPECT_FALSE(port->isOpened());

    // The port opens again, with a new receive thread and an empty ring:
    // what was not read before the close went with it.
    ASSERT_TRUE(openPort());
    ASSERT_TRUE(pty.send("three"));
    EXPECT_EQ(drain(5), "three");
}

TEST_F(UnixBaseTest, CloseFromASlotOnTheReceiveThreadReturns)
{
    const int threadsBefore = testsupport::threadBaseline();
    const int descriptorsBefore = openDescriptors();
    std::atomic<bool> armed{true};
    std::atomic<bool> closedInSlot{false};
    counter.action = [&] {
        if (!armed.exchange(false))
            return; // only the first emission closes
        port->closePort();
        closedInSlot = true;
    };
    ASSERT_TRUE(openPort());
    ASSERT_TRUE(pty.send("x"));
    ASSERT_TRUE(waitFor([&] { return closedInSlot.load(); }));
    EXPECT_FALSE(port->isOpened());
    EXPECT_EQ(counter.emissions, 1);
    // The thread ends once the slot has returned, and releases the device
    // and the wake-up descriptors as it goes, without a further call.
    EXPECT_TRUE(waitFor([&] { return threadCount() == threadsBefore; }));
    EXPECT_TRUE(waitFor([&] { return openDescriptors() == descriptorsBefore; }));

    // The next open joins it and works as before, from an empty ring.
    ASSERT_TRUE(openPort());
    ASSERT_TRUE(pty.send("y"));
    EXPECT_EQ(drain(1), "y");
    port->closePort();
    EXPECT_TRUE(waitFor([&] { return threadCount() == threadsBefore; }, 2));
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

TEST_F(UnixBaseTest, SlotCanReadAndWriteThePort)
{
    counter.action = [&] {
        char buffer[64];
        const int n = port->readData(buffer, sizeof buffer);
        if (n > 0)
            port->writeData(buffer, n);
    };
    ASSERT_TRUE(openPort());
    ASSERT_TRUE(pty.send("echo me"));
    EXPECT_EQ(pty.receive(7), "echo me");
}

TEST_F(UnixBaseTest, HangUpNeitherSpinsNorCrashes)
{
    ASSERT_TRUE(openPort());
    ASSERT_TRUE(pty.send("before"));
    EXPECT_EQ(drain(6), "before");
    pty.closeMaster();

    const double cpuBefore = cpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = cpuSeconds() - cpuBefore;
    // A spinning thread would use about the whole wall time.
    EXPECT_LT(cpu, wall * 0.5);
    EXPECT_TRUE(port->isOpened());
    port->closePort();
    EXPECT_FALSE(port->isThreadRunning());
}

TEST_F(UnixBaseTest, DestroyingAnOpenPortWhileDataStreams)
{
    ASSERT_TRUE(openPort());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop)
            pty.offer("streaming data ");
    });
    ASSERT_TRUE(waitFor([&] { return counter.emissions >= 3; }));
    port.reset();
    stop = true;
    writer.join();
    const int after = counter.emissions;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(counter.emissions, after);
}

TEST_F(UnixBaseTest, CustomRateOpens)
{
    port->setBaudRate(250000);
    EXPECT_TRUE(openPort());
    EXPECT_EQ(port->getLastError(), NoError);
}

#ifndef UARTIX_UNDER_SANITIZER
namespace
{

// In a forked child in which no thread can be created. Exit codes: 0 pass,
// 77 cannot provoke the failure, others name the broken expectation.
int openWithoutThreads()
{
    alarm(10);
    PtyPair pty;
    if (!pty.ok())
        return 77;
    UartixUnixBase port(pty.slavePath());
    char outTemplate[] = "/tmp/uartix-stdout-XXXXXX";
    const int out = mkstemp(outTemplate);
    if (out < 0)
        return 77;
    unlink(outTemplate);
    const int before = openDescriptors();
    termios lineBefore{};
    if (tcgetattr(pty.slave(), &lineBefore) != 0)
        return 77;
    if (!testsupport::exhaustThreadCreation())
        return 77;

    std::fflush(stdout);
    const int savedStdout = dup(1);
    dup2(out, 1);
    const bool opened = port.openPort();
    std::fflush(stdout);
    dup2(savedStdout, 1);
    close(savedStdout);

    const int after = openDescriptors();
    char text[64] = {};
    const ssize_t n = pread(out, text, sizeof text - 1, 0);
    close(out);
    if (opened)
        return 1;
    if (port.getLastError() != SystemError)
        return 2;
    if (port.isOpened() || port.isThreadRunning())
        return 3;
    if (n < 0 || std::string(text) != "Create read thread error.\n")
        return 4;
    if (after != before)
        return 5; // the device and the wake-up descriptor are closed again
    termios lineAfter{};
    if (tcgetattr(pty.slave(), &lineAfter) != 0 || cfgetospeed(&lineAfter) != cfgetospeed(&lineBefore) ||
        lineAfter.c_cc[VMIN] != lineBefore.c_cc[VMIN] || lineAfter.c_lflag != lineBefore.c_lflag)
        return 6; // the line settings were put back
    testsupport::parkedThreadsRelease() = true;
    return 0;
}

} // namespace
#endif

TEST(UnixBaseThreads, FailedReceiveThreadStartLeavesThePortClosed)
{
#ifdef UARTIX_UNDER_SANITIZER
    GTEST_SKIP() << "sanitizer runtimes need the address space that this test takes away";
#else
    const int code = testsupport::exitCodeOfChild(openWithoutThreads);
    if (code == 77)
        GTEST_SKIP() << "could not make thread creation fail here";
    EXPECT_EQ(code, 0) << "codes above 128 mean the child died of a signal";
#endif
}

namespace
{

/// The byte at position @p i of a test stream: a sequence that shows any
/// loss, duplicate or reordering.
char streamByte(unsigned long long i)
{
    return static_cast<char>((i * 7 + i / 251) & 0xFF);
}

/// Feeds @p total stream bytes into the master side until done or stopped.
class StreamWriter
{
public:
    StreamWriter(const PtyPair& pty, unsigned long long total)
        : m_thread([this, &pty, total] {
              std::vector<char> chunk(4096);
              unsigned long long sent = 0;
              while (sent < total && !m_stop)
              {
                  const size_t n = static_cast<size_t>(std::min<unsigned long long>(chunk.size(), total - sent));
                  for (size_t i = 0; i < n; ++i)
                      chunk[i] = streamByte(sent + i);
                  pollfd p = {pty.master(), POLLOUT, 0};
                  if (::poll(&p, 1, 50) != 1)
                      continue;
                  const ssize_t w = ::write(pty.master(), chunk.data(), n);
                  if (w > 0)
                      sent += static_cast<unsigned long long>(w);
              }
          })
    {
    }
    ~StreamWriter() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class StreamChecker;
std::function<void()> drainInto(UartixUnixBase& port, StreamChecker& checker);

/// Checks a received stream piece by piece against streamByte().
class StreamChecker
{
public:
    void take(const char* data, int n)
    {
        for (int i = 0; i < n; ++i)
            if (data[i] != streamByte(m_count + static_cast<unsigned long long>(i)) && m_firstBad < 0)
                m_firstBad = static_cast<long long>(m_count) + i;
        m_count += static_cast<unsigned long long>(n);
    }
    unsigned long long count() const { return m_count.load(); }
    long long firstBad() const { return m_firstBad.load(); }

private:
    std::atomic<unsigned long long> m_count{0};
    std::atomic<long long> m_firstBad{-1};
};

/// A slot that drains the ring into @p checker on every readReady.
std::function<void()> drainInto(UartixUnixBase& port, StreamChecker& checker)
{
    return [&port, &checker] {
        char buffer[4096];
        int n;
        while ((n = port.readData(buffer, sizeof buffer)) > 0)
            checker.take(buffer, n);
    };
}

#ifdef UARTIX_UNDER_SANITIZER
constexpr unsigned long long kStreamBytes = 4ull << 20;
#else
constexpr unsigned long long kStreamBytes = 32ull << 20;
#endif

} // namespace

// A slot that drains on every readReady loses nothing through the default
// 4096-byte ring, however fast the line.
TEST_F(UnixBaseTest, StreamThroughTheDefaultRingLosesNothing)
{
    StreamChecker checker;
    counter.action = drainInto(*port, checker);
    ASSERT_TRUE(openPort());
    StreamWriter writer(pty, kStreamBytes);
    EXPECT_TRUE(waitFor([&] { return checker.count() >= kStreamBytes; }, 120));
    EXPECT_EQ(checker.count(), kStreamBytes);
    EXPECT_EQ(checker.firstBad(), -1);
    EXPECT_EQ(port->getDroppedByteCount(), 0u);
}

// In synchronous mode the receive thread never overwrites what a reader has
// not taken yet: it leaves the bytes on the device until there is room.
TEST_F(UnixBaseTest, SynchronousStreamLosesNothing)
{
    port->setOperateMode(SynchronousOperate);
    ASSERT_TRUE(openPort());
    StreamWriter writer(pty, kStreamBytes);
    StreamChecker checker;
    std::vector<char> buffer(64 * 1024);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (checker.count() < kStreamBytes && std::chrono::steady_clock::now() < deadline)
    {
        const int n = port->readData(buffer.data(), static_cast<int>(buffer.size()));
        ASSERT_GT(n, 0);
        checker.take(buffer.data(), n);
    }
    EXPECT_EQ(checker.count(), kStreamBytes);
    EXPECT_EQ(checker.firstBad(), -1);
    EXPECT_EQ(port->getDroppedByteCount(), 0u);
}

// When the application does fall behind, the ring keeps the newest bytes
// and says how many it dropped: kept + dropped is everything received.
TEST_F(UnixBaseTest, ApplicationThatFallsBehindLosesTheOldestAndIsTold)
{
    ASSERT_TRUE(openPort());
    StreamWriter writer(pty, 20000);
    ASSERT_TRUE(waitFor([&] { return port->getDroppedByteCount() + 4096 == 20000; }));
    std::vector<char> buffer(4096);
    EXPECT_EQ(port->readAllData(buffer.data()), 4096);
}

// Another reader of the same terminal (a `cat` on it) takes the bytes that
// the receive thread has just counted: the pass finds nothing and must not
// wait for more, neither holding up reads and writes nor close().
// A minimum of one byte takes them after poll(), a larger one after FIONREAD.
TEST_F(UnixBaseTest, BytesTakenByAnotherReaderBlockNothing)
{
    const int thief = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(thief, 0);
    for (const unsigned int minimum : {1u, 2u})
    {
        SCOPED_TRACE(minimum);
        port->setMinByteReadNotify(minimum);
        ASSERT_TRUE(openPort());
        g_stolen = 0;
        g_thiefFd = thief;
        ASSERT_TRUE(pty.send("stolen"));
        ASSERT_TRUE(waitFor([&] { return g_stolen.load() == 6; }));
        g_thiefFd = -1;

        auto calls = std::async(std::launch::async, [&] {
            char buffer[16];
            const int read = port->readData(buffer, sizeof buffer);
            const int written = port->writeData("w", 1);
            port->closePort();
            return read == 0 && written == 1;
        });
        ASSERT_EQ(calls.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(calls.get());
        // The pass that found nothing announced nothing.
        EXPECT_EQ(counter.emissions.load(), 0);
    }
    ::close(thief);
}

// close() from an ordinary thread returns once the receive thread has ended
// and the descriptors are closed; a second open then starts afresh.
TEST_F(UnixBaseTest, CloseLeavesNoThreadAndNoDescriptor)
{
    const int threadsBefore = testsupport::threadBaseline();
    const int descriptorsBefore = openDescriptors();
    for (int round = 0; round < 3; ++round)
    {
        ASSERT_TRUE(openPort());
        EXPECT_EQ(threadCount(), threadsBefore + 1);
        port->closePort();
        // A joined thread leaves /proc a moment after its join returns.
        EXPECT_TRUE(waitFor([&] { return threadCount() == threadsBefore; }, 2));
        EXPECT_EQ(openDescriptors(), descriptorsBefore);
    }
}

// closePortNoWait() leaves the receive thread to end by itself, even from
// an ordinary thread, and the next open joins it.
TEST_F(UnixBaseTest, CloseWithoutWaitingLeavesTheJoinToTheNextOpen)
{
    std::atomic<bool> inSlot{false};
    std::atomic<bool> release{false};
    counter.action = [&] {
        inSlot = true;
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    const int threadsBefore = testsupport::threadBaseline();
    ASSERT_TRUE(openPort());
    ASSERT_TRUE(pty.send("busy"));
    ASSERT_TRUE(waitFor([&] { return inSlot.load(); }));
    port->closePortNoWait(); // returns although the slot still runs
    EXPECT_FALSE(port->isOpened());
    EXPECT_EQ(threadCount(), threadsBefore + 1);
    release = true;
    ASSERT_TRUE(openPort());
    port->closePort();
    EXPECT_TRUE(waitFor([&] { return threadCount() == threadsBefore; }, 2));
}

// Two threads closing at once both return only once the port is closed:
// here the receive thread is busy in a slot, which both must wait for.
TEST_F(UnixBaseTest, TwoClosersBothWaitForTheReceiveThread)
{
    std::atomic<bool> inSlot{false};
    std::atomic<bool> slotDone{false};
    counter.action = [&] {
        inSlot = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        slotDone = true;
    };
    ASSERT_TRUE(openPort());
    ASSERT_TRUE(pty.send("busy"));
    ASSERT_TRUE(waitFor([&] { return inSlot.load(); }));
    EXPECT_EQ(testsupport::closersReturningEarly([&] { port->closePort(); }, slotDone), 0);
    EXPECT_FALSE(port->isOpened());
}

// open() and close() racing never block, and never leave an open port
// without its receive thread or a closed one with a thread.
TEST_F(UnixBaseTest, OpenRacingCloseStaysConsistent)
{
    const int threadsBefore = testsupport::threadBaseline();
    for (int trial = 0; trial < 300; ++trial)
    {
        // A blocked call hangs the joins; the test's time limit reports it.
        std::thread opener([&] { port->openPort(); });
        std::thread closer([&] { port->closePort(); });
        opener.join();
        closer.join();
        // A joined thread leaves /proc a moment after its join returns.
        const int expected = threadsBefore + (port->isOpened() ? 1 : 0);
        ASSERT_TRUE(waitFor([&] { return threadCount() == expected; }, 2)) << "trial " << trial;
        EXPECT_EQ(port->isThreadRunning(), port->isOpened());
        port->closePort();
    }
    port->clearError(); // a refused second open is expected now and then
}

// Two ports whose slots close each other's port: neither close may wait for
// the other port's receive thread, which is waiting in the same way.
TEST(UnixBaseThreads, PortsClosingEachOtherFromSlotsDoNotDeadlock)
{
    PtyPair ptyA, ptyB;
    ASSERT_TRUE(ptyA.ok() && ptyB.ok());
    const int threadsBefore = testsupport::threadBaseline();
    const int descriptorsBefore = openDescriptors();
    {
        UartixUnixBase a(ptyA.slavePath()), b(ptyB.slavePath());
        Counter onA, onB;
        std::atomic<int> arrived{0};
        auto closeOther = [&arrived](UartixUnixBase& other) {
            ++arrived;
            // Both slots are inside their emission before either closes.
            waitFor([&] { return arrived.load() >= 2; }, 2);
            other.closePort();
        };
        onA.action = [&] { closeOther(b); };
        onB.action = [&] { closeOther(a); };
        a.readReady.connect(&onA, &Counter::onReady);
        b.readReady.connect(&onB, &Counter::onReady);
        ASSERT_TRUE(a.openPort());
        ASSERT_TRUE(b.openPort());
        ASSERT_TRUE(ptyA.send("a"));
        ASSERT_TRUE(ptyB.send("b"));
        ASSERT_TRUE(waitFor([&] { return !a.isOpened() && !b.isOpened(); }));
        // The threads end by themselves once their slots return, releasing
        // their descriptors without waiting for a later call.
        EXPECT_TRUE(waitFor([&] { return threadCount() == threadsBefore; }));
        EXPECT_TRUE(waitFor([&] { return openDescriptors() == descriptorsBefore; }));
    }
    EXPECT_EQ(threadCount(), threadsBefore);
}

// A write stalled because nobody reads the far end returns when the port is
// closed, with what it wrote; the descriptor closes then.
TEST_F(UnixBaseTest, StalledWriteReturnsWhenClosed)
{
    const int descriptorsBefore = openDescriptors();
    ASSERT_TRUE(openPort());
    const std::vector<char> big(4 << 20, 'w');
    auto writer = std::async(std::launch::async, [&] {
        return port->writeData(big.data(), static_cast<int>(big.size()));
    });
    ASSERT_EQ(writer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    port->closePort();
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const int written = writer.get();
    EXPECT_GT(written, 0);
    EXPECT_LT(written, static_cast<int>(big.size()));
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

// A write that fails with EINTR, before the first byte of a call or in its
// middle, is tried again: the whole block arrives once, in order.
TEST_F(UnixBaseTest, WritesFailingWithEintrAreTriedAgain)
{
    ASSERT_TRUE(openPort());
    std::string sent(3000, '\0');
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>('a' + i % 23);
    int written = -2;
    {
        Interrupter interrupter(pty.slave());
        ASSERT_TRUE(interrupter.ok());
        written = port->writeData(sent.data(), static_cast<int>(sent.size()));
        // One before the first byte, then one after each 1000.
        EXPECT_GE(g_interrupter.interruptions(), 2) << "the writes were not interrupted";
    }
    EXPECT_EQ(written, static_cast<int>(sent.size()));
    // Only what was reported written is waited for: a failure costs no wait.
    EXPECT_EQ(pty.receive(written > 0 ? static_cast<size_t>(written) : 0, 10.0), sent);
    EXPECT_EQ(port->getLastError(), NoError);
}

// Signals arriving during writes neither fail them nor cut them short.
TEST_F(UnixBaseTest, InterruptedWritesAreResumed)
{
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction saved;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0); // no SA_RESTART
    ASSERT_TRUE(openPort());
    std::atomic<bool> done{false};
    const pthread_t self = pthread_self();
    std::thread interrupter([&] {
        while (!done)
        {
            pthread_kill(self, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Reads until everything came, or the writes are over and no more comes:
    // a write that gave up costs no long wait.
    std::thread reader([&] {
        for (size_t got = 0, total = 200 * 8192; got < total;)
        {
            const bool over = done.load();
            const size_t n = pty.receive(total - got, 0.2).size();
            got += n;
            if (n == 0 && over)
                break;
        }
    });
    const std::vector<char> block(8192, 's');
    int complete = 0;
    for (int i = 0; i < 200; ++i)
        complete += port->writeData(block.data(), static_cast<int>(block.size())) == 8192 ? 1 : 0;
    done = true;
    interrupter.join();
    reader.join();
    sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_EQ(complete, 200);
}

// Destroying the port while another thread is inside a call that waits
// wakes that call and waits for it to leave before freeing anything.
TEST(UnixBaseThreads, DestroyWakesCallsUnderWay)
{
    const std::vector<std::pair<const char*, std::function<int(UartixUnixBase&)>>> calls = {
        {"synchronous readData",
         [](UartixUnixBase& p) {
             char c;
             return p.readData(&c, 1);
         }},
        {"stalled writeData",
         [](UartixUnixBase& p) {
             static const std::vector<char> big(4 << 20, 'd');
             return p.writeData(big.data(), static_cast<int>(big.size()));
         }},
    };
    for (const auto& call : calls)
    {
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        auto port = std::make_unique<UartixUnixBase>(pty.slavePath());
        port->setOperateMode(SynchronousOperate);
        ASSERT_TRUE(port->openPort());
        UartixUnixBase* raw = port.get();
        auto inside = std::async(std::launch::async, [&] { return call.second(*raw); });
        ASSERT_EQ(inside.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
            << call.first;
        port.reset();
        ASSERT_EQ(inside.wait_for(std::chrono::seconds(10)), std::future_status::ready) << call.first;
        inside.get();
    }
}

namespace
{
// Lends out the port lock, so that a call can be held inside the port
// while the destructor waits for it.
class LockLendingBackend : public UartixUnixBase
{
public:
    using UartixUnixBase::UartixUnixBase;
    IMutex& portLock() { return *p_mutex; }
};
} // namespace

// A call that is still inside when the destructor comes to wait for the
// calls (here held on the port lock, which a closed port's stop never
// takes) is waited for, and its leaving ends the wait.
TEST(UnixBaseThreads, DestroyWaitsForACallInsideAndEndsWhenItLeaves)
{
    LockLendingBackend* raw = new LockLendingBackend("/dev/null-never-opened");
    IMutex& lock = raw->portLock();
    lock.lock();
    auto inside = std::async(std::launch::async, [raw] {
        char c;
        // Named, not virtual: the destructor rewrites the virtual table meanwhile.
        return raw->UartixUnixBase::readLineData(&c, 1); // registered, then waits for the lock
    });
    ASSERT_EQ(inside.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    auto destroyed = std::async(std::launch::async, [raw] { delete raw; });
    // The destructor cannot end while the call is inside.
    EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    lock.unlock();
    EXPECT_EQ(inside.get(), -1);
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the destructor never heard that the last call left";
}

// A device that hangs up is reported once; from then on reads and writes
// fail at once, the receive thread idles, and the port stays open.
TEST_F(UnixBaseTest, DeviceGoneIsReportedOnceAndReadsFail)
{
    Counter lost;
    port->deviceLost.connect(&lost, &Counter::onReady);
    port->setOperateMode(SynchronousOperate);
    ASSERT_TRUE(openPort());
    ASSERT_TRUE(pty.send("last"));
    char buffer[16];
    ASSERT_EQ(port->readData(buffer, 4), 4);
    const int threadsOpen = threadCount();
    EXPECT_EQ(testsupport::descriptorsOn(pty.slavePath()), 2); // the pair's and the port's
    pty.closeMaster();
    ASSERT_TRUE(waitFor([&] { return lost.emissions >= 1; }));
    EXPECT_EQ(port->getLastError(), ResourceError);
    EXPECT_TRUE(port->isOpened());
    // The lost device is let go at once, so the kernel can free it and give
    // its name to the next one; its receive thread ends too.
    EXPECT_TRUE(waitFor([&] { return testsupport::descriptorsOn(pty.slavePath()) == 1; }));
    EXPECT_TRUE(waitFor([&] { return threadCount() == threadsOpen - 1; }, 2));

    port->clearError();
    EXPECT_EQ(port->readData(buffer, sizeof buffer), -1);
    EXPECT_EQ(port->getLastError(), ResourceError);
    EXPECT_EQ(port->writeData("x", 1), -1);
    EXPECT_EQ(port->getLastError(), WriteError);
    EXPECT_EQ(port->getModemLines(), -1);
    EXPECT_EQ(port->getLastError(), ResourceError);

    const double cpuBefore = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(cpuSeconds() - cpuBefore, 0.15); // an idle thread, not a loop
    EXPECT_EQ(lost.emissions, 1);
    port->closePort();
    EXPECT_FALSE(port->isOpened());

    // A working device opens as before.
    PtyPair next;
    ASSERT_TRUE(next.ok());
    port->setPortName(next.slavePath());
    ASSERT_TRUE(openPort());
    ASSERT_TRUE(next.send("again"));
    ASSERT_EQ(port->readData(buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "again");
    // Closed before `next` and `lost` go: destroying `next` hangs the line
    // up, and the report would reach a slot object being destroyed.
    port->closePort();
}

namespace
{
// A backend whose raw read is its own: every receive pass goes through it,
// and what the base read gives back is in the block it was handed.
class CountingReadBackend : public UartixUnixBase
{
public:
    using UartixUnixBase::UartixUnixBase;
    std::atomic<int> reads{0};

    std::string seen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    int readDataUnix(void* data, int size) override
    {
        ++reads;
        const int n = UartixUnixBase::readDataUnix(data, size);
        if (n > 0)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_seen.append(static_cast<const char*>(data), static_cast<size_t>(n));
        }
        return n;
    }

    std::mutex m_mutex;
    std::string m_seen;
};
} // namespace

TEST(UnixBaseOverride, ReceivePassesReadThroughTheVirtualRawRead)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    CountingReadBackend port(pty.slavePath());
    ASSERT_TRUE(port.openPort());
    ASSERT_TRUE(pty.send("through the override"));
    std::string got;
    EXPECT_TRUE(waitFor([&] {
        char buffer[64];
        const int n = port.readData(buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, static_cast<size_t>(n));
        return got.size() >= 20;
    }));
    EXPECT_EQ(got, "through the override");
    EXPECT_EQ(port.seen(), "through the override");
    EXPECT_GE(port.reads.load(), 1);
    port.closePort();
}

namespace
{
// A backend whose readData() is its own: readAllData() hands its bytes out
// through it, as it always has, also where the backend's own class takes
// them in one call.
class CountingReadDataBackend : public UartixUnixBase
{
public:
    using UartixUnixBase::UartixUnixBase;
    std::atomic<int> reads{0};

    int readData(void* data, int size) override
    {
        ++reads;
        return UartixUnixBase::readData(data, size);
    }
};
} // namespace

TEST(UnixBaseOverride, ReadAllDataReadsThroughTheVirtualReadData)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    CountingReadDataBackend port(pty.slavePath());
    ASSERT_TRUE(port.openPort());
    ASSERT_TRUE(pty.send("through readData"));
    std::string got;
    EXPECT_TRUE(waitFor([&] {
        std::vector<char> buffer(port.getReadBufferCapacity());
        const int n = port.readAllData(buffer.data());
        if (n > 0)
            got.append(buffer.data(), static_cast<size_t>(n));
        return got.size() >= 16;
    }));
    EXPECT_EQ(got, "through readData");
    EXPECT_GE(port.reads.load(), 1);
    port.closePort();
}

namespace
{
// A raw read that reads through a block of its own and keeps a copy of
// every byte, as a tap on the line would.
class TappingReadBackend : public UartixUnixBase
{
public:
    using UartixUnixBase::UartixUnixBase;
    std::atomic<int> reads{0};

    std::string tapped()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tapped;
    }

private:
    int readDataUnix(void* data, int size) override
    {
        ++reads;
        std::vector<char> own(static_cast<size_t>(size));
        const int n = UartixUnixBase::readDataUnix(own.data(), size);
        if (n > 0)
        {
            std::memcpy(data, own.data(), static_cast<size_t>(n));
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tapped.append(own.data(), static_cast<size_t>(n));
        }
        return n;
    }

    std::mutex m_mutex;
    std::string m_tapped;
};

struct DriverCase
{
    const char* title;
    ReceiveDriver driver;
};

const DriverCase kDrivers[] = {
    {"own thread", ReceiveDriver::OwnThread},
    {"shared loop", ReceiveDriver::SharedLoop},
    {"caller", ReceiveDriver::Caller},
};

/// Reads what @p port announces (running its passes where the caller
/// does) until @p count bytes came.
std::string receiveOn(UartixUnixBase& port, size_t count)
{
    std::string got;
    waitFor([&] {
        if (port.getReceiveDriver() == ReceiveDriver::Caller)
            port.runReceivePass();
        char buffer[256];
        const int n = port.readData(buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, static_cast<size_t>(n));
        return got.size() >= count;
    });
    return got;
}
} // namespace

// Whoever runs the passes, each one reads through the overridden raw
// read; one that reads through a block of its own gets the bytes in it,
// stored in the ring as well.
TEST(UnixBaseOverride, EveryDriversPassesReadThroughTheOverride)
{
    for (const DriverCase& c : kDrivers)
    {
        SCOPED_TRACE(c.title);
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        Counter passes; // outlives the port's passes
        TappingReadBackend port(pty.slavePath());
        port.setReceiveDriver(c.driver);
        port.readReady.connect(&passes, &Counter::onReady);
        ASSERT_TRUE(port.openPort());
        std::string sent;
        for (int i = 0; i < 5; ++i)
        {
            const std::string chunk = "chunk " + std::to_string(i) + ";";
            ASSERT_TRUE(pty.send(chunk));
            sent += chunk;
            ASSERT_EQ(receiveOn(port, chunk.size()), chunk);
        }
        EXPECT_EQ(port.tapped(), sent);
        EXPECT_GE(passes.emissions.load(), 1);
        EXPECT_GE(port.reads.load(), passes.emissions.load());
        port.closePort();
    }
}

// The facade's two questions and the old entry that forwards to them.
TEST_F(UnixBaseTest, AnnouncementAnswersFollowTheReadIntervalAndTheRing)
{
    port->init(pty.slavePath(), 9600, ParityNone, DataBits8, StopOne, FlowNone, 64);
    port->setReadIntervalTimeoutUs(0);
    PassAnnouncement step = port->announcementAfterPass();
    EXPECT_TRUE(step.now); // without an interval every chunk is announced
    EXPECT_EQ(step.quietUs, 0u);
    EXPECT_TRUE(port->announcementWhenQuiet()); // closed: nothing owed

    port->setReadIntervalTimeoutUs(2500);
    ASSERT_TRUE(openPort());
    step = port->announcementAfterPass();
    EXPECT_FALSE(step.now); // an empty ring waits for the quiet line
    EXPECT_EQ(step.quietUs, 2500u);
    EXPECT_EQ(port->isReadyToAnnounce(false), step.now);

    ASSERT_TRUE(pty.send(std::string(40, 'h')));
    ASSERT_TRUE(waitFor([&] { return port->announcementAfterPass().now; }));
    EXPECT_TRUE(port->isReadyToAnnounce(false));
    EXPECT_EQ(port->announcementAfterPass().quietUs, 2500u);
    // Everything read and announced, nothing on the way: quiet, as the
    // forward says too.
    ASSERT_TRUE(waitFor([&] { return port->announcementWhenQuiet(); }));
    EXPECT_TRUE(port->isReadyToAnnounce(true));
    port->closePort();
}

namespace
{
// A raw read that, once asked, holds its next pass until released.
class HeldReadBackend : public UartixUnixBase
{
public:
    using UartixUnixBase::UartixUnixBase;
    std::atomic<bool> holdNext{false};
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};

private:
    int readDataUnix(void* data, int size) override
    {
        if (holdNext.exchange(false))
        {
            holding = true;
            waitFor([&] { return release.load(); }, 60.0);
        }
        return UartixUnixBase::readDataUnix(data, size);
    }
};
} // namespace

// A quiet-line check that comes while a pass reads holds back, and the
// pass owes it an announcement: it announces twice, its own and the one
// held back, so that the application hears of the line's end after all.
TEST(UnixBaseAnnouncement, AQuietCheckHeldBackByAPassIsAnnouncedAtItsEnd)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Counter counter; // outlives the port's passes
    HeldReadBackend port(pty.slavePath());
    port.readReady.connect(&counter, &Counter::onReady);
    port.holdNext = true;
    ASSERT_TRUE(port.openPort());
    ASSERT_TRUE(pty.send("held"));
    ASSERT_TRUE(waitFor([&] { return port.holding.load(); }));
    EXPECT_FALSE(port.announcementWhenQuiet());
    EXPECT_EQ(counter.emissions.load(), 0);
    port.release = true;
    EXPECT_TRUE(waitFor([&] { return counter.emissions.load() >= 2; }));
    char buffer[16];
    EXPECT_EQ(port.readData(buffer, sizeof buffer), 4);
    // Nothing more owed: the next check finds the line quiet.
    EXPECT_TRUE(waitFor([&] { return port.announcementWhenQuiet(); }));
    port.closePort();
}

// A null buffer with a size above 0 is refused, in every call and mode.
TEST_F(UnixBaseTest, NullBufferIsRefused)
{
    for (OperateMode mode : {AsynchronousOperate, SynchronousOperate})
    {
        port->setOperateMode(mode);
        ASSERT_TRUE(openPort());
        ASSERT_TRUE(pty.send("data"));
        ASSERT_TRUE(waitFor([&] { return counter.emissions >= 1; }));
        EXPECT_EQ(port->readData(nullptr, 4), -1);
        EXPECT_EQ(port->readAllData(nullptr), -1);
        EXPECT_EQ(port->readLineData(nullptr, 4), -1);
        EXPECT_EQ(port->writeData(nullptr, 4), -1);
        EXPECT_EQ(port->readData(nullptr, 0), 0);
        EXPECT_EQ(port->writeData(nullptr, 0), 0);
        char buffer[8];
        EXPECT_EQ(port->readAllData(buffer), 4); // the bytes are still there
        port->closePort();
        counter.emissions = 0;
    }
}

// A baud rate of 0 (which hangs up a real line) or below is refused before
// the device is touched.
TEST_F(UnixBaseTest, RateOfZeroOrBelowIsRefusedAndTheLineUntouched)
{
    termios before;
    ASSERT_EQ(tcgetattr(pty.master(), &before), 0);
    for (int rate : {0, -1, INT_MIN})
    {
        port->setBaudRate(rate);
        port->clearError();
        std::string message;
        {
            StderrCapture capture;
            EXPECT_FALSE(openPort());
            message = capture.text();
        }
        EXPECT_EQ(port->getLastError(), InvalidParameterError) << rate;
        EXPECT_EQ(message, "invalid baud rate " + std::to_string(rate) + "\n");
        EXPECT_FALSE(port->isOpened());
    }
    termios after;
    ASSERT_EQ(tcgetattr(pty.master(), &after), 0);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
}

// A minimum that can never be waiting at once (the terminal holds about
// 4 KiB) does not stall the port: the bytes still come through.
TEST_F(UnixBaseTest, UnreachableMinimumDoesNotStall)
{
    port->setMinByteReadNotify(100000);
    StreamChecker checker;
    counter.action = drainInto(*port, checker);
    ASSERT_TRUE(openPort());
    StreamWriter writer(pty, 64 * 1024);
    EXPECT_TRUE(waitFor([&] { return checker.count() >= 60 * 1024; }));
    EXPECT_EQ(checker.firstBad(), -1);
}

// In synchronous mode a receive thread that waits for room in a full ring
// goes on as soon as init() gives it a new, empty one.
TEST_F(UnixBaseTest, NewRingFromInitWakesAThreadWaitingForRoom)
{
    port->setOperateMode(SynchronousOperate);
    port->init(pty.slavePath(), 9600, ParityNone, DataBits8, StopOne, FlowNone, 1000);
    ASSERT_TRUE(openPort());
    ASSERT_TRUE(pty.send(std::string(3000, 'r')));
    ASSERT_TRUE(waitFor([&] { return port->isReadyToAnnounce(false); }));
    // The ring fills up and the thread waits: the passes stop.
    int waiting = -1;
    ASSERT_TRUE(waitFor([&] {
        const int before = counter.emissions;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        waiting = counter.emissions;
        return waiting == before;
    }));

    port->init(pty.slavePath(), 9600, ParityNone, DataBits8, StopOne, FlowNone, 4096);
    EXPECT_TRUE(waitFor([&] { return counter.emissions > waiting; }));
}

namespace
{
struct WaitCase
{
    const char* title;
    OperateMode mode;
    unsigned int minimum; // above 1 keeps the receive thread off short chunks
};

void PrintTo(const WaitCase& c, std::ostream* os)
{
    *os << c.title;
}

class WaitForReadyRead : public ::testing::TestWithParam<WaitCase>
{
};
} // namespace

// waitForReadyRead() and readDataWithTimeout() in both modes: bytes end the
// wait, the deadline ends it with TimeoutError, close() and a lost device
// end it early.
TEST_P(WaitForReadyRead, EndsOnBytesTimeoutCloseAndLoss)
{
    const WaitCase& c = GetParam();
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    UartixUnixBase port(pty.slavePath());
    port.setOperateMode(c.mode);
    port.setMinByteReadNotify(c.minimum);
    EXPECT_FALSE(port.waitForReadyRead(0));
    EXPECT_EQ(port.getLastError(), NotOpenError);
    ASSERT_TRUE(port.openPort());

    port.clearError();
    EXPECT_FALSE(port.waitForReadyRead(50));
    EXPECT_EQ(port.getLastError(), TimeoutError);
    char buffer[16];
    port.clearError();
    EXPECT_EQ(port.readDataWithTimeout(buffer, sizeof buffer, 50), 0);
    EXPECT_EQ(port.getLastError(), TimeoutError);

    auto waiter = std::async(std::launch::async, [&] { return port.waitForReadyRead(-1); });
    ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ASSERT_TRUE(pty.send("ok"));
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    std::string got;
    while (got.size() < 2)
    {
        const int n = port.readDataWithTimeout(buffer, sizeof buffer, 10000);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "ok");

    auto closed = std::async(std::launch::async, [&] { return port.waitForReadyRead(-1); });
    auto closedRead = std::async(std::launch::async, [&] {
        char b[4];
        return port.readDataWithTimeout(b, sizeof b, 60000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port.closePort();
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(closed.get());
    ASSERT_EQ(closedRead.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(closedRead.get(), -1);

    ASSERT_TRUE(port.openPort());
    auto lost = std::async(std::launch::async, [&] { return port.waitForReadyRead(60000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pty.closeMaster();
    ASSERT_EQ(lost.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(lost.get());
    EXPECT_EQ(port.getLastError(), ResourceError);
}

INSTANTIATE_TEST_SUITE_P(
    UnixBase, WaitForReadyRead,
    ::testing::Values(WaitCase{"Asynchronous", AsynchronousOperate, 1},
                      WaitCase{"Synchronous", SynchronousOperate, 1},
                      WaitCase{"SynchronousBelowTheMinimum", SynchronousOperate, 64}),
    testsupport::TitleOfParam());
