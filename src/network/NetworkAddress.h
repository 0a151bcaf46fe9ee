/**
 * @file NetworkAddress.h
 * @brief Port names that name a serial port on another machine:
 *        rfc2217://host:port and socket://host:port, with options after '?'.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_NETWORKADDRESS_H
#define UARTIX_NETWORKADDRESS_H

#include <string>

namespace uartix_detail
{

class NetworkAddress
{
public:
    enum Protocol
    {
        RawSocket, ///< socket://: bytes as they are
        Rfc2217    ///< rfc2217://: Telnet with COM-PORT-OPTION
    };

    /// Default wait for the connection, in milliseconds.
    static constexpr int kDefaultConnectTimeoutMs = 5000;

    /// True when @p name starts with one of the network schemes.
    static bool isNetworkName(const std::string& name);

    /// Parses @p name; false with a reason in @p error when it is malformed.
    /// Options: timeout=<milliseconds> (connect timeout, 1 or more).
    bool parse(const std::string& name, std::string& error);

    Protocol protocol() const { return m_protocol; }
    /// Without the brackets of an IPv6 literal.
    const std::string& host() const { return m_host; }
    const std::string& port() const { return m_port; }
    int connectTimeoutMs() const { return m_connectTimeoutMs; }

private:
    Protocol m_protocol = RawSocket;
    std::string m_host;
    std::string m_port;
    int m_connectTimeoutMs = kDefaultConnectTimeoutMs;
};

} // namespace uartix_detail

#endif // UARTIX_NETWORKADDRESS_H
