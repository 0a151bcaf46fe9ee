/**
 * @file TcpConnector.h
 * @brief A TCP connection to a network port's server that a wake-up
 *        descriptor can call off, with a time limit.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_TCPCONNECTOR_H
#define UARTIX_TCPCONNECTOR_H

#include <string>

namespace uartix_detail
{

class NetworkAddress;

class TcpConnector
{
public:
    /// Looks up @p address and connects to each of its addresses in turn
    /// until one answers, within its connect timeout in all, the lookup
    /// included; a readable @p abortFd ends the wait at once. Returns a non-blocking, close-on-exec socket, or -1
    /// with a one-line @p reason and errno set (ECANCELED when aborted,
    /// ETIMEDOUT, EHOSTUNREACH when the name does not resolve).
    static int connect(const NetworkAddress& address, int abortFd, std::string& reason);
};

} // namespace uartix_detail

#endif // UARTIX_TCPCONNECTOR_H
