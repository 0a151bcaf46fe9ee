/*
 * Holds the settings of a served port and runs a ServerLoop with them. The setters only change
 * stored values; start() copies them into the loop's options, so a change made while running
 * counts from the next start(). p_loop is set only between a successful start() and stop(), and
 * the status getters ask it, or give a fixed value when there is none.
 */
#include "Uartix/SerialPortServer.h"

#include <cstdlib>

#include "server/ServerLoop.h"

namespace tovenar
{

UartixServer::UartixServer() = default;

UartixServer::~UartixServer()
{
    stop();
}

void UartixServer::setPortSettings(const UartixSettings& settings)
{
    m_settings = settings;
}

UartixSettings UartixServer::getPortSettings() const
{
    return m_settings;
}

// Splits at the last colon, so "[::1]:4000" gives host "::1" and port 4000, while "4000" alone
// keeps the host 127.0.0.1. An unbracketed "::1:4000" is refused, as its host part still holds a
// colon. On failure the former address stays.
bool UartixServer::setListenAddress(const std::string& address)
{
    std::string host = "127.0.0.1";
    std::string port = address;
    const std::size_t colon = address.rfind(':');
    if (colon != std::string::npos)
    {
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        else if (host.find(':') != std::string::npos)
            host.clear(); // an IPv6 address must be bracketed
    }
    char* end = nullptr;
    const long number = port.empty() ? -1 : std::strtol(port.c_str(), &end, 10);
    // The order matters: an empty port never reaches strtol and leaves end null, but its -1 ends
    // the test before *end is read. Port 0 passes; the system then picks one, which
    // getListenPort() reports.
    if (host.empty() || number < 0 || number > 65535 || *end != '\0')
    {
        m_lastError = InvalidParameterError;
        m_lastErrorString = "serve: malformed listen address '" + address + "': want [HOST:]PORT";
        return false;
    }
    m_host = host;
    m_port = static_cast<int>(number);
    return true;
}

std::string UartixServer::getListenAddress() const
{
    const bool v6 = m_host.find(':') != std::string::npos;
    return (v6 ? "[" + m_host + "]" : m_host) + ":" + std::to_string(m_port);
}

void UartixServer::setRawMode(bool raw)
{
    m_raw = raw;
}

bool UartixServer::isRawMode() const
{
    return m_raw;
}

// Zero becomes 1, since at the limit the loop may drop its oldest client to admit a newcomer,
// which needs one to drop.
void UartixServer::setMaxClients(unsigned int count)
{
    m_maxClients = count == 0 ? 1 : count;
}

unsigned int UartixServer::getMaxClients() const
{
    return m_maxClients;
}

void UartixServer::setKickOldClient(bool kick)
{
    m_kickOld = kick;
}

bool UartixServer::isKickOldClient() const
{
    return m_kickOld;
}

bool UartixServer::start()
{
    // The old loop goes first, to free its listening port and device for the new one. If the new
    // start fails, the server is left stopped.
    stop();
    uartix_detail::ServerLoop::Options options;
    options.settings = m_settings;
    options.host = m_host;
    options.port = m_port;
    options.raw = m_raw;
    options.maxClients = m_maxClients;
    options.kickOld = m_kickOld;
    std::unique_ptr<uartix_detail::ServerLoop> loop(new uartix_detail::ServerLoop);
    std::string reason;
    const int error = loop->start(options, reason);
    if (error != NoError)
    {
        m_lastError = error;
        m_lastErrorString = reason;
        return false;
    }
    p_loop = std::move(loop);
    return true;
}

void UartixServer::stop()
{
    p_loop.reset();
}

bool UartixServer::isRunning() const
{
    return p_loop != nullptr;
}

int UartixServer::getListenPort() const
{
    return p_loop ? p_loop->listenPort() : -1;
}

unsigned int UartixServer::getClientCount() const
{
    return p_loop ? p_loop->clientCount() : 0;
}

// This count lives in the loop, so it reads 0 after stop().
unsigned long long UartixServer::getAcceptedCount() const
{
    return p_loop ? p_loop->acceptedCount() : 0;
}

std::size_t UartixServer::getMostClientBufferedBytes() const
{
    return p_loop ? p_loop->mostClientBytes() : 0;
}

std::size_t UartixServer::getMostDeviceQueuedBytes() const
{
    return p_loop ? p_loop->mostQueuedBytes() : 0;
}

unsigned long long UartixServer::getDroppedByteCount() const
{
    return p_loop ? p_loop->droppedBytes() : 0;
}

bool UartixServer::isDeviceOpen() const
{
    return p_loop && p_loop->deviceOpen();
}

unsigned long long UartixServer::getDeviceReturnCount() const
{
    return p_loop ? p_loop->returnCount() : 0;
}

int UartixServer::getLastError() const
{
    return m_lastError;
}

std::string UartixServer::getLastErrorString() const
{
    return m_lastErrorString;
}

} // namespace tovenar
