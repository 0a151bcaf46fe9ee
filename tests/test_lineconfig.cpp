// Line configuration on pseudo-terminal pairs: the slave side stands in for
// the serial device, the master side feeds it bytes.
//
// A pty keeps most attributes, but its driver forces CS8 and CREAD and clears
// PARENB whatever is asked. So that character size and parity can be checked
// at all, this executable interposes ioctl: the spy below records each
// extended record written (TCSETS2) and then forwards it. When told to, it
// also reports another output speed on the read that follows a write, as a
// driver that cannot make the rate would. The tests' own tcsetattr calls go
// through the C library's internal path and are not counted.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "wire/LineConfig.h"
#include "TestSupport.h"
#include "wire/Termios2.h"
#include "Uartix/SerialPortUnixBase.h"

using namespace tovenar;
using uartix_detail::rate2Constant;
using uartix_detail::uartSet;

namespace
{
uartix_detail::termios2 g_lastRequest{};
int g_requests = 0;
// Non-zero: the next TCGETS2 after a TCSETS2 reports this output speed.
std::uint32_t g_speedReported = 0;
bool g_afterWrite = false;
} // namespace

namespace
{
int standInIoctl(int fd, unsigned long request, void* arg)
{
    if (request == uartix_detail::kTcsets2 && arg != nullptr) {
        g_lastRequest = *static_cast<const uartix_detail::termios2*>(arg);
        ++g_requests;
        g_afterWrite = true;
    }
    const int result = testsupport::realIoctl(fd, request, arg);
    if (request == uartix_detail::kTcgets2 && result == 0 && g_afterWrite && g_speedReported != 0) {
        static_cast<uartix_detail::termios2*>(arg)->c_ospeed = g_speedReported;
        g_afterWrite = false;
    }
    return result;
}
} // namespace

UARTIX_TEST_IOCTL_STAND_IN(standInIoctl)

namespace
{
// Bits that a pty does not keep as asked.
const tcflag_t kPtyForced = CSIZE | PARENB | CREAD;

uartix_detail::termios2 readExtended(int fd)
{
    uartix_detail::termios2 ext{};
    EXPECT_EQ(::ioctl(fd, uartix_detail::kTcgets2, &ext), 0) << std::strerror(errno);
    return ext;
}

::testing::AssertionResult sameAttributes(const termios& a, const termios& b)
{
    if (a.c_iflag != b.c_iflag)
        return ::testing::AssertionFailure() << "c_iflag " << a.c_iflag << " vs " << b.c_iflag;
    if (a.c_oflag != b.c_oflag)
        return ::testing::AssertionFailure() << "c_oflag " << a.c_oflag << " vs " << b.c_oflag;
    if (a.c_cflag != b.c_cflag)
        return ::testing::AssertionFailure() << "c_cflag " << a.c_cflag << " vs " << b.c_cflag;
    if (a.c_lflag != b.c_lflag)
        return ::testing::AssertionFailure() << "c_lflag " << a.c_lflag << " vs " << b.c_lflag;
    if (a.c_line != b.c_line)
        return ::testing::AssertionFailure() << "c_line differs";
    for (size_t i = 0; i < NCCS; ++i) {
        if (a.c_cc[i] != b.c_cc[i])
            return ::testing::AssertionFailure() << "c_cc[" << i << "] " << int(a.c_cc[i])
                                                 << " vs " << int(b.c_cc[i]);
    }
    if (cfgetispeed(&a) != cfgetispeed(&b) || cfgetospeed(&a) != cfgetospeed(&b))
        return ::testing::AssertionFailure() << "speeds differ";
    return ::testing::AssertionSuccess();
}

class LineConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_pty.ok()) << "no pseudo-terminal pair";
        m_slave = m_pty.slave();
    }

    termios attrs() const
    {
        termios tio{};
        EXPECT_EQ(::tcgetattr(m_slave, &tio), 0) << std::strerror(errno);
        return tio;
    }

    void setAttrs(const termios& tio) const
    {
        ASSERT_EQ(::tcsetattr(m_slave, TCSANOW, &tio), 0) << std::strerror(errno);
    }

    int waiting() const
    {
        int count = -1;
        EXPECT_EQ(::ioctl(m_slave, FIONREAD, &count), 0);
        return count;
    }

    // The pty moves bytes from master to slave asynchronously.
    bool waitForBytes(int count) const
    {
        return testsupport::waitFor([&] { return waiting() >= count; });
    }

    // The modes a new pty comes with, so that the calls under test have
    // cooked settings to change.
    testsupport::PtyPair m_pty{testsupport::PtyPair::LineMode::AsOpened};
    int m_slave = -1;
};

