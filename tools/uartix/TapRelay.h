// `uartix tap`: a pseudo-terminal for the application, relayed both ways
// to the real device and recorded into a pcap file. The line settings the
// application gives its pseudo-terminal are carried to the device.
#ifndef UARTIX_TOOL_TAPRELAY_H
#define UARTIX_TOOL_TAPRELAY_H

#include <termios.h>

#include <cstddef>
#include <string>

#include "LineSettings.h"

class TapRelay
{
public:
    struct Options
    {
        std::string pcapPath; ///< the capture file
        std::string linkPath; ///< a symbolic link to the pseudo-terminal; empty for none
    };

    /// Bytes from the device that wait for a slow application, at most;
    /// beyond them the newest are dropped (and counted), as a UART whose
    /// buffer is full drops them.
    static constexpr std::size_t kMaxBacklog = 256 * 1024;
    /// How often the application's line settings are looked at while it
    /// writes nothing (before each write they are looked at anyway).
    static constexpr int kSettingsCheckMs = 20;

    TapRelay(const LineSettings& settings, const Options& options);

    /// 0 when ended by a signal; 1 when the device, the pseudo-terminal
    /// or the file failed.
    int run();

    /// The line settings that @p modes of the application's pseudo-terminal
    /// ask for, over @p device: the rate, the stop bits and the flow
    /// control. A pseudo-terminal keeps no data bits nor parity (the kernel
    /// forces 8 bits without parity on it), so those stay as @p device has
    /// them; a rate without a speed constant (or 0) keeps the device's too.
    static LineSettings carried(const termios& modes, const LineSettings& device);

private:
    LineSettings m_settings;
    Options m_options;
};

#endif // UARTIX_TOOL_TAPRELAY_H
