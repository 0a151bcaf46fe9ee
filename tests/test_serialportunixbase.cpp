// The POSIX backend on pseudo-terminal pairs: opening and its errors, the
// receive thread, both read modes, writing, closing from every thread.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "Uartix/SerialPortUnixBase.h"

using namespace tovenar;
using testsupport::PtyPair;
using testsupport::StderrCapture;
using testsupport::waitFor;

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
    std::string drain(size_t count)
    {
        std::string got;
        waitFor([&] {
            char buffer[8192];
            const int n = port->readData(buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, static_cast<size_t>(n));
            return got.size() >= count;
        });
        return got;
    }

    PtyPair pty;
    Counter counter;
    std::unique_ptr<UartixUnixBase> port;
};

int openDescriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd"))
    {
        while (readdir(dir) != nullptr)
            ++count;
        closedir(dir);
    }
    return count;
}

double cpuSeconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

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
                        [](const std::string&) { return std::string("tcgetattr erroruart set failed\n"); }},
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
    [](const ::testing::TestParamInfo<OpenFailureCase>& info) { return std::string(info.param.title); });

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
    ASSERT_TRUE(openPort());
    char buffer[64];
    EXPECT_EQ(port->readData(buffer, sizeof buffer), 0); // empty ring: at once

    ASSERT_TRUE(pty.send("0123456789"));
    ASSERT_TRUE(waitFor([&] { return counter.emissions >= 1; }));
    ASSERT_TRUE(waitFor([&] {
        // All ten may come in one pass or several; wait until all are stored.
        return counter.emissions >= 1 && port->readAllData(buffer) == 10;
    }) || drain(0).empty());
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

TEST_F(UnixBaseTest, RingKeepsTheNewestBytesOfItsCapacity)
{
    std::string sent;
    for (int i = 0; i < 2000; ++i)
        sent.push_back(static_cast<char>('a' + i % 26));

    // setReadBufferSize alone keeps the ring of 4096: nothing is dropped.
    port->setReadBufferSize(1000);
    port->setMinByteReadNotify(2000); // one pass takes all 2000 at once
    ASSERT_TRUE(openPort());
    ASSERT_TRUE(pty.send(sent));
    ASSERT_TRUE(waitFor([&] { return counter.emissions == 1; }));
    std::vector<char> buffer(4096);
    ASSERT_EQ(port->readAllData(buffer.data()), 2000);
    EXPECT_EQ(std::string(buffer.data(), 2000), sent);
    port->closePort();

    // init() with 1000 makes a ring of 1024 that keeps the newest bytes.
    port->init(pty.slavePath(), 9600, ParityNone, DataBits8, StopOne, FlowNone, 1000);
    ASSERT_TRUE(openPort());
    ASSERT_TRUE(pty.send(sent));
    ASSERT_TRUE(waitFor([&] { return counter.emissions == 2; }));
    ASSERT_EQ(port->readAllData(buffer.data()), 1024);
    EXPECT_EQ(std::string(buffer.data(), 1024), sent.substr(2000 - 1024));
}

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

    // The port opens again, with a new receive thread. The ring keeps what
    // was not read before the close; what came while closed is discarded.
    ASSERT_TRUE(openPort());
    ASSERT_TRUE(pty.send("three"));
    EXPECT_EQ(drain(8), "onethree");
}

TEST_F(UnixBaseTest, CloseFromASlotOnTheReceiveThreadReturns)
{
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

    // The thread that closed the port is joined by the next open.
    ASSERT_TRUE(openPort());
    ASSERT_TRUE(pty.send("y"));
    EXPECT_EQ(drain(2), "xy");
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
    if (n < 0 || std::string(text) != "Create read thread error.")
        return 4;
    if (after != before)
        return 5; // the device and the wake-up descriptor are closed again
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