// ---------------------------------------------------------------------------

TEST(RateConstant, StandardRatesMapToTheirConstantsAndAllElseToZero)
{
    struct Row
    {
        int rate;
        int constant;
    };
    const Row rows[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
        // Named by the BaudRate enumeration, but not standard terminal speeds.
        {14400, 0},          {56000, 0},          {250000, 0},         {0, 0},
        {-1, 0},             {51, 0},             {4000001, 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(rate2Constant(row.rate), row.constant) << "rate " << row.rate;
}

// The final ordinary write must not put back the speed read at the start.
TEST_F(LineConfigTest, CustomRateIsInEffectTogetherWithTheOtherSettings)
{
    struct Row
    {
        int rate;
        Parity parity;
        DataBits dataBits;
        StopBits stopBits;
        FlowControl flow;
        tcflag_t cflagMask;
        tcflag_t cflagWant;
    };
    const tcflag_t all = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CLOCAL | CREAD;
    const tcflag_t allButOdd = all & ~tcflag_t(PARODD);
    const Row rows[] = {
        {250000, ParityEven, DataBits7, StopTwo, FlowNone, all, CS7 | PARENB | CSTOPB | CLOCAL | CREAD},
        {14400, ParityOdd, DataBits5, StopOne, FlowHardware, all,
         CS5 | PARENB | PARODD | CRTSCTS | CLOCAL | CREAD},
        {56000, ParityNone, DataBits6, StopTwo, FlowNone, allButOdd, CS6 | CSTOPB | CLOCAL | CREAD},
        {3686400, ParitySpace, DataBits8, StopOne, FlowHardware, all | CMSPAR,
         CS8 | PARENB | CMSPAR | CRTSCTS | CLOCAL | CREAD},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        testsupport::StderrCapture capture;
        ASSERT_TRUE(capture.ok()) << "standard error cannot be captured";
        const int result =
            uartSet(m_slave, row.rate, row.parity, row.dataBits, row.stopBits, row.flow);
        const std::string err = capture.text();
        ASSERT_EQ(result, 0) << err;
        EXPECT_EQ(err, "");

        const uartix_detail::termios2 ext = readExtended(m_slave);
        EXPECT_EQ(ext.c_cflag & uartix_detail::kCbaudMask, uartix_detail::kBother);
        EXPECT_EQ(ext.c_ispeed, static_cast<std::uint32_t>(row.rate));
        EXPECT_EQ(ext.c_ospeed, static_cast<std::uint32_t>(row.rate));
        const tcflag_t kept = row.cflagMask & ~kPtyForced;
        EXPECT_EQ(ext.c_cflag & kept, row.cflagWant & kept);
        EXPECT_EQ(ext.c_lflag & ICANON, 0u);
        // What the pty cannot hold is checked on the record that was written.
        EXPECT_EQ(g_lastRequest.c_cflag & row.cflagMask & kPtyForced,
                  row.cflagWant & kPtyForced);
    }
}

TEST_F(LineConfigTest, StandardRateGoesThroughTheSpeedCalls)
{
    const int rates[] = {50, 1800, 9600, 115200, 460800, 4000000};
    // Also after a custom rate, as when a port is reopened at another rate.
    for (bool afterCustom : {false, true}) {
        for (int rate : rates) {
            SCOPED_TRACE(testing::Message() << rate << (afterCustom ? " after custom" : ""));
            if (afterCustom) {
                ASSERT_EQ(uartSet(m_slave, 250000, ParityNone, DataBits8, StopOne, FlowNone), 0);
                ASSERT_EQ(readExtended(m_slave).c_ospeed, 250000u);
            }
            ASSERT_EQ(uartSet(m_slave, rate, ParityNone, DataBits8, StopOne, FlowNone), 0);
            const termios tio = attrs();
            EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(rate2Constant(rate)));
            EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(rate2Constant(rate)));
            const uartix_detail::termios2 ext = readExtended(m_slave);
            EXPECT_EQ(ext.c_ospeed, static_cast<std::uint32_t>(rate));
            EXPECT_EQ(ext.c_ispeed, static_cast<std::uint32_t>(rate));
        }
    }
}

