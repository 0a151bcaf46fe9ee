/**
 * @file NetworkPortOpener.h
 * @brief Opens a network port: the TCP connection and, for rfc2217://, the
 *        Telnet negotiation and the line settings, each wait bounded and
 *        ended by an abort descriptor.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_NETWORKPORTOPENER_H
#define UARTIX_NETWORKPORTOPENER_H

#include <cstddef>
#include <limits>
#include <memory>
#include <string>

#include "network/NetworkAddress.h"
#include "network/TelnetCodec.h"
#include "Uartix/SerialPort_global.h"

namespace uartix_detail
{

class NetworkPortOpener
{
public:
    /// How long open() waits for the server's answer to each round of
    /// requests. A server that never answers (a pseudo-terminal behind
    /// ser2net answers no modem-line request) costs this much, no more.
    static constexpr int kAnswerWaitMs = 1000;

    struct Line
    {
        int baudRate;
        tovenar::Parity parity;
        tovenar::DataBits dataBits;
        tovenar::StopBits stopbits;
        tovenar::FlowControl flowControl;
    };

    /// What the connection needs from here on: the Telnet decoder
    /// (rfc2217:// only) and data bytes that came during the negotiation.
    struct Opened
    {
        /// Set by the caller: the most data bytes of the negotiation to
        /// keep, the read buffer's limit. As in the read buffer, the newest
        /// are kept and the older ones dropped.
        std::size_t earlyLimit = std::numeric_limits<std::size_t>::max();

        std::unique_ptr<TelnetCodec> telnet;
        /// The newest data bytes of the negotiation, oldest first.
        std::string early;
        /// How many older ones did not fit in earlyLimit.
        unsigned long long earlyDropped = 0;
        /// The most data bytes held at once meanwhile: earlyLimit at most.
        std::size_t earlyMostKept = 0;
    };

    /// Connects and, for rfc2217://, negotiates COM-PORT-OPTION and sends
    /// @p line. Returns the socket, or -1 with @p reason and errno set.
    static int open(const NetworkAddress& address, const Line& line, int abortFd, Opened& opened,
                    std::string& reason);

    /// The COM-PORT commands that set @p line on the server.
    static std::string lineCommands(const Line& line);
};

} // namespace uartix_detail

#endif // UARTIX_NETWORKPORTOPENER_H
