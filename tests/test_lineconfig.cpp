// Line configuration on pseudo-terminal pairs: the slave side stands in for
// the serial device, the master side feeds it bytes.
//
// A pty keeps most attributes, but its driver forces CS8 and CREAD and clears
// PARENB whatever is asked. So that character size and parity can be checked
// at all, this executable interposes tcsetattr: the spy below records the
// record handed to the system and then forwards it to the C library.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "LineConfig.h"
#include "TestSupport.h"
#include "Termios2.h"

using namespace tovenar;
using uartix_detail::rate2Constant;
using uartix_detail::uartSet;

namespace
{
termios g_lastRequest{};
int g_requests = 0;
} // namespace

extern "C" int tcsetattr(int fd, int actions, const termios* tio) noexcept
{
    using Real = int (*)(int, int, const termios*);
    static const Real real = [] {
        void* sym = ::dlsym(RTLD_NEXT, "tcsetattr");
        Real fn = nullptr;
        std::memcpy(&fn, &sym, sizeof fn);
        return fn;
    }();
    if (tio != nullptr)
        g_lastRequest = *tio;
    ++g_requests;
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, actions, tio);
}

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
        {3686400, ParitySpace, DataBits8, StopOne, FlowHardware, allButOdd,
         CS8 | CRTSCTS | CLOCAL | CREAD},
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
    const Row rows[] = {
        // Parity: with parity off PARODD keeps the value it had.
        {"none keeps PARODD set", 0, PARODD, 0, ParityNone, DataBits8, StopOne, FlowNone, 0, 0, par, PARODD},
        {"none keeps PARODD clear", 0, 0, PARODD, ParityNone, DataBits8, StopOne, FlowNone, 0, 0, par, 0},
        {"space keeps PARODD set", 0, PARODD, 0, ParitySpace, DataBits8, StopOne, FlowNone, 0, 0, par, PARODD},
        {"odd", 0, 0, PARODD, ParityOdd, DataBits8, StopOne, FlowNone, 0, 0, par, par},
        {"even", 0, PARODD, 0, ParityEven, DataBits8, StopOne, FlowNone, 0, 0, par, PARENB},
        // Character size (the device is CS8 before).
        {"5 bits", 0, 0, 0, ParityNone, DataBits5, StopOne, FlowNone, 0, 0, CSIZE, CS5},
        {"6 bits", 0, 0, 0, ParityNone, DataBits6, StopOne, FlowNone, 0, 0, CSIZE, CS6},
        {"7 bits", 0, 0, 0, ParityNone, DataBits7, StopOne, FlowNone, 0, 0, CSIZE, CS7},
        {"8 bits", 0, 0, 0, ParityNone, DataBits8, StopOne, FlowNone, 0, 0, CSIZE, CS8},
        // Stop bits.
        {"one stop", 0, CSTOPB, 0, ParityNone, DataBits8, StopOne, FlowNone, 0, 0, CSTOPB, 0},
        {"two stop", 0, 0, CSTOPB, ParityNone, DataBits8, StopTwo, FlowNone, 0, 0, CSTOPB, CSTOPB},
        // Flow control: IXOFF/IXANY survive unless software handshake is on,
        // CRTSCTS survives when it is.
        {"none over all", ix, CRTSCTS, 0, ParityNone, DataBits8, StopOne, FlowNone, ix,
         IXOFF | IXANY, CRTSCTS, 0},
        {"none over nothing", 0, 0, CRTSCTS, ParityNone, DataBits8, StopOne, FlowNone, ix, 0, CRTSCTS, 0},
        {"hardware", IXON | IXOFF, 0, CRTSCTS, ParityNone, DataBits8, StopOne, FlowHardware, ix,
         IXOFF, CRTSCTS, CRTSCTS},
        {"software keeps CRTSCTS set", 0, CRTSCTS, 0, ParityNone, DataBits8, StopOne, FlowSoftware, ix,
         ix, CRTSCTS, CRTSCTS},
        {"software keeps CRTSCTS clear", 0, 0, CRTSCTS, ParityNone, DataBits8, StopOne, FlowSoftware,
         ix, ix, CRTSCTS, 0},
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

TEST_F(LineConfigTest, ParitySpaceConfiguresLikeParityNone)
{
    for (bool oddBefore : {false, true}) {
        SCOPED_TRACE(oddBefore ? "PARODD set before" : "PARODD clear before");
        termios preset = attrs();
        preset.c_lflag |= ICANON | ECHO;
        if (oddBefore)
            preset.c_cflag |= PARODD;
        else
            preset.c_cflag &= ~tcflag_t(PARODD);
        setAttrs(preset);

        ASSERT_EQ(uartSet(m_slave, 19200, ParityNone, DataBits7, StopTwo, FlowNone), 0);
        const termios noneRequest = g_lastRequest;
        const termios none = attrs();
        setAttrs(preset);
        ASSERT_EQ(uartSet(m_slave, 19200, ParitySpace, DataBits7, StopTwo, FlowNone), 0);
        const termios spaceRequest = g_lastRequest;
        const termios space = attrs();

        EXPECT_TRUE(sameAttributes(noneRequest, spaceRequest));
        EXPECT_TRUE(sameAttributes(none, space));
        EXPECT_EQ(spaceRequest.c_cflag & PARENB, 0u);
        EXPECT_EQ((spaceRequest.c_cflag & PARODD) != 0, oddBefore);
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
        SCOPED_TRACE(row.message);
        g_requests = 0;
        testsupport::StderrCapture capture;
        const int result = uartSet(m_slave, 115200, static_cast<Parity>(row.parity),
                                   static_cast<DataBits>(row.dataBits),
                                   static_cast<StopBits>(row.stopBits),
                                   static_cast<FlowControl>(row.flow));
        const std::string err = capture.text();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err, row.message);
        EXPECT_EQ(g_requests, 0) << "attributes were written";
        EXPECT_TRUE(sameAttributes(attrs(), before));
        EXPECT_EQ(readExtended(m_slave).c_ospeed, extBefore.c_ospeed);
    }
}

