/**
 * @file SerialPortSettings.h
 * @brief tovenar::UartixSettings, every setting of a port in one value.
 *
 * @code
 *   tovenar::UartixSettings s = port.getSettings();
 *   s.portName = "/dev/ttyUSB0";
 *   s.baudRate = 115200;
 *   s.readInterval = {tovenar::IntervalUnit::Characters, 3.5, true}; // Modbus RTU
 *   port.setSettings(s);
 *   port.open();
 * @endcode
 */
#ifndef UARTIX_SERIALPORTSETTINGS_H
#define UARTIX_SERIALPORTSETTINGS_H

#include <string>

#include "Uartix/SerialPort_global.h"

namespace tovenar
{

/// Who runs a port's receive passes.
enum class ReceiveDriver
{
    OwnThread,  ///< a receive thread of the port's own (the default)
    SharedLoop, ///< the process's shared receive loop, a few threads for every such port
    Caller      ///< the application's own loop, through getReceiveDescriptor() and runReceivePass()
};

/// What the port does with an output line or flag as it opens.
enum class AtOpen
{
    Keep, ///< leave it as the device has it (the default)
    On,   ///< set it
    Off   ///< clear it
};

/// The unit a read interval is given in.
enum class IntervalUnit
{
    Milliseconds, ///< setReadIntervalTimeout()
    Microseconds, ///< setReadIntervalTimeoutUs()
    Characters    ///< setReadIntervalCharacters(): character times at the line's settings
};

/// The quiet time that ends a frame and announces it; 0 announces every chunk at once.
struct ReadInterval
{
    IntervalUnit unit = IntervalUnit::Milliseconds; ///< what @ref value counts
    double value = 0.0; ///< whole milliseconds or microseconds, or (fractional) character times
    bool modbusRule = false; ///< in characters: above 19200 baud a character counts 500 us
};

/// Every setting of a port, each defaulting as a new port has it. Read with
/// Uartix::getSettings() and written with Uartix::setSettings(), which mean
/// exactly what the individual setters mean: they store, and open() or
/// reconfigure() applies the line settings.
struct UartixSettings
{
    std::string portName;                       ///< a device path, or rfc2217:// or socket:// host:port
    int baudRate = 9600;                        ///< any rate above 0
    Parity parity = ParityNone;                 ///< the parity bit
    DataBits dataBits = DataBits8;              ///< bits per character
    StopBits stopBits = StopOne;                ///< stop bits
    FlowControl flowControl = FlowNone;         ///< RTS/CTS, XON/XOFF or none
    unsigned int readBufferSize = 4096;         ///< bytes the read buffer holds (0: 4096)
    OperateMode operateMode = AsynchronousOperate; ///< what readData() waits for
    bool exclusiveAccess = true;                ///< no other program may open the device meanwhile
    AtOpen dtrAtOpen = AtOpen::Keep;            ///< DTR as the port opens (see Uartix::setDtr())
    AtOpen rtsAtOpen = AtOpen::Keep;            ///< RTS as the port opens
    AtOpen hangUpOnClose = AtOpen::Keep;        ///< the kernel lowers DTR and RTS at the last close (HUPCL)
    ReadInterval readInterval;                  ///< the quiet time that ends a frame
    unsigned int minByteReadNotify = 1;         ///< bytes that must wait before a pass reads them
    ReceiveDriver receiveDriver = ReceiveDriver::OwnThread; ///< who runs the receive passes
    bool autoReconnect = false;                 ///< reopen a lost device once it is back
};

} // namespace tovenar

#endif // UARTIX_SERIALPORTSETTINGS_H