// Each row starts from a device state chosen so that the expected bits differ
// from it where the setting is meant to change them, and match it where the
// setting is meant to leave them alone. Checked on the written record, and on
// the device for the bits that a pty keeps.
TEST_F(LineConfigTest, AcceptedSettingsGiveTheirModes)
{
    struct Row
    {
        const char* name;
        tcflag_t presetIflagOn;
        tcflag_t presetCflagOn;
        tcflag_t presetCflagOff;
        Parity parity;
        DataBits dataBits;
        StopBits stopBits;
        FlowControl flow;
        tcflag_t iflagMask;
        tcflag_t iflagWant;
        tcflag_t cflagMask;
        tcflag_t cflagWant;
    };
    const tcflag_t ix = IXON | IXOFF | IXANY;
    const tcflag_t par = PARENB | PARODD;
    const tcflag_t stick = par | CMSPAR;
    const Row rows[] = {
        // Parity: with parity off PARODD keeps the value it had.
        {"none keeps PARODD set", 0, PARODD, 0, ParityNone, DataBits8, StopOne, FlowNone, 0, 0, par, PARODD},
        {"none keeps PARODD clear", 0, 0, PARODD, ParityNone, DataBits8, StopOne, FlowNone, 0, 0, par, 0},
        // Space is stick parity with the bit at 0; the others clear CMSPAR.
        {"space over odd", 0, PARODD, 0, ParitySpace, DataBits8, StopOne, FlowNone, 0, 0, stick,
         PARENB | CMSPAR},
        {"none over space", 0, CMSPAR, 0, ParityNone, DataBits8, StopOne, FlowNone, 0, 0, stick, 0},
        {"odd", 0, 0, PARODD, ParityOdd, DataBits8, StopOne, FlowNone, 0, 0, par, par},
        {"odd over space", 0, CMSPAR, PARODD, ParityOdd, DataBits8, StopOne, FlowNone, 0, 0, stick, par},
        {"even", 0, PARODD, 0, ParityEven, DataBits8, StopOne, FlowNone, 0, 0, par, PARENB},
        {"even over space", 0, PARODD | CMSPAR, 0, ParityEven, DataBits8, StopOne, FlowNone, 0, 0,
         stick, PARENB},
        // Character size (the device is CS8 before).
        {"5 bits", 0, 0, 0, ParityNone, DataBits5, StopOne, FlowNone, 0, 0, CSIZE, CS5},
        {"6 bits", 0, 0, 0, ParityNone, DataBits6, StopOne, FlowNone, 0, 0, CSIZE, CS6},
        {"7 bits", 0, 0, 0, ParityNone, DataBits7, StopOne, FlowNone, 0, 0, CSIZE, CS7},
        {"8 bits", 0, 0, 0, ParityNone, DataBits8, StopOne, FlowNone, 0, 0, CSIZE, CS8},
        // Stop bits.
        {"one stop", 0, CSTOPB, 0, ParityNone, DataBits8, StopOne, FlowNone, 0, 0, CSTOPB, 0},
        {"two stop", 0, 0, CSTOPB, ParityNone, DataBits8, StopTwo, FlowNone, 0, 0, CSTOPB, CSTOPB},
        // Flow control: each kind sets its own bits and clears the other's.
        {"none over all", ix, CRTSCTS, 0, ParityNone, DataBits8, StopOne, FlowNone, ix, 0, CRTSCTS, 0},
        {"none over nothing", 0, 0, CRTSCTS, ParityNone, DataBits8, StopOne, FlowNone, ix, 0, CRTSCTS, 0},
        {"hardware over software", ix, 0, CRTSCTS, ParityNone, DataBits8, StopOne, FlowHardware, ix, 0,
         CRTSCTS, CRTSCTS},
        {"software over hardware", 0, CRTSCTS, 0, ParityNone, DataBits8, StopOne, FlowSoftware, ix, ix,
         CRTSCTS, 0},
        {"software over nothing", 0, 0, CRTSCTS, ParityNone, DataBits8, StopOne, FlowSoftware, ix, ix,
         CRTSCTS, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        termios preset = attrs();
        preset.c_iflag &= ~ix;
        preset.c_iflag |= row.presetIflagOn;
        preset.c_cflag &= ~row.presetCflagOff;
        preset.c_cflag |= row.presetCflagOn;
        preset.c_lflag |= ICANON | ECHO; // so that every call has something to change
        setAttrs(preset);
        // Make sure the device took the preset, or the row proves nothing.
        ASSERT_TRUE(sameAttributes(attrs(), preset));

        g_requests = 0;
        ASSERT_EQ(uartSet(m_slave, 9600, row.parity, row.dataBits, row.stopBits, row.flow), 0);
        ASSERT_EQ(g_requests, 1);
        EXPECT_EQ(g_lastRequest.c_iflag & row.iflagMask, row.iflagWant);
        EXPECT_EQ(g_lastRequest.c_cflag & row.cflagMask, row.cflagWant);

        const termios tio = attrs();
        const tcflag_t kept = row.cflagMask & ~kPtyForced;
        EXPECT_EQ(tio.c_iflag & row.iflagMask, row.iflagWant);
        EXPECT_EQ(tio.c_cflag & kept, row.cflagWant & kept);
    }
}

// CMSPAR survives on a pty (PARENB does not), so the stick bit can be read
// back from the device, not only from the record.
TEST_F(LineConfigTest, ParitySpaceIsStickParityWithTheBitAtZero)
{
    for (bool oddBefore : {false, true}) {
        SCOPED_TRACE(oddBefore ? "PARODD set before" : "PARODD clear before");
        termios preset = attrs();
        if (oddBefore)
            preset.c_cflag |= PARODD;
        else
            preset.c_cflag &= ~tcflag_t(PARODD);
        setAttrs(preset);

        ASSERT_EQ(uartSet(m_slave, 19200, ParitySpace, DataBits7, StopTwo, FlowNone), 0);
        EXPECT_EQ(g_lastRequest.c_cflag & (PARENB | PARODD | CMSPAR), tcflag_t(PARENB | CMSPAR));
        EXPECT_EQ(attrs().c_cflag & (PARODD | CMSPAR), tcflag_t(CMSPAR));

        // Leaving space parity takes the stick bit away again.
        ASSERT_EQ(uartSet(m_slave, 19200, ParityEven, DataBits7, StopTwo, FlowNone), 0);
        EXPECT_EQ(g_lastRequest.c_cflag & (PARENB | PARODD | CMSPAR), tcflag_t(PARENB));
        EXPECT_EQ(attrs().c_cflag & CMSPAR, 0u);
    }
}

TEST_F(LineConfigTest, RefusedSettingsFailWithTheirMessageAndLeaveTheDeviceAlone)
{
    struct Row
    {
        int parity;
        int dataBits;
        int stopBits;
        int flow;
        const char* message;
    };
    // Unlisted values are ones the enumeration can still hold (StopBits and
    // FlowControl hold 0..3, Parity 0..7, DataBits 0..15); anything wider
    // cannot be made into the enum type without undefined behaviour.
    const Row rows[] = {
        {ParityMark, DataBits8, StopOne, FlowNone, "unknown parity\n"},
        {7, DataBits8, StopOne, FlowNone, "unknown parity\n"},
        {ParityEven, 9, StopOne, FlowNone, "unknown data bits\n"},
        {ParityEven, 4, StopOne, FlowNone, "unknown data bits\n"},
        {ParityOdd, DataBits7, StopOneAndHalf, FlowNone, "POSIX does not support 1.5 stop bits\n"},
        {ParityOdd, DataBits7, 3, FlowNone, "unknown stop\n"},
        {ParityOdd, DataBits7, StopTwo, 3, "unknown flow control\n"},
        // The first refusal ends the call: one message only.
        {ParityMark, 9, 3, 3, "unknown parity\n"},
        {ParityNone, 9, StopOneAndHalf, 3, "unknown data bits\n"},
        {ParityNone, DataBits8, StopOneAndHalf, 3, "POSIX does not support 1.5 stop bits\n"},
    };
    // A cooked line with a timer: a stray write of the raw attributes would show.
    termios preset = attrs();
    preset.c_lflag |= ICANON | ECHO;
    preset.c_oflag |= OPOST;
    preset.c_cc[VTIME] = 3;
    preset.c_cc[VMIN] = 0;
    setAttrs(preset);
    const termios before = attrs();
    const uartix_detail::termios2 extBefore = readExtended(m_slave);

    for (const Row& row : rows) {
      // On the custom path too: nothing, not even the rate, is written.
      for (int rate : {115200, 250000}) {
        SCOPED_TRACE(testing::Message() << row.message << " at " << rate);
        g_requests = 0;
        testsupport::StderrCapture capture;
        const int result = uartSet(m_slave, rate, static_cast<Parity>(row.parity),
                                   static_cast<DataBits>(row.dataBits),
                                   static_cast<StopBits>(row.stopBits),
                                   static_cast<FlowControl>(row.flow));
        const std::string err = capture.text();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err, row.message);
        EXPECT_EQ(g_requests, 0) << "attributes were written";
        EXPECT_TRUE(sameAttributes(attrs(), before));
        EXPECT_EQ(readExtended(m_slave).c_ospeed, extBefore.c_ospeed);
        EXPECT_EQ(errno, 0) << "a refused setting has no system cause";
      }
    }
}