// The custom rate is written before the other settings are looked at, so a
// refusal leaves it on the device; the ordinary attributes stay untouched.
TEST_F(LineConfigTest, RefusalOnTheCustomPathComesAfterTheRateWasWritten)
{
    const termios before = attrs();
    testsupport::StderrCapture capture;
    const int result = uartSet(m_slave, 250000, ParityMark, DataBits8, StopOne, FlowNone);
    const std::string err = capture.text();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, "unknown parity\n");

    const uartix_detail::termios2 ext = readExtended(m_slave);
    EXPECT_EQ(ext.c_cflag & uartix_detail::kCbaudMask, uartix_detail::kBother);
    EXPECT_EQ(ext.c_ospeed, 250000u);
    const termios after = attrs();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST_F(LineConfigTest, RawModeIsSetAndUnnamedFlagsAreKept)
{
    // Everything uartSet may change; the rest must come through as it was.
    const tcflag_t iflagOwned = BRKINT | ICRNL | INPCK | ISTRIP | IXON | IXOFF | IXANY;
    const tcflag_t oflagOwned = OPOST;
    const tcflag_t lflagOwned = ICANON | ECHO | ECHOE | ISIG;
    const tcflag_t cflagOwned =
        CSIZE | CSTOPB | CREAD | PARENB | PARODD | CLOCAL | CRTSCTS | CBAUD | CIBAUD;

    for (int rate : {9600, 250000}) {
        SCOPED_TRACE(rate);
        termios preset = attrs();
        preset.c_iflag |= BRKINT | ICRNL | INPCK | ISTRIP | IXON | IUTF8 | IMAXBEL | INLCR | IGNPAR;
        preset.c_oflag |= OPOST | ONLCR | OCRNL;
        preset.c_lflag |= ICANON | ECHO | ECHOE | ISIG | ECHOK | ECHONL | IEXTEN | ECHOCTL;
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
        EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
        EXPECT_EQ(after.c_iflag & (BRKINT | ICRNL | INPCK | ISTRIP | IXON), 0u);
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
            // No line end: the caller's message continues the line.
            EXPECT_EQ(err, "tcgetattr error");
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

} // namespace
