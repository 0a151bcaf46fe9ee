// uartix: lists serial ports, talks to one interactively, sends a file to
// one or captures what it receives. Built on libuartix's public API only.
#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

#include "FileSender.h"
#include "LineSettings.h"
#include "PortLister.h"
#include "Receiver.h"
#include "TerminalSession.h"
#include "Uartix/SerialPortInfo.h"

namespace
{

/// The line options every command that opens a port takes.
struct LineOptions
{
    LineSettings settings;
    std::string frame = "8N1";
    std::string flow = "none";

    void addTo(CLI::App& command)
    {
        command.add_option("PORT", settings.port,
                           "the port: a /dev path, a /dev/serial/by-id/ alias or a bare name in either")
            ->required();
        command.add_option("-b,--baud", settings.baudRate, "bits per second")
            ->capture_default_str()
            ->check(CLI::PositiveNumber);
        command.add_option("-f,--frame", frame, "data bits, parity N/E/O, stop bits")
            ->capture_default_str();
        command.add_option("--flow", flow, "flow control: none, hw (RTS/CTS) or sw (XON/XOFF)")
            ->capture_default_str();
    }

    /// False, with the reason on standard error, when frame or flow is not valid.
    bool apply()
    {
        for (const std::string& problem : {settings.setFrame(frame), settings.setFlow(flow)})
        {
            if (!problem.empty())
            {
                std::cerr << "uartix: " << problem << '\n';
                return false;
            }
        }
        return true;
    }
};

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"uartix: list serial ports, talk to one, send a file to it or capture from it"};
    app.require_subcommand(1);

    bool verbose = false;
    bool json = false;
    CLI::App* list = app.add_subcommand("list", "list the serial ports, in the library's order");
    list->add_flag("-v,--verbose", verbose, "show the USB ids, serial number, strings, driver and by-id alias");
    list->add_flag("--json", json, "print a JSON array with every field, for scripts");

    LineOptions termLine;
    TerminalSession::Options termOptions;
    CLI::App* term = app.add_subcommand(
        "term", "interactive terminal: keys go to the port, received bytes are shown; "
                "Ctrl-T then h lists the menu (q quits)");
    termLine.addTo(*term);
    term->add_flag("--hex", termOptions.hex, "show received bytes as a hexadecimal dump");
    term->add_option("--log", termOptions.logPath, "append the received bytes, as received, to FILE");
    term->add_flag("--reconnect", termOptions.reconnect,
                   "when the port is lost, wait for it to come back under the same path");

    LineOptions sendLine;
    std::string file;
    CLI::App* send = app.add_subcommand("send", "write FILE to the port, with progress on standard error");
    sendLine.addTo(*send);
    send->add_option("FILE", file, "the file to send")->required();

    LineOptions recvLine;
    Receiver::Options recvOptions;
    CLI::App* recv = app.add_subcommand(
        "recv", "copy what the port receives to standard output until the limit, the idle "
                "time, Ctrl-C or SIGTERM (all of which end it with status 0)");
    recvLine.addTo(*recv);
    recv->add_option("--bytes", recvOptions.bytes, "stop after N bytes");
    recv->add_option("--idle", recvOptions.idleMs, "stop once nothing came for MS milliseconds");

    CLI11_PARSE(app, argc, argv);

    if (list->parsed())
    {
        const PortLister lister(tovenar::UartixInfo::availablePortInfos());
        if (json)
            lister.writeJson(std::cout);
        else
            lister.writeText(std::cout, verbose);
        std::cout.flush();
        return std::cout ? 0 : 1;
    }
    if (term->parsed())
    {
        if (!termLine.apply())
            return 2;
        return TerminalSession(termLine.settings, termOptions).run();
    }
    if (send->parsed())
    {
        if (!sendLine.apply())
            return 2;
        return FileSender(sendLine.settings, file).run();
    }
    if (!recvLine.apply())
        return 2;
    return Receiver(recvLine.settings, recvOptions).run();
}