TEST_F(LineConfigTest, RawModeIsSetAndUnnamedFlagsAreKept)
{
    // Everything uartSet may change; the rest must come through as it was.
    // The raw set is what cfmakeraw clears, plus IUCLC and INPCK.
    const tcflag_t iflagRaw =
        IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | INPCK;
    const tcflag_t lflagRaw = ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN;
    const tcflag_t iflagOwned = iflagRaw | IXON | IXOFF | IXANY;
    const tcflag_t oflagOwned = OPOST;
    const tcflag_t lflagOwned = lflagRaw;
    const tcflag_t cflagOwned =
        CSIZE | CSTOPB | CREAD | PARENB | PARODD | CMSPAR | CLOCAL | CRTSCTS | CBAUD | CIBAUD;

    for (int rate : {9600, 250000}) {
        SCOPED_TRACE(rate);
        termios preset = attrs();
        preset.c_iflag |= iflagRaw | IXON | IUTF8 | IMAXBEL | IGNPAR;
        preset.c_oflag |= OPOST | ONLCR | OCRNL;
        preset.c_lflag |= lflagRaw | ECHOK | ECHOCTL;
        preset.c_cflag |= HUPCL;
        preset.c_cflag &= ~tcflag_t(CLOCAL);
        preset.c_cc[VTIME] = 7;
        preset.c_cc[VMIN] = 0;
        preset.c_cc[VINTR] = 0x01;
        preset.c_cc[VEOF] = 0x02;
        preset.c_cc[VSTART] = 0x05;
        preset.c_cc[VSTOP] = 0x06;
        setAttrs(preset);
        const termios before = attrs();
        ASSERT_TRUE(sameAttributes(before, preset));

        ASSERT_EQ(uartSet(m_slave, rate, ParityNone, DataBits8, StopOne, FlowNone), 0);
        const termios after = attrs();

        EXPECT_EQ(after.c_oflag & OPOST, 0u);
        EXPECT_EQ(after.c_lflag & lflagRaw, 0u);
        EXPECT_EQ(after.c_iflag & (iflagRaw | IXON), 0u);
        EXPECT_EQ(after.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
        EXPECT_EQ(after.c_cc[VTIME], 0);
        EXPECT_EQ(after.c_cc[VMIN], 1);

        EXPECT_EQ(after.c_iflag & ~iflagOwned, before.c_iflag & ~iflagOwned);
        EXPECT_EQ(after.c_oflag & ~oflagOwned, before.c_oflag & ~oflagOwned);
        EXPECT_EQ(after.c_lflag & ~lflagOwned, before.c_lflag & ~lflagOwned);
        EXPECT_EQ(after.c_cflag & ~cflagOwned, before.c_cflag & ~cflagOwned);
        EXPECT_EQ(after.c_line, before.c_line);
        for (size_t i = 0; i < NCCS; ++i) {
            if (i == VTIME || i == VMIN)
                continue;
            EXPECT_EQ(after.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
        }
    }
}

TEST_F(LineConfigTest, NonTerminalDescriptorFailsAtTheFirstStep)
{
    char path[] = "/tmp/uartix_lineconfig_XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0) << std::strerror(errno);
    ::unlink(path);
    int pipeEnds[2] = {-1, -1};
    ASSERT_EQ(::pipe(pipeEnds), 0);

    struct Row
    {
        const char* name;
        int fd;
    };
    const Row rows[] = {{"regular file", file}, {"pipe", pipeEnds[0]}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Custom rate too: the extended requests must not be reached.
        for (int rate : {9600, 250000}) {
            testsupport::StderrCapture capture;
            const int result = uartSet(row.fd, rate, ParityNone, DataBits8, StopOne, FlowNone);
            const std::string err = capture.text();
            EXPECT_EQ(result, -1);
            // A line of its own: the caller's message goes on the next.
            EXPECT_EQ(err, "tcgetattr error\n");
        }
    }
    ::close(file);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST_F(LineConfigTest, BytesWaitingBeforeTheCallAreDiscarded)
{
    for (int rate : {9600, 250000}) {
        SCOPED_TRACE(rate);
        termios raw = attrs();
        ::cfmakeraw(&raw);
        setAttrs(raw);

        ASSERT_TRUE(m_pty.send("stale"));
        ASSERT_TRUE(waitForBytes(5)) << "pty never delivered the bytes";

        ASSERT_EQ(uartSet(m_slave, rate, ParityNone, DataBits8, StopOne, FlowNone), 0);
        EXPECT_EQ(waiting(), 0);

        // The line still carries what comes afterwards.
        ASSERT_TRUE(m_pty.send("z"));
        ASSERT_TRUE(waitForBytes(1));
        char got = 0;
        ASSERT_EQ(::read(m_slave, &got, 1), 1);
        EXPECT_EQ(got, 'z');
    }
}

// A driver may round the rate; beyond 2% the open fails and the line is
// put back as it was. Nothing else that reads back differently fails it.
TEST_F(LineConfigTest, OnlyASpeedOtherThanAskedFailsAndTheLineIsPutBack)
{
    struct Row
    {
        int rate;
        std::uint32_t reported;
        bool accepted;
    };
    const Row rows[] = {
        {250000, 250000, true},  {250000, 245500, true},  {250000, 254900, true},
        {250000, 244000, false}, {250000, 256000, false}, {115200, 115200, true},
        {115200, 57600, false},  {9600, 0x7fffffff, false},
    };
    termios preset = attrs();
    preset.c_lflag |= ICANON | ECHO;
    preset.c_cc[VTIME] = 3;
    setAttrs(preset);
    const termios before = attrs();
    const uartix_detail::termios2 extBefore = readExtended(m_slave);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.rate << " read back as " << row.reported);
        g_speedReported = row.reported;
        g_afterWrite = false;
        testsupport::StderrCapture capture;
        const int result = uartSet(m_slave, row.rate, ParityEven, DataBits7, StopTwo, FlowNone);
        const int error = errno;
        const std::string err = capture.text();
        g_speedReported = 0;
        if (row.accepted) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(err, "");
            EXPECT_EQ(attrs().c_lflag & ICANON, 0u);
            setAttrs(before);
            continue;
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err, "termios2 set custom baudrate error\n");
        EXPECT_EQ(error, EINVAL);
        EXPECT_TRUE(sameAttributes(attrs(), before));
        EXPECT_EQ(readExtended(m_slave).c_ospeed, extBefore.c_ospeed);
    }
}

