/**
 * @file LineConfig.h
 * @brief Turns a port's line settings into the terminal attributes of an
 *        open device. The POSIX backend's private members forward here.
 *
 * Both routines use their arguments alone and keep no state, so they can be
 * exercised on a pseudo-terminal without a port object. They run on the
 * caller's thread; the backend holds the port lock around uartSet.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_LINECONFIG_H
#define UARTIX_LINECONFIG_H

#include "Uartix/SerialPort_global.h"

namespace uartix_detail
{

/**
 * Configures @p fd as a raw line with the given settings and discards the
 * input that was waiting.
 *
 * A standard rate is set through the POSIX speed calls, any other rate as
 * a custom rate through the Linux extended attributes (on other systems a
 * rate outside the standard list makes the call fail). Only the flags and
 * control characters that these settings and raw mode need are changed;
 * every other one keeps the value read from the device.
 *
 * @return 0 when the attributes are in effect (a custom rate included), -1
 *         on any failure, after one diagnostic on standard error. On the
 *         custom-rate path a refused setting may leave the custom rate
 *         already written to the device.
 */
int uartSet(int fd, int baudRate, tovenar::Parity parity, tovenar::DataBits dataBits,
            tovenar::StopBits stopbits, tovenar::FlowControl flowControl);

/**
 * @return the system's speed constant for one of the 30 standard rates
 *         (50 to 4000000 bits per second), 0 for every other value.
 */
int rate2Constant(int baudrate);

} // namespace uartix_detail

#endif // UARTIX_LINECONFIG_H
