// The line a command opens: which port, at what rate and framing, and
// whether its close leaves DTR alone.
#ifndef UARTIX_TOOL_LINESETTINGS_H
#define UARTIX_TOOL_LINESETTINGS_H

#include <string>

#include "Uartix/SerialPort_global.h"

class LineSettings
{
public:
    std::string port;
    int baudRate = 115200;
    tovenar::DataBits dataBits = tovenar::DataBits8;
    tovenar::Parity parity = tovenar::ParityNone;
    tovenar::StopBits stopBits = tovenar::StopOne;
    tovenar::FlowControl flow = tovenar::FlowNone;
    /// Hang-up on close off before the open (--no-reset): DTR and RTS stay
    /// as they are when the port closes, so that a board that resets on
    /// DTR is reset neither by this run's end nor by the next open.
    bool noReset = false;

    /// "8N1", "7E1", "8O2", "8S1", ...: data bits 5-8, parity N/E/O/S
    /// (none, even, odd, space), stop bits 1/2; M (mark) is refused.
    /// An empty string when @p text was taken, otherwise why not.
    std::string setFrame(const std::string& text);
    /// "none", "hw" or "sw"; same result as setFrame().
    std::string setFlow(const std::string& text);

    /// The path to open for @p name: a path as given, a bare name looked
    /// up in /dev/serial/by-id/ and then /dev/. A by-id link is kept as a
    /// link, so that a reconnect finds the device under its new tty name.
    static std::string resolvePort(const std::string& name);
};

#endif // UARTIX_TOOL_LINESETTINGS_H