// Open through the backend from a table of states that another program, or
// an earlier open, left on the line: the same request must give the same
// line every time, and bytes must come through unchanged.
TEST(LineReopen, SameRequestGivesTheSameLineWhateverCameBefore)
{
    struct Request
    {
        int rate;
        Parity parity;
        DataBits dataBits;
        StopBits stopBits;
        FlowControl flow;
    };
    auto openAt = [](const std::string& path, const Request& r) {
        UartixUnixBase other(path);
        other.setBaudRate(r.rate);
        other.setParity(r.parity);
        other.setDataBits(r.dataBits);
        other.setStopBits(r.stopBits);
        other.setFlowControl(r.flow);
        const bool opened = other.openPort();
        other.closePort();
        return opened;
    };
    auto setFlags = [](int fd, tcflag_t iflag, tcflag_t oflag, tcflag_t lflag, tcflag_t cflag) {
        termios tio{};
        tcgetattr(fd, &tio);
        tio.c_iflag |= iflag;
        tio.c_oflag |= oflag;
        tio.c_lflag |= lflag;
        tio.c_cflag |= cflag;
        return tcsetattr(fd, TCSANOW, &tio) == 0;
    };
    struct Previous
    {
        const char* name;
        std::function<bool(int slave, const std::string& path)> leave;
    };
    const Previous previous[] = {
        {"new pty", [](int, const std::string&) { return true; }},
        {"byte-changing flags",
         [&](int fd, const std::string&) {
             return setFlags(fd,
                             IGNCR | INLCR | ICRNL | PARMRK | IUCLC | ISTRIP | IGNBRK | BRKINT |
                                 INPCK | IMAXBEL,
                             OPOST | ONLCR | OLCUC, ICANON | ECHO | ECHONL | IEXTEN | ISIG, 0);
         }},
        {"hardware flow", [&](int fd, const std::string&) { return setFlags(fd, 0, 0, 0, CRTSCTS); }},
        {"software flow",
         [&](int fd, const std::string&) { return setFlags(fd, IXON | IXOFF | IXANY, 0, 0, 0); }},
        {"input speed of its own",
         [](int fd, const std::string&) {
             // The C library cannot set a separate input speed: the
             // extended record can.
             uartix_detail::termios2 ext{};
             if (::ioctl(fd, uartix_detail::kTcgets2, &ext) != 0)
                 return false;
             ext.c_cflag &= ~uartix_detail::kCibaudMask;
             ext.c_cflag |= static_cast<std::uint32_t>(B1200) << 16;
             ext.c_ispeed = 1200;
             if (::ioctl(fd, uartix_detail::kTcsets2, &ext) != 0 ||
                 ::ioctl(fd, uartix_detail::kTcgets2, &ext) != 0)
                 return false;
             return ext.c_ispeed == 1200; // or the row proves nothing
         }},
        {"opened at 250000 7E2",
         [&](int, const std::string& path) {
             return openAt(path, {250000, ParityEven, DataBits7, StopTwo, FlowNone});
         }},
        {"opened at 38400 7E2",
         [&](int, const std::string& path) {
             return openAt(path, {38400, ParityEven, DataBits7, StopTwo, FlowNone});
         }},
        {"opened at 115200 7E2 with software flow",
         [&](int, const std::string& path) {
             return openAt(path, {115200, ParityEven, DataBits7, StopTwo, FlowSoftware});
         }},
        {"opened at 9600 8O1 with hardware flow",
         [&](int, const std::string& path) {
             return openAt(path, {9600, ParityOdd, DataBits8, StopOne, FlowHardware});
         }},
    };
    const Request requests[] = {
        {115200, ParityEven, DataBits7, StopTwo, FlowNone},
        {31250, ParityEven, DataBits7, StopTwo, FlowSoftware},
        {250000, ParityEven, DataBits7, StopTwo, FlowHardware},
        {9600, ParityOdd, DataBits8, StopOne, FlowNone},
        {38400, ParityEven, DataBits7, StopTwo, FlowNone},
        {250000, ParitySpace, DataBits8, StopOne, FlowNone},
    };
    const tcflag_t ix = IXON | IXOFF | IXANY;
    const tcflag_t iflagRaw = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | INPCK;
    const tcflag_t lflagRaw = ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN;
    const std::string bytes = "a\rB\n\xff\x11\x13z";

    for (const Previous& prev : previous) {
        for (const Request& req : requests) {
            SCOPED_TRACE(testing::Message() << prev.name << ", then " << req.rate << " parity "
                                            << req.parity << " flow " << req.flow);
            testsupport::PtyPair pty(testsupport::PtyPair::LineMode::AsOpened);
            ASSERT_TRUE(pty.ok());
            termios start{};
            ASSERT_EQ(tcgetattr(pty.slave(), &start), 0);
            ASSERT_TRUE(prev.leave(pty.slave(), pty.slavePath()));
            termios left{};
            ASSERT_EQ(tcgetattr(pty.slave(), &left), 0);

            UartixUnixBase port(pty.slavePath());
            port.setBaudRate(req.rate);
            port.setParity(req.parity);
            port.setDataBits(req.dataBits);
            port.setStopBits(req.stopBits);
            port.setFlowControl(req.flow);
            testsupport::StderrCapture capture;
            const bool opened = port.openPort();
            const std::string err = capture.text();
            ASSERT_TRUE(opened) << err;
            EXPECT_EQ(err, "");

            uartix_detail::termios2 ext{};
            ASSERT_EQ(::ioctl(pty.slave(), uartix_detail::kTcgets2, &ext), 0);
            EXPECT_EQ(ext.c_ospeed, static_cast<std::uint32_t>(req.rate));
            EXPECT_EQ(ext.c_ispeed, static_cast<std::uint32_t>(req.rate));
            EXPECT_EQ(ext.c_cflag & uartix_detail::kCibaudMask, 0u) << "input speed not following";
            EXPECT_EQ((ext.c_cflag & CSTOPB) != 0, req.stopBits == StopTwo);
            EXPECT_EQ((ext.c_cflag & CRTSCTS) != 0, req.flow == FlowHardware);
            EXPECT_EQ(ext.c_iflag & ix, req.flow == FlowSoftware ? ix : 0u);
            EXPECT_EQ((ext.c_cflag & CMSPAR) != 0, req.parity == ParitySpace);
            EXPECT_EQ(ext.c_iflag & iflagRaw, 0u);
            EXPECT_EQ(ext.c_lflag & lflagRaw, 0u);
            EXPECT_EQ(ext.c_oflag & OPOST, 0u);
            // A flag that alters no byte stays as it was left.
            EXPECT_EQ(ext.c_iflag & IMAXBEL, left.c_iflag & IMAXBEL);

            // XON/XOFF are data unless software flow is on; the rest always is.
            const std::string expected =
                req.flow == FlowSoftware ? std::string("a\rB\n\xff" "z") : bytes;
            ASSERT_TRUE(pty.send(bytes));
            std::string got;
            testsupport::waitFor([&] {
                char buffer[64];
                const int n = port.readData(buffer, sizeof buffer);
                if (n > 0)
                    got.append(buffer, static_cast<size_t>(n));
                return got.size() >= expected.size();
            }, 3.0);
            EXPECT_EQ(got, expected);
            port.closePort();
        }
    }
}

} // namespace

