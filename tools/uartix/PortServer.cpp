#include "PortServer.h"

#include <poll.h>

#include <cerrno>
#include <iostream>

#include "SignalWatch.h"
#include "Uartix/SerialPortServer.h"

PortServer::PortServer(const LineSettings& settings, const ServeOptions& options)
    : m_settings(settings), m_options(options)
{
}

int PortServer::run()
{
    tovenar::UartixServer server;
    tovenar::UartixSettings line;
    line.portName = LineSettings::resolvePort(m_settings.port);
    line.baudRate = m_settings.baudRate;
    line.dataBits = m_settings.dataBits;
    line.parity = m_settings.parity;
    line.stopBits = m_settings.stopBits;
    line.flowControl = m_settings.flow;
    if (m_settings.noReset)
        line.hangUpOnClose = tovenar::AtOpen::Off;
    server.setPortSettings(line);
    if (!server.setListenAddress(m_options.listen))
    {
        std::cerr << "uartix: " << server.getLastErrorString() << '\n';
        return 2;
    }
    server.setRawMode(m_options.raw);
    server.setMaxClients(m_options.maxClients);
    server.setKickOldClient(m_options.kickOld);
    SignalWatch signals;
    if (!server.start())
    {
        std::cerr << "uartix: " << server.getLastErrorString() << '\n';
        return 1;
    }
    std::string address = server.getListenAddress();
    address = address.substr(0, address.rfind(':') + 1) + std::to_string(server.getListenPort());
    std::cerr << "uartix: serving " << line.portName << " on " << address << " ("
              << (m_options.raw ? "raw TCP, socket://" : "RFC 2217, rfc2217://") << address
              << "); Ctrl-C ends it\n";
    pollfd p = {signals.fd(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR)
    {
    }
    server.stop();
    return 0;
}
