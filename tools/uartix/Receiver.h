// `uartix recv`: copies what the port receives to standard output.
#ifndef UARTIX_TOOL_RECEIVER_H
#define UARTIX_TOOL_RECEIVER_H

#include <cstdint>
#include <string>

#include "LineSettings.h"

class Receiver
{
public:
    struct Options
    {
        std::uint64_t bytes = 0; ///< stop after this many; 0 for no limit
        unsigned idleMs = 0;     ///< stop once the line was quiet this long; 0 never
        std::string pcapPath;    ///< record into this pcap file instead of standard output
        double frameGap = 0;     ///< character times of quiet line that end a frame; 0 none
        bool modbus = false;     ///< frames as Modbus RTU ends them (3.5 characters, its rule)
        std::string timestamp;   ///< a LineStamper format's name: stamp the lines; empty not
        double durationSeconds = 0; ///< stop after this long; 0 never
    };

    Receiver(const LineSettings& settings, const Options& options);

    /// 0 when the capture ended by its limit, its idle time, its duration or a signal.
    int run();

private:
    LineSettings m_settings;
    Options m_options;
};

#endif // UARTIX_TOOL_RECEIVER_H