namespace
{

// One character time on the line, from the settings alone: every parity but
// none puts a bit on the wire, mark and space included, and 1.5 stop bits
// count as one and a half.
TEST(CharacterTime, CountsStartDataParityAndStopBits)
{
    struct Row
    {
        Parity parity;
        DataBits dataBits;
        StopBits stopBits;
        int rate;
        unsigned long long us; // worked out by hand, rounded up
    };
    const Row rows[] = {
        {ParityNone, DataBits8, StopOne, 9600, 1042},        // 10 bits
        {ParityEven, DataBits8, StopOne, 9600, 1146},        // 11
        {ParityOdd, DataBits8, StopOne, 9600, 1146},         // 11
        {ParityMark, DataBits8, StopOne, 9600, 1146},        // 11
        {ParitySpace, DataBits8, StopOne, 9600, 1146},       // 11
        {ParitySpace, DataBits8, StopTwo, 9600, 1250},       // 12, exactly
        {ParityMark, DataBits6, StopTwo, 9600, 1042},        // 10
        {ParityOdd, DataBits6, StopOne, 9600, 938},          // 9: 937.5
        {ParityNone, DataBits7, StopTwo, 9600, 1042},        // 10
        {ParityEven, DataBits7, StopTwo, 9600, 1146},        // 11
        {ParityNone, DataBits5, StopOne, 9600, 730},         // 7: 729.2
        {ParityNone, DataBits5, StopOneAndHalf, 9600, 782},  // 7.5: 781.25
        {ParitySpace, DataBits5, StopOneAndHalf, 9600, 886}, // 8.5: 885.4
        {ParityMark, DataBits8, StopOne, 115200, 96},        // 11: 95.5
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << "parity " << row.parity << ", " << row.dataBits << " data bits, stop "
                                        << row.stopBits << ", " << row.rate << " baud");
        UartixUnixBase port;
        port.setBaudRate(row.rate);
        port.setParity(row.parity);
        port.setDataBits(row.dataBits);
        port.setStopBits(row.stopBits);
        EXPECT_EQ(port.characterTimeUs(1.0, false), row.us);
    }
}

} // namespace
