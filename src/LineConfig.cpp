#include "LineConfig.h"

#include "Diagnostics.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#  include <sys/ioctl.h>
#  include "Termios2.h"
#endif

namespace uartix_detail
{
namespace
{

// Through the library's diagnostics: standard error unless the
// application asked for them otherwise.
void say(const char* text)
{
    diagnose(text);
}

struct RateConstant
{
    int rate;
    speed_t constant;
};

constexpr RateConstant kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},
#ifdef __linux__
    // Constants that only Linux names; elsewhere these rates are custom.
    {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
#endif
};

// One row per accepted or explicitly refused value of a setting: the
// control-mode bits to clear, then to set, and the input-mode bits to set.
// A row with a refusal text, or a value with no row, fails the call.
struct ModeRule
{
    int value;
    tcflag_t cflagClear;
    tcflag_t cflagSet;
    tcflag_t iflagSet;
    const char* refusal;
};

// ParitySpace cannot be expressed without CMSPAR; it is configured like
// ParityNone, and PARODD is left alone when parity is off.
constexpr ModeRule kParityRules[] = {
    {tovenar::ParityNone, PARENB, 0, 0, nullptr},
    {tovenar::ParityOdd, 0, PARENB | PARODD, 0, nullptr},
    {tovenar::ParityEven, PARODD, PARENB, 0, nullptr},
    {tovenar::ParityMark, 0, 0, 0, "unknown parity\n"},
    {tovenar::ParitySpace, PARENB, 0, 0, nullptr},
};

constexpr ModeRule kDataBitsRules[] = {
    {tovenar::DataBits5, CSIZE, CS5, 0, nullptr},
    {tovenar::DataBits6, CSIZE, CS6, 0, nullptr},
    {tovenar::DataBits7, CSIZE, CS7, 0, nullptr},
    {tovenar::DataBits8, CSIZE, CS8, 0, nullptr},
};

constexpr ModeRule kStopBitsRules[] = {
    {tovenar::StopOne, CSTOPB, 0, 0, nullptr},
    {tovenar::StopOneAndHalf, 0, 0, 0, "POSIX does not support 1.5 stop bits\n"},
    {tovenar::StopTwo, 0, CSTOPB, 0, nullptr},
};

// Software handshake leaves CRTSCTS as read; the other two leave IXOFF and
// IXANY as read (IXON is cleared later by raw mode unless software is on).
constexpr ModeRule kFlowRules[] = {
    {tovenar::FlowNone, CRTSCTS, 0, 0, nullptr},
    {tovenar::FlowHardware, 0, CRTSCTS, 0, nullptr},
    {tovenar::FlowSoftware, 0, 0, IXON | IXOFF | IXANY, nullptr},
};

// Raw mode: no output processing, no canonical input, echo or signal
// characters, no CR-to-NL, no parity check and no stripping of bit 8.
constexpr tcflag_t kRawOflagClear = OPOST;
constexpr tcflag_t kRawLflagClear = ICANON | ECHO | ECHOE | ISIG;
constexpr tcflag_t kRawIflagClear = BRKINT | ICRNL | INPCK | ISTRIP;

template <std::size_t N>
bool applyRule(const ModeRule (&rules)[N], int value, const char* unknown, termios& tio)
{
    for (const ModeRule& rule : rules) {
        if (rule.value != value)
            continue;
        if (rule.refusal != nullptr) {
            say(rule.refusal);
            return false;
        }
        tio.c_cflag &= ~rule.cflagClear;
        tio.c_cflag |= rule.cflagSet;
        tio.c_iflag |= rule.iflagSet;
        return true;
    }
    say(unknown);
    return false;
}

#ifdef __linux__
// Reads the extended record, puts the rate into both speed fields with
// BOTHER in the speed field of the control modes, writes it and reads it
// back. The read-back only confirms that the device still answers; its
// content is not judged, since a driver may round the rate to what its clock
// can make.
bool applyCustomRate(int fd, int baudRate)
{
    termios2 ext{};
    if (::ioctl(fd, kTcgets2, &ext) == -1) {
        say("termios2 ioctl error\n");
        return false;
    }
    ext.c_cflag &= ~kCbaudMask;
    ext.c_cflag |= kBother;
    ext.c_ispeed = static_cast<std::uint32_t>(baudRate);
    ext.c_ospeed = static_cast<std::uint32_t>(baudRate);
    if (::ioctl(fd, kTcsets2, &ext) == -1 || ::ioctl(fd, kTcgets2, &ext) == -1) {
        say("termios2 set custom baudrate error\n");
        return false;
    }
    return true;
}
#else
// Without the extended requests there is no way to set a rate that has no
// speed constant: such a rate makes uartSet fail with -1.
bool applyCustomRate(int /*fd*/, int /*baudRate*/)
{
    say("termios2 ioctl error\n");
    return false;
}
#endif

} // namespace

int rate2Constant(int baudrate)
{
    for (const RateConstant& entry : kStandardRates) {
        if (entry.rate == baudrate)
            return static_cast<int>(entry.constant);
    }
    return 0;
}

int uartSet(int fd, int baudRate, tovenar::Parity parity, tovenar::DataBits dataBits,
            tovenar::StopBits stopbits, tovenar::FlowControl flowControl)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) < 0) {
        // No line end: the caller's own message continues the line.
        say("tcgetattr error");
        return -1;
    }

    const int constant = rate2Constant(baudRate);
    const bool customRate = (constant == 0);
    if (!customRate) {
        ::cfsetispeed(&tio, static_cast<speed_t>(constant));
        ::cfsetospeed(&tio, static_cast<speed_t>(constant));
    } else if (!applyCustomRate(fd, baudRate)) {
        return -1;
    }
    // On the custom path the ordinary record keeps the speed field read above.

    if (!applyRule(kParityRules, parity, "unknown parity\n", tio))
        return -1;
    if (!applyRule(kDataBitsRules, dataBits, "unknown data bits\n", tio))
        return -1;
    if (!applyRule(kStopBitsRules, stopbits, "unknown stop\n", tio))
        return -1;

    tio.c_cflag |= CLOCAL; // ignore the modem control lines
    tio.c_cflag |= CREAD;  // enable the receiver

    if (!applyRule(kFlowRules, flowControl, "unknown flow control\n", tio))
        return -1;

    tio.c_oflag &= ~kRawOflagClear;
    tio.c_lflag &= ~kRawLflagClear;
    tio.c_iflag &= ~kRawIflagClear;
    if (flowControl != tovenar::FlowSoftware)
        tio.c_iflag &= ~static_cast<tcflag_t>(IXON);

    // A read waits for one byte and has no inter-byte timer.
    tio.c_cc[VTIME] = 0;
    tio.c_cc[VMIN] = 1;

    ::tcflush(fd, TCIFLUSH);

    if (::tcsetattr(fd, TCSANOW, &tio) < 0) {
        diagnoseErrno("tcsetattr failed");
        return -1;
    }

    // The write above carried the speed field read at the start, which puts
    // the old rate back; the custom rate has to be the last word.
    if (customRate && !applyCustomRate(fd, baudRate))
        return -1;
    return 0;
}

} // namespace uartix_detail
