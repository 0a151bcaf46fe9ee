#include "wire/LineConfig.h"

#include "support/Diagnostics.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#  include <linux/serial.h>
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
// control-mode bits to clear, then to set, and the input-mode bits to clear,
// then to set. A row with a refusal text, or a value with no row, fails the
// call.
struct ModeRule
{
    int value;
    tcflag_t cflagClear;
    tcflag_t cflagSet;
    tcflag_t iflagClear;
    tcflag_t iflagSet;
    const char* refusal;
};

#ifdef CMSPAR
// Stick parity: with PARENB the parity bit is PARODD's value, so space
// parity is CMSPAR without PARODD. The other settings clear it.
constexpr tcflag_t kStick = CMSPAR;
#else
constexpr tcflag_t kStick = 0;
#endif

// With parity off PARODD is left alone: it means nothing then.
constexpr ModeRule kParityRules[] = {
    {tovenar::ParityNone, PARENB | kStick, 0, 0, 0, nullptr},
    {tovenar::ParityOdd, kStick, PARENB | PARODD, 0, 0, nullptr},
    {tovenar::ParityEven, PARODD | kStick, PARENB, 0, 0, nullptr},
    {tovenar::ParityMark, 0, 0, 0, 0, "unknown parity\n"},
#ifdef CMSPAR
    {tovenar::ParitySpace, PARODD, PARENB | CMSPAR, 0, 0, nullptr},
#else
    // Without stick parity it cannot be expressed: configured like none.
    {tovenar::ParitySpace, PARENB, 0, 0, 0, nullptr},
#endif
};

constexpr ModeRule kDataBitsRules[] = {
    {tovenar::DataBits5, CSIZE, CS5, 0, 0, nullptr},
    {tovenar::DataBits6, CSIZE, CS6, 0, 0, nullptr},
    {tovenar::DataBits7, CSIZE, CS7, 0, 0, nullptr},
    {tovenar::DataBits8, CSIZE, CS8, 0, 0, nullptr},
};

constexpr ModeRule kStopBitsRules[] = {
    {tovenar::StopOne, CSTOPB, 0, 0, 0, nullptr},
    {tovenar::StopOneAndHalf, 0, 0, 0, 0, "POSIX does not support 1.5 stop bits\n"},
    {tovenar::StopTwo, 0, CSTOPB, 0, 0, nullptr},
};

// Each kind sets its own bits and clears the other's, so that nothing of an
// earlier open's handshake survives.
constexpr tcflag_t kSoftwareFlow = IXON | IXOFF | IXANY;
constexpr ModeRule kFlowRules[] = {
    {tovenar::FlowNone, CRTSCTS, 0, kSoftwareFlow, 0, nullptr},
    {tovenar::FlowHardware, 0, CRTSCTS, kSoftwareFlow, 0, nullptr},
    {tovenar::FlowSoftware, CRTSCTS, 0, 0, kSoftwareFlow, nullptr},
};

// Raw mode: every flag that alters or drops a byte is off, whatever an
// earlier program left (IXON is the flow rules' business). Flags that
// change no byte (IMAXBEL, IUTF8, ...) keep their value.
#ifdef IUCLC
constexpr tcflag_t kLowercase = IUCLC;
#else
constexpr tcflag_t kLowercase = 0;
#endif
constexpr tcflag_t kRawOflagClear = OPOST;
constexpr tcflag_t kRawLflagClear = ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN;
constexpr tcflag_t kRawIflagClear =
    IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | INPCK | kLowercase;

// The same errno for the caller after a diagnostic was printed.
int failWith(int error)
{
    errno = error;
    return -1;
}

template <std::size_t N>
const ModeRule* findRule(const ModeRule (&rules)[N], int value)
{
    for (const ModeRule& rule : rules) {
        if (rule.value == value)
            return &rule;
    }
    return nullptr;
}

// The refusal of @p value: its row's text, @p unknown without a row,
// nullptr when the value is accepted.
template <std::size_t N>
const char* refusalOf(const ModeRule (&rules)[N], int value, const char* unknown)
{
    const ModeRule* rule = findRule(rules, value);
    return rule == nullptr ? unknown : rule->refusal;
}

// The first refusal of the four settings, in the order they are applied.
const char* modeRefusal(tovenar::Parity parity, tovenar::DataBits dataBits, tovenar::StopBits stopbits,
                        tovenar::FlowControl flowControl)
{
    const char* refusal = refusalOf(kParityRules, parity, "unknown parity\n");
    if (refusal == nullptr)
        refusal = refusalOf(kDataBitsRules, dataBits, "unknown data bits\n");
    if (refusal == nullptr)
        refusal = refusalOf(kStopBitsRules, stopbits, "unknown stop\n");
    if (refusal == nullptr)
        refusal = refusalOf(kFlowRules, flowControl, "unknown flow control\n");
    return refusal;
}

