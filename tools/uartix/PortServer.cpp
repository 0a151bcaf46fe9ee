/*
 * Shares several local ports at once, each through a server object of its own, until a signal
 * arrives. run() passes over the jobs twice: the first pass configures every server, so a
 * malformed address returns before any has started, and the second starts them in job order. It
 * then sleeps in poll(), and leaving run() by any path destroys the servers.
 */
#include "PortServer.h"

#include <poll.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <string>

#include "SignalWatch.h"
#include "Uartix/SerialPortServer.h"

PortServer::PortServer(std::vector<Job> jobs) : m_jobs(std::move(jobs))
{
}

int PortServer::run()
{
    std::vector<std::unique_ptr<tovenar::UartixServer>> servers;
    for (const Job& job : m_jobs)
    {
        const LineSettings& settings = job.first;
        const ServeOptions& options = job.second;
        servers.emplace_back(new tovenar::UartixServer);
        tovenar::UartixServer& server = *servers.back();
        tovenar::UartixSettings line;
        line.portName = LineSettings::resolvePort(settings.port);
        line.baudRate = settings.baudRate;
        line.dataBits = settings.dataBits;
        line.parity = settings.parity;
        line.stopBits = settings.stopBits;
        line.flowControl = settings.flow;
        if (settings.noReset)
            line.hangUpOnClose = tovenar::AtOpen::Off;
        server.setPortSettings(line);
        if (!server.setListenAddress(options.listen))
        {
            std::cerr << "uartix: " << server.getLastErrorString() << '\n';
            return 2;
        }
        server.setRawMode(options.raw);
        server.setMaxClients(options.maxClients);
        server.setKickOldClient(options.kickOld);
    }
    SignalWatch signals;
    for (std::size_t i = 0; i < servers.size(); ++i)
    {
        tovenar::UartixServer& server = *servers[i];
        if (!server.start())
        {
            std::cerr << "uartix: " << server.getLastErrorString() << '\n';
            return 1; // the servers started go with their objects
        }
        // The text after the last colon is replaced by the port the server reports. Searching from
        // the end leaves the colons of an IPv6 address alone: "[::1]:0" on port 4000 is shown as
        // "[::1]:4000".
        std::string address = server.getListenAddress();
        address = address.substr(0, address.rfind(':') + 1) + std::to_string(server.getListenPort());
        std::cerr << "uartix: serving " << server.getPortSettings().portName << " on " << address << " ("
                  << (m_jobs[i].second.raw ? "raw TCP, socket://" : "RFC 2217, rfc2217://") << address
                  << "); Ctrl-C ends it\n";
    }
    // The wait has no timeout, and only an interrupted poll() is repeated.
    pollfd p = {signals.fd(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR)
    {
    }
    return 0;
}
