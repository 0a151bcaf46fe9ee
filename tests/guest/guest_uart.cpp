// The 16550A UARTs of the guest: line setup read back from the chip's
// registers, modem lines through its loop-back, break both ways, drain, low
// latency (the flag, and the receive trigger with the frames it keeps
// whole), RS-485, exclusive access against a second process, and their
// entries in the port list.
#include <gtest/gtest.h>

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GuestSupport.h"
#include "Uartix/SerialPort.h"
#include "Uartix/SerialPortInfo.h"

using namespace tovenar;

namespace
{

// The serial core's extra modem-control bits (<asm/termios.h>, which cannot
// share a file with the C library's <termios.h>).
constexpr int TIOCM_OUT1 = 0x2000;
constexpr int TIOCM_OUT2 = 0x4000;
constexpr int TIOCM_LOOP = 0x8000;

/// A plain descriptor on a port that the test's Uartix holds too (root
/// passes TIOCEXCL), for what the library has no call for.
struct SideDoor
{
    explicit SideDoor(const char* path) : fd(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~SideDoor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd;
};

struct LineCase
{
    DataBits dataBits;
    Parity parity;
    StopBits stopBits;
};

/// The line control register that the chip should hold for @p c.
int expectedLcr(const LineCase& c)
{
    int lcr = c.dataBits - 5; // word length 5..8 -> 0..3
    if (c.stopBits == StopTwo)
        lcr |= 0x04;
    switch (c.parity)
    {
    case ParityOdd:
        lcr |= 0x08;
        break;
    case ParityEven:
        lcr |= 0x08 | 0x10;
        break;
    case ParitySpace:
        lcr |= 0x08 | 0x10 | 0x20; // stick parity, even: always 0
        break;
    default:
        break;
    }
    return lcr;
}

/// What of the line control register the setting decides: with parity off
/// the parity select bits mean nothing (the driver leaves them as PARODD
/// happens to be).
int decidedLcr(int lcr)
{
    return (lcr & 0x08) != 0 ? lcr & 0x3F : lcr & 0x0F;
}

std::string describe(const LineCase& c)
{
    const char* parity = c.parity == ParityNone  ? "N"
                         : c.parity == ParityOdd  ? "O"
                         : c.parity == ParityEven ? "E"
                                                  : "S";
    return std::to_string(c.dataBits) + parity + (c.stopBits == StopTwo ? "2" : "1");
}

} // namespace

TEST(Uart16550, EveryLineSettingReadsBackFromTheChipTheSameTwice)
{
    std::vector<LineCase> cases;
    for (DataBits bits : {DataBits5, DataBits6, DataBits7, DataBits8})
        for (Parity parity : {ParityNone, ParityOdd, ParityEven, ParitySpace})
            for (StopBits stop : {StopOne, StopTwo})
                cases.push_back({bits, parity, stop});
    for (const LineCase& c : cases)
    {
        SCOPED_TRACE(describe(c));
        for (int round = 0; round < 2; ++round)
        {
            SCOPED_TRACE(round == 0 ? "first open" : "second open");
            Uartix port;
            port.init(guest::kEchoUart, 19200, c.parity, c.dataBits, c.stopBits, FlowNone, 4096);
            ASSERT_TRUE(port.open()) << port.getLastError();
            EXPECT_EQ(decidedLcr(guest::readIoPort(guest::kEchoUartIo + 3)), expectedLcr(c));
            EXPECT_EQ(guest::readDivisor(guest::kEchoUartIo), 6); // 115200 / 19200
            port.close();
        }
    }
}

TEST(Uart16550, ACustomRateWithinTheBaseIsExact)
{
    Uartix port;
    port.init(guest::kEchoUart, 16457, ParityNone, DataBits8, StopOne, FlowNone, 4096);
    ASSERT_TRUE(port.open()) << port.getLastError();
    // 115200 / 7 = 16457.1: the divisor that gives exactly the rate asked.
    EXPECT_EQ(guest::readDivisor(guest::kEchoUartIo), 7);
    EXPECT_EQ(port.getActualBaudRate(), 16457);
}

TEST(Uart16550, ARateAboveTheBaseIsRefusedAndTheLineStaysAsItWas)
{
    Uartix before;
    before.init(guest::kEchoUart, 38400, ParityEven, DataBits7, StopOne, FlowNone, 4096);
    ASSERT_TRUE(before.open());
    before.close();
    const int lcr = guest::readIoPort(guest::kEchoUartIo + 3);
    const int divisor = guest::readDivisor(guest::kEchoUartIo);
    ASSERT_EQ(divisor, 3);

    std::vector<std::string> said;
    std::mutex saidMutex;
    Uartix::setDiagnosticHandler([&](const std::string& text) {
        std::lock_guard<std::mutex> lock(saidMutex);
        said.push_back(text);
    });
    Uartix port;
    port.init(guest::kEchoUart, 250000, ParityNone, DataBits8, StopTwo, FlowNone, 4096);
    const bool opened = port.open();
    Uartix::setDiagnosticHandler(nullptr);
    EXPECT_FALSE(opened);
    EXPECT_EQ(port.getLastError(), InvalidParameterError);
    EXPECT_FALSE(port.isOpened());
    EXPECT_EQ(guest::readIoPort(guest::kEchoUartIo + 3), lcr);
    EXPECT_EQ(guest::readDivisor(guest::kEchoUartIo), divisor);
    std::string all;
    for (const std::string& s : said)
        all += s;
    EXPECT_NE(all.find("termios2 set custom baudrate error\n"), std::string::npos) << all;
    EXPECT_NE(all.find("uart set failed\n"), std::string::npos) << all;
}

TEST(Uart16550, ModemLinesFollowTheOutputsThroughTheLoopBack)
{
    Uartix port(guest::kEchoUart);
    ASSERT_TRUE(port.open());
    SideDoor side(guest::kEchoUart);
    ASSERT_GE(side.fd, 0);
    int loop = TIOCM_LOOP;
    ASSERT_EQ(::ioctl(side.fd, TIOCMBIS, &loop), 0);
    struct Row
    {
        bool dtr, rts, out1, out2;
    };
    const Row rows[] = {{false, false, false, false}, {true, false, false, false},
                        {false, true, false, false},  {false, false, true, false},
                        {false, false, false, true},  {true, true, true, true}};
    for (const Row& r : rows)
    {
        SCOPED_TRACE(testing::Message() << "DTR " << r.dtr << " RTS " << r.rts << " OUT1 "
                                        << r.out1 << " OUT2 " << r.out2);
        port.setDtr(r.dtr);
        port.setRts(r.rts);
        int out1 = TIOCM_OUT1, out2 = TIOCM_OUT2;
        ASSERT_EQ(::ioctl(side.fd, r.out1 ? TIOCMBIS : TIOCMBIC, &out1), 0);
        ASSERT_EQ(::ioctl(side.fd, r.out2 ? TIOCMBIS : TIOCMBIC, &out2), 0);
        const int lines = port.getModemLines();
        ASSERT_GE(lines, 0);
        EXPECT_EQ((lines & ModemLineDtr) != 0, r.dtr);
        EXPECT_EQ((lines & ModemLineRts) != 0, r.rts);
        EXPECT_EQ((lines & ModemLineCts) != 0, r.rts);
        EXPECT_EQ((lines & ModemLineDsr) != 0, r.dtr);
        EXPECT_EQ((lines & ModemLineRi) != 0, r.out1);
        EXPECT_EQ((lines & ModemLineDcd) != 0, r.out2);
    }
    int restore = TIOCM_OUT2;
    ::ioctl(side.fd, TIOCMBIS, &restore); // the PC's interrupt gate
    ::ioctl(side.fd, TIOCMBIC, &loop);
}

TEST(Uart16550, SendBreakHoldsTheLineInBreakForItsTime)
{
    Uartix port(guest::kEchoUart);
    ASSERT_TRUE(port.open());
    std::atomic<bool> sending{true};
    std::atomic<int> seenInBreak{0};
    std::thread watch([&] {
        // The chip's line control register has its break bit set meanwhile.
        while (sending.load())
        {
            if ((guest::readIoPort(guest::kEchoUartIo + 3) & 0x40) != 0)
                seenInBreak.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const bool sent = port.sendBreak(300);
    const auto took = std::chrono::steady_clock::now() - start;
    sending = false;
    watch.join();
    EXPECT_TRUE(sent);
    EXPECT_GT(seenInBreak.load(), 0);
    // Not a speed: a break shorter than asked is a wrong break.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 300);
    EXPECT_EQ(guest::readIoPort(guest::kEchoUartIo + 3) & 0x40, 0); // released
}

TEST(Uart16550, ABreakFromTheFarEndIsCountedAndReadAsANul)
{
    Uartix port(guest::kBreakUart);
    port.setOperateMode(SynchronousOperate);
    ASSERT_TRUE(port.open());
    LineErrorCounts counts;
    ASSERT_TRUE(port.getLineErrorCounts(counts)) << port.getLastError();
    EXPECT_EQ(counts.breaks, 0u);
    guest::cue("break-ttyS1");
    EXPECT_TRUE(guest::waitFor([&] { return port.getLineErrorCounts(counts) && counts.breaks >= 1; }));
    EXPECT_EQ(counts.breaks, 1u);
    EXPECT_EQ(counts.framingErrors, 0u);
    EXPECT_EQ(counts.parityErrors, 0u);
    char byte = 'x';
    EXPECT_EQ(port.readDataWithTimeout(&byte, 1, 10000), 1);
    EXPECT_EQ(byte, '\0');
    // The count belongs to this open: a new one starts from 0.
    port.close();
    ASSERT_TRUE(port.open());
    ASSERT_TRUE(port.getLineErrorCounts(counts));
    EXPECT_EQ(counts.breaks, 0u);
}

TEST(Uart16550, DrainWaitsForTheTransmitter)
{
    // The far end holds the line with XOFF, so bytes stay queued until it
    // sends XON: the emulated chip sends at no rate of its own. (That far
    // end echoes nothing, or IXANY would take the echo for XON.)
    Uartix port;
    port.init(guest::kBreakUart, 115200, ParityNone, DataBits8, StopOne, FlowSoftware, 65536);
    ASSERT_TRUE(port.open());
    guest::cue("xoff-ttyS1");
    ASSERT_TRUE(guest::waitFor(
        [&] {
            port.writeData("held", 4);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return port.bytesToWrite() > 0;
        },
        10));
    ASSERT_EQ(port.writeData("0123456789", 10), 10);
    std::atomic<bool> released{false};
    std::thread far([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        released = true;
        guest::cue("xon-ttyS1");
    });
    const bool drained = port.drainOutput();
    const bool wasReleased = released.load();
    const int left = port.bytesToWrite();
    far.join();
    EXPECT_TRUE(drained);
    EXPECT_TRUE(wasReleased);
    EXPECT_EQ(left, 0);
    SideDoor side(guest::kBreakUart);
    unsigned int lsr = 0;
    ASSERT_EQ(::ioctl(side.fd, TIOCSERGETLSR, &lsr), 0);
    EXPECT_NE(lsr & TIOCSER_TEMT, 0u);
}

TEST(Uart16550, LowLatencyReachesTheDriver)
{
    Uartix port(guest::kEchoUart);
    ASSERT_TRUE(port.open());
    SideDoor side(guest::kEchoUart);
    for (bool on : {true, false, true})
    {
        SCOPED_TRACE(on);
        ASSERT_TRUE(port.setLowLatency(on)) << port.getLastError();
        serial_struct serial{};
        ASSERT_EQ(::ioctl(side.fd, TIOCGSERIAL, &serial), 0);
        EXPECT_EQ((serial.flags & ASYNC_LOW_LATENCY) != 0, on);
    }
}

namespace
{

/// The 8250 driver's receive trigger of @p tty, as it reports it.
std::string receiveTrigger(const std::string& tty)
{
    return guest::readFile("/sys/class/tty/" + tty + "/rx_trig_bytes");
}

/// Sets it as an administrator would. The level outlives a port closed
/// with low latency on (as the flag does), so each case starts from its own.
bool setReceiveTrigger(const std::string& tty, const std::string& level)
{
    std::FILE* f = std::fopen(("/sys/class/tty/" + tty + "/rx_trig_bytes").c_str(), "w");
    if (f == nullptr)
        return false;
    const bool written = std::fputs(level.c_str(), f) >= 0;
    return std::fclose(f) == 0 && written && receiveTrigger(tty) == level;
}

/// Of @p runs frames of 20 bytes sent out of @p port and echoed back by the
/// far end, how many came back as one frame, whole, on one of @p tries.
int wholeFrames(Uartix& port, int runs, int tries)
{
    int whole = 0;
    for (int run = 0; run < runs; ++run)
    {
        char text[32];
        std::snprintf(text, sizeof text, "frame %02d of twenty.", run);
        const std::string sent(text, 20);
        for (int attempt = 0; attempt < tries; ++attempt)
        {
            if (port.writeData(sent) != static_cast<int>(sent.size()))
                return -1;
            std::string frame;
            if (port.readFrame(frame, 10000) != NoError)
                return -1;
            if (frame == sent)
            {
                ++whole;
                break;
            }
            // The rest of a split frame, so that the next try starts clean.
            std::string pieces = std::to_string(frame.size());
            std::size_t got = frame.size();
            while (got < sent.size() && port.readFrame(frame, 10000) == NoError)
            {
                got += frame.size();
                pieces += " + " + std::to_string(frame.size());
            }
            std::printf("run %d came as %s bytes\n", run, pieces.c_str());
        }
    }
    return whole;
}

} // namespace

TEST(Uart16550, LowLatencyTakesTheReceiveTriggerToOneByteAndBack)
{
    ASSERT_FALSE(receiveTrigger("ttyS2").empty()) << "the driver offers no rx_trig_bytes for ttyS2";
    const std::string other = receiveTrigger("ttyS1");
    // Opened under a link: the attribute is found from the device itself.
    const std::string link = "/tmp/uart-alias";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(guest::kEchoUart, link.c_str()), 0);
    const std::string before = "8";
    {
        Uartix port(link);
        ASSERT_TRUE(port.open());
        ASSERT_TRUE(setReceiveTrigger("ttyS2", before));
        ASSERT_TRUE(port.setLowLatency(true)) << port.getLastError();
        EXPECT_EQ(receiveTrigger("ttyS2"), "1");
        ASSERT_TRUE(port.setLowLatency(true));
        ASSERT_TRUE(port.setLowLatency(false)) << port.getLastError();
        EXPECT_EQ(receiveTrigger("ttyS2"), before);
    }
    ::unlink(link.c_str());
    // The other UART was not touched.
    EXPECT_EQ(receiveTrigger("ttyS1"), other);
}

TEST(Uart16550, FramesAt9600ComeWholeWithLowLatency)
{
    // 20-byte frames 3.5 characters apart, as Modbus RTU has them: the
    // FIFO's own time-out (4 characters) is longer than that interval.
    Uartix port(guest::kEchoUart);
    port.setBaudRate(9600);
    port.setReadIntervalCharacters(3.5);
    ASSERT_TRUE(port.open());
    ASSERT_TRUE(setReceiveTrigger("ttyS2", "8")); // the 16550A's usual level
    const int runs = 40;
    // Without low latency, for the record only: how often a frame splits
    // there depends on when the chip's time-out falls.
    std::printf("low latency off: %d of %d frames whole\n", wholeFrames(port, runs, 1), runs);
    ASSERT_TRUE(port.setLowLatency(true));
    // A frame split once may be the emulator's thread held up on a busy
    // host; the FIFO splits nearly every frame, again on the second try.
    const int whole = wholeFrames(port, runs, 2);
    std::printf("low latency on: %d of %d frames whole within two tries\n", whole, runs);
    EXPECT_EQ(whole, runs);
    EXPECT_TRUE(port.setLowLatency(false));
}

TEST(Uart16550, Rs485IsRefusedAsUnsupported)
{
    Uartix port(guest::kEchoUart);
    ASSERT_TRUE(port.open());
    Rs485Settings on;
    on.enabled = true;
    EXPECT_FALSE(port.setRs485(on));
    EXPECT_EQ(port.getLastError(), UnsupportedOperationError);
    // The line still works afterwards.
    EXPECT_GE(port.getModemLines(), 0);
}

namespace
{

/// Runs this program again as a second process that tries to open @p path;
/// its exit status: 0 opened, 1 refused with OpenError, 2 other failure.
int secondOpener(const char* path)
{
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::execl("/proc/self/exe", "uartix_guest_tests", "--try-open", path, static_cast<char*>(nullptr));
        ::_exit(3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(Uart16550, ASecondProcessIsRefusedWhileThePortIsHeld)
{
    for (const char* path : {guest::kEchoUart, guest::kFtdi})
    {
        SCOPED_TRACE(path);
        Uartix port(path);
        ASSERT_TRUE(port.open());
        EXPECT_EQ(secondOpener(path), 1);
        port.close();
        EXPECT_EQ(secondOpener(path), 0);
        // Shared access lets the second one in.
        port.setExclusiveAccess(false);
        ASSERT_TRUE(port.open());
        EXPECT_EQ(secondOpener(path), 0);
    }
}

TEST(Uart16550, TheListNamesTheChipsAndLeavesThePlaceholderOut)
{
    const std::vector<SerialPortInfo> ports = UartixInfo::availablePortInfos();
    std::vector<std::string> names;
    for (const SerialPortInfo& p : ports)
        names.push_back(p.portName);
    // QEMU's board has a fourth 8250 slot with no chip behind it.
    EXPECT_EQ(std::count(names.begin(), names.end(), "/dev/ttyS3"), 0);
    for (const char* path : {"/dev/ttyS1", "/dev/ttyS2"})
    {
        SCOPED_TRACE(path);
        auto it = std::find_if(ports.begin(), ports.end(),
                               [&](const SerialPortInfo& p) { return p.portName == path; });
        ASSERT_NE(it, ports.end());
        EXPECT_EQ(it->kind, PlatformPort);
        EXPECT_EQ(it->driver, "serial"); // 8250_pnp: the board's ACPI names its COM ports
        EXPECT_EQ(it->vendorId, NoUsbId);
        EXPECT_EQ(it->productId, NoUsbId);
        EXPECT_EQ(it->interfaceNumber, NoUsbId);
        EXPECT_TRUE(it->serialNumber.empty());
        EXPECT_TRUE(it->manufacturer.empty());
        EXPECT_TRUE(it->byIdPath.empty());
        EXPECT_TRUE(it->location.empty());
    }
}