// Applies an accepted value's row.
template <class Record, std::size_t N>
void applyRule(const ModeRule (&rules)[N], int value, Record& tio)
{
    const ModeRule* rule = findRule(rules, value);
    tio.c_cflag &= ~rule->cflagClear;
    tio.c_cflag |= rule->cflagSet;
    tio.c_iflag &= ~rule->iflagClear;
    tio.c_iflag |= rule->iflagSet;
}

/// Everything but the speed, on either kind of record. False after the
/// refusal's diagnostic.
template <class Record>
bool configureModes(Record& tio, tovenar::Parity parity, tovenar::DataBits dataBits,
                    tovenar::StopBits stopbits, tovenar::FlowControl flowControl)
{
    if (const char* refusal = modeRefusal(parity, dataBits, stopbits, flowControl)) {
        say(refusal);
        return false;
    }
    applyRule(kParityRules, parity, tio);
    applyRule(kDataBitsRules, dataBits, tio);
    applyRule(kStopBitsRules, stopbits, tio);
    applyRule(kFlowRules, flowControl, tio);

    tio.c_cflag |= CLOCAL; // ignore the modem control lines
    tio.c_cflag |= CREAD;  // enable the receiver

    tio.c_oflag &= ~kRawOflagClear;
    tio.c_lflag &= ~kRawLflagClear;
    tio.c_iflag &= ~kRawIflagClear;

    // A read waits for one byte and has no inter-byte timer.
    tio.c_cc[VTIME] = 0;
    tio.c_cc[VMIN] = 1;
    return true;
}

} // namespace

int rate2Constant(int baudrate)
{
    for (const RateConstant& entry : kStandardRates) {
        if (entry.rate == baudrate)
            return static_cast<int>(entry.constant);
    }
    return 0;
}

namespace
{

#ifdef __linux__
// The C library's tcsetattr reads the record back and reports EINVAL when
// none of what it asked for took effect, which a pseudo-terminal (no parity,
// 8 bits only) brings about on a reopen; and a custom rate would need a
// second write. So the whole record goes out in one extended request and
// the result is judged here, on the speed alone.
using LineRecord = termios2;

bool readLine(int fd, LineRecord& record)
{
    return ::ioctl(fd, kTcgets2, &record) == 0;
}

bool writeLine(int fd, const LineRecord& record)
{
    return ::ioctl(fd, kTcsets2, &record) == 0;
}

// A standard rate keeps its constant, any other is BOTHER with the number;
// the input-speed field is cleared so that the input rate follows the
// output rate.
bool setSpeed(LineRecord& ext, int baudRate)
{
    const int constant = rate2Constant(baudRate);
    ext.c_cflag &= ~(kCbaudMask | kCibaudMask);
    ext.c_cflag |= constant != 0 ? static_cast<std::uint32_t>(constant) : kBother;
    ext.c_ispeed = static_cast<std::uint32_t>(baudRate);
    ext.c_ospeed = static_cast<std::uint32_t>(baudRate);
    return true;
}

// 0 when the device runs at the rate asked, else the errno to report. A
// driver may round the rate to what its clock makes: within 2% (the
// kernel's own margin for naming a standard rate) it is the rate asked.
int speedError(int fd, int baudRate)
{
    termios2 now{};
    if (::ioctl(fd, kTcgets2, &now) != 0)
        return errno;
    const long long asked = baudRate;
    const long long got = now.c_ospeed;
    const long long off = got > asked ? got - asked : asked - got;
    return off * 50 > asked ? EINVAL : 0;
}
#else
using LineRecord = termios;

bool readLine(int fd, LineRecord& record)
{
    return ::tcgetattr(fd, &record) == 0;
}

bool writeLine(int fd, const LineRecord& record)
{
    return ::tcsetattr(fd, TCSANOW, &record) == 0;
}

// Without the extended requests a rate with no speed constant cannot be set.
bool setSpeed(LineRecord& tio, int baudRate)
{
    const int constant = rate2Constant(baudRate);
    if (constant == 0) {
        say("termios2 ioctl error\n");
        return false;
    }
    ::cfsetispeed(&tio, static_cast<speed_t>(constant));
    ::cfsetospeed(&tio, static_cast<speed_t>(constant));
    return true;
}

int speedError(int /*fd*/, int /*baudRate*/)
{
    return 0; // tcsetattr has judged the write already
}
#endif

} // namespace

