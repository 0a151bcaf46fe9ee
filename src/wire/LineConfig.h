/**
 * @file LineConfig.h
 * @brief Turns a port's line settings into the terminal attributes of an
 *        open device, and the device requests of line control (modem lines,
 *        break, queues, exclusive access, RS-485, low latency). The POSIX
 *        backend forwards here.
 *
 * Every routine uses its arguments alone and keeps no state, so they can be
 * exercised on a pseudo-terminal without a port object. They run on the
 * caller's thread; the terminal transport calls them on the descriptor it owns,
 * during the open (uartSet) and between a session's enter() and leave().
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_LINECONFIG_H
#define UARTIX_LINECONFIG_H

#include <string>

#include "Uartix/SerialPort_global.h"

#ifdef __linux__
#  include "Termios2.h"
#else
#  include <termios.h>
#endif

namespace uartix_detail
{

/// The attributes a device had before uartSet changed them.
struct SavedLine
{
    bool valid = false;
#ifdef __linux__
    termios2 record{};
#else
    termios record{};
#endif
};

/// What uartSet() does with the input waiting on the line.
enum class WaitingInput
{
    Discard, ///< an open: what came before belongs to no one
    Keep     ///< a re-set of an open line: the bytes are the application's
};

/**
 * Configures @p fd as a raw line with the given settings and, with
 * WaitingInput::Discard, discards the input that was waiting.
 *
 * Raw means that no byte is altered or dropped: the flags that cfmakeraw
 * clears (IXON aside, which follows the flow setting) and IUCLC are
 * cleared; flags that alter no byte keep the value read from the device.
 * Each flow setting sets its own bits and clears the other kind's.
 *
 * On Linux the whole record, speeds included, is written with one extended
 * request and read back; only a speed other than the one asked for (beyond
 * 2%, what a driver's clock may round to) fails the call, and then the
 * earlier record is put back. What a device cannot hold (a pseudo-terminal
 * keeps neither parity nor another character size) does not fail it.
 * Elsewhere the standard rates go through the POSIX calls and any other
 * rate fails.
 *
 * @param previous when not null and the call succeeds, receives the
 *        attributes from before, for restoreLine().
 * @return 0 when the attributes are in effect, -1 on any failure, after one
 *         diagnostic on standard error. Nothing is written when a setting is
 *         refused. errno is the failing request's, or 0 for a refused
 *         setting.
 */
int uartSet(int fd, int baudRate, tovenar::Parity parity, tovenar::DataBits dataBits,
            tovenar::StopBits stopbits, tovenar::FlowControl flowControl,
            SavedLine* previous = nullptr, WaitingInput waiting = WaitingInput::Discard);

/// The words of the diagnostic with which uartSet() refuses one of these
/// settings (its line end left off); empty when it accepts all four.
std::string lineRefusal(tovenar::Parity parity, tovenar::DataBits dataBits, tovenar::StopBits stopbits,
                        tovenar::FlowControl flowControl);

/// Writes back what uartSet() saved; nothing when @p saved is not valid.
void restoreLine(int fd, const SavedLine& saved);

/**
 * @return the system's speed constant for one of the 30 standard rates
 *         (50 to 4000000 bits per second), 0 for every other value.
 */
int rate2Constant(int baudrate);

// Line control. Each returns 0 (or the value asked for) on success and -1
// with errno set on failure; ENOTTY, EINVAL or EOPNOTSUPP mean that the
// device lacks the feature (isUnsupported()).

/// ModemLine bits of the lines that are set.
int modemLines(int fd);
/// Sets or clears one output line (ModemLineDtr or ModemLineRts).
int setModemLine(int fd, tovenar::ModemLine line, bool on);
/// Puts the line into break or takes it out.
int setBreak(int fd, bool on);
/// Bytes written and not yet sent.
int outputQueue(int fd);
/// False while the UART still shifts bits out; true when it is done or the
/// driver cannot say.
bool transmitterEmpty(int fd);
/// Empties the device's queues of @p direction (the read buffer is the caller's).
int flushQueues(int fd, tovenar::BufferDirection direction);
/// Takes the advisory lock (EWOULDBLOCK when another holder has it) and
/// sets TIOCEXCL.
int lockExclusive(int fd);
/// Clears TIOCEXCL (which on a pseudo-terminal outlives the descriptor)
/// and drops the lock.
void unlockExclusive(int fd);
/// Writes the kernel's RS-485 record.
int setRs485(int fd, const tovenar::Rs485Settings& settings);
/// Sets or clears the driver's low-latency flag.
int setLowLatency(int fd, bool on);
/// The driver's counters of received breaks and line errors (TIOCGICOUNT).
/// They run from the moment the driver's port came up, not from an open.
int lineErrorCounts(int fd, tovenar::LineErrorCounts& counts);
/// What was counted between @p before and @p now; each counter is the
/// kernel's 32-bit int, so a wrap in between still gives the difference.
tovenar::LineErrorCounts countsSince(const tovenar::LineErrorCounts& before,
                                     const tovenar::LineErrorCounts& now);
/// The output rate the driver reports it runs at, in bits per second.
int runningRate(int fd);
/// Sets or clears HUPCL, nothing else of the line.
int setHangUpOnClose(int fd, bool on);
/// True for the errors that mean "this device has no such feature".
bool isUnsupported(int error);

} // namespace uartix_detail

#endif // UARTIX_LINECONFIG_H