std::string lineRefusal(tovenar::Parity parity, tovenar::DataBits dataBits, tovenar::StopBits stopbits,
                        tovenar::FlowControl flowControl)
{
    const char* refusal = modeRefusal(parity, dataBits, stopbits, flowControl);
    if (refusal == nullptr)
        return std::string();
    std::string words = refusal;
    if (!words.empty() && words.back() == '\n')
        words.pop_back();
    return words;
}

int uartSet(int fd, int baudRate, tovenar::Parity parity, tovenar::DataBits dataBits,
            tovenar::StopBits stopbits, tovenar::FlowControl flowControl, SavedLine* previous,
            WaitingInput waiting)
{
    LineRecord before{};
    if (!readLine(fd, before)) {
        const int error = errno;
        say("tcgetattr error");
        return failWith(error);
    }

    LineRecord line = before;
    if (!configureModes(line, parity, dataBits, stopbits, flowControl))
        return failWith(0);
    if (!setSpeed(line, baudRate))
        return failWith(EINVAL);

    if (waiting == WaitingInput::Discard)
        ::tcflush(fd, TCIFLUSH);

    if (!writeLine(fd, line)) {
        const int error = errno;
        diagnoseErrno("tcsetattr failed");
        writeLine(fd, before);
        return failWith(error);
    }
    const int error = speedError(fd, baudRate);
    if (error != 0) {
        say("termios2 set custom baudrate error\n");
        writeLine(fd, before);
        return failWith(error);
    }
    if (previous != nullptr) {
        previous->record = before;
        previous->valid = true;
    }
    return 0;
}

void restoreLine(int fd, const SavedLine& saved)
{
    if (saved.valid)
        writeLine(fd, saved.record);
}

// ---------------------------------------------------------------------------
// Line control

namespace
{

struct LineBit
{
    int line;
    int tiocm;
};

constexpr LineBit kModemBits[] = {
    {tovenar::ModemLineDtr, TIOCM_DTR}, {tovenar::ModemLineRts, TIOCM_RTS},
    {tovenar::ModemLineCts, TIOCM_CTS}, {tovenar::ModemLineDsr, TIOCM_DSR},
    {tovenar::ModemLineDcd, TIOCM_CAR}, {tovenar::ModemLineRi, TIOCM_RNG},
};

} // namespace

int modemLines(int fd)
{
    int bits = 0;
    if (::ioctl(fd, TIOCMGET, &bits) == -1)
        return -1;
    int lines = 0;
    for (const LineBit& entry : kModemBits)
        if ((bits & entry.tiocm) != 0)
            lines |= entry.line;
    return lines;
}

int setModemLine(int fd, tovenar::ModemLine line, bool on)
{
    int bit = 0;
    for (const LineBit& entry : kModemBits)
        if (entry.line == line)
            bit = entry.tiocm;
    if (bit != TIOCM_DTR && bit != TIOCM_RTS)
        return failWith(EINVAL); // only the two outputs can be driven
    return ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) == -1 ? -1 : 0;
}

int setBreak(int fd, bool on)
{
    return ::ioctl(fd, on ? TIOCSBRK : TIOCCBRK) == -1 ? -1 : 0;
}

int outputQueue(int fd)
{
    int count = 0;
    if (::ioctl(fd, TIOCOUTQ, &count) == -1)
        return -1;
    return count;
}

bool transmitterEmpty(int fd)
{
#ifdef TIOCSERGETLSR
    int status = 0;
    if (::ioctl(fd, TIOCSERGETLSR, &status) == 0)
        return (status & TIOCSER_TEMT) != 0;
#endif
    (void)fd;
    return true;
}

int flushQueues(int fd, tovenar::BufferDirection direction)
{
    int queues;
    switch (direction) {
    case tovenar::InputBuffer:
        queues = TCIFLUSH;
        break;
    case tovenar::OutputBuffer:
        queues = TCOFLUSH;
        break;
    case tovenar::AllBuffers:
        queues = TCIOFLUSH;
        break;
    default:
        return failWith(EINVAL);
    }
    return ::tcflush(fd, queues);
}

int lockExclusive(int fd)
{
    // The advisory lock is what stops a second opener running as root,
    // whom TIOCEXCL lets through.
    if (::flock(fd, LOCK_EX | LOCK_NB) == -1)
        return -1;
    ::ioctl(fd, TIOCEXCL);
    return 0;
}

void unlockExclusive(int fd)
{
    ::ioctl(fd, TIOCNXCL);
    ::flock(fd, LOCK_UN);
}

#ifdef __linux__
int setRs485(int fd, const tovenar::Rs485Settings& settings)
{
    serial_rs485 record{};
    if (settings.enabled) {
        record.flags = SER_RS485_ENABLED;
        if (settings.rtsOnSend)
            record.flags |= SER_RS485_RTS_ON_SEND;
        if (settings.rtsAfterSend)
            record.flags |= SER_RS485_RTS_AFTER_SEND;
        if (settings.receiveDuringSend)
            record.flags |= SER_RS485_RX_DURING_TX;
        record.delay_rts_before_send = settings.delayBeforeSendMs;
        record.delay_rts_after_send = settings.delayAfterSendMs;
    }
    return ::ioctl(fd, TIOCSRS485, &record) == -1 ? -1 : 0;
}

int setLowLatency(int fd, bool on)
{
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) == -1)
        return -1;
    if (on)
        serial.flags |= ASYNC_LOW_LATENCY;
    else
        serial.flags &= ~ASYNC_LOW_LATENCY;
    return ::ioctl(fd, TIOCSSERIAL, &serial) == -1 ? -1 : 0;
}
#else
int setRs485(int /*fd*/, const tovenar::Rs485Settings& /*settings*/)
{
    return failWith(EOPNOTSUPP);
}

int setLowLatency(int /*fd*/, bool /*on*/)
{
    return failWith(EOPNOTSUPP);
}
#endif

#ifdef TIOCGICOUNT
int lineErrorCounts(int fd, tovenar::LineErrorCounts& counts)
{
    serial_icounter_struct raw{};
    if (::ioctl(fd, TIOCGICOUNT, &raw) == -1)
        return -1;
    // The kernel keeps them as int; as unsigned they wrap where it does.
    counts.breaks = static_cast<unsigned int>(raw.brk);
    counts.framingErrors = static_cast<unsigned int>(raw.frame);
    counts.parityErrors = static_cast<unsigned int>(raw.parity);
    counts.overruns = static_cast<unsigned int>(raw.overrun);
    counts.bufferOverruns = static_cast<unsigned int>(raw.buf_overrun);
    return 0;
}
#else
int lineErrorCounts(int /*fd*/, tovenar::LineErrorCounts& /*counts*/)
{
    return failWith(EOPNOTSUPP);
}
#endif

tovenar::LineErrorCounts countsSince(const tovenar::LineErrorCounts& before,
                                     const tovenar::LineErrorCounts& now)
{
    auto since = [](unsigned long from, unsigned long to) {
        return static_cast<unsigned long>(static_cast<unsigned int>(to - from));
    };
    tovenar::LineErrorCounts counts;
    counts.breaks = since(before.breaks, now.breaks);
    counts.framingErrors = since(before.framingErrors, now.framingErrors);
    counts.parityErrors = since(before.parityErrors, now.parityErrors);
    counts.overruns = since(before.overruns, now.overruns);
    counts.bufferOverruns = since(before.bufferOverruns, now.bufferOverruns);
    return counts;
}

int runningRate(int fd)
{
#ifdef __linux__
    termios2 now{};
    if (::ioctl(fd, kTcgets2, &now) != 0)
        return -1;
    return static_cast<int>(now.c_ospeed);
#else
    // Only speed constants here, not rates.
    (void)fd;
    return failWith(EOPNOTSUPP);
#endif
}

bool isUnsupported(int error)
{
    return error == ENOTTY || error == EINVAL || error == EOPNOTSUPP;
}

int setHangUpOnClose(int fd, bool on)
{
#ifdef __linux__
    // The extended record, so that a rate without a speed constant is
    // written back as it is.
    termios2 tio;
    if (::ioctl(fd, kTcgets2, &tio) != 0)
        return -1;
    const std::uint32_t flags = on ? (tio.c_cflag | HUPCL) : (tio.c_cflag & ~static_cast<std::uint32_t>(HUPCL));
    if (flags == tio.c_cflag)
        return 0;
    tio.c_cflag = flags;
    return ::ioctl(fd, kTcsets2, &tio) == 0 ? 0 : -1;
#else
    termios tio;
    if (::tcgetattr(fd, &tio) != 0)
        return -1;
    if (on)
        tio.c_cflag |= HUPCL;
    else
        tio.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    return ::tcsetattr(fd, TCSANOW, &tio) == 0 ? 0 : -1;
#endif
}

} // namespace uartix_detail
