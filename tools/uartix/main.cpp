// uartix: lists serial ports, talks to one interactively, sends a file to
// one or captures what it receives. Built on libuartix's public API only.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "ConfigFile.h"
#include "Doctor.h"
#include "ConsolePorts.h"
#include "FileSender.h"
#include "LineOptions.h"
#include "OwnTerminals.h"
#include "PortLister.h"
#include "PortServer.h"
#include "Receiver.h"
#include "TapRelay.h"
#include "ServeOptions.h"
#include "TermOptions.h"
#include "TerminalSession.h"
#include "UdevRule.h"
#include "Uartix/SerialPort.h"
#include "Uartix/SerialPortInfo.h"

namespace
{

// Every mistake in how the tool was called, whoever finds it.
constexpr int kUsageError = 2;

// Has to name the same commands as the add_subcommand() calls in main(): one missing here would be
// refused as unknown before CLI11 sees it. The error message in main() spells the list out once
// more.
const char* const kCommands[] = {"list", "term", "send", "recv", "tap", "serve", "doctor", "udev-rule"};

/// The first word that is not an option, if it names no command: CLI11
/// would only say that a subcommand is required.
std::string unknownCommand(int argc, char** argv)
{
    // The first word without a leading dash decides alone: "uartix foo list" gives foo. "uartix
    // --help" gives an empty string, which leaves the answer to CLI11.
    for (int i = 1; i < argc; ++i)
    {
        if (argv[i][0] == '-')
            continue;
        for (const char* command : kCommands)
            if (std::strcmp(argv[i], command) == 0)
                return std::string();
        return argv[i];
    }
    return std::string();
}

/// Fills the options that the command line left open from the section of
/// the configuration file that PORT names, if there is one. False, with
/// the reason on standard error, when the file or the section is wrong.
bool useConfiguration(LineOptions& line, TermOptions* term, ServeOptions* serve = nullptr)
{
    // Having no file path, or no section of the port's name, is no error: the port is then used as
    // it was given.
    ConfigFile config;
    const std::string path = line.configPath();
    if (path.empty())
        return true;
    if (!config.load(path, line.configGiven()))
    {
        std::cerr << "uartix: " << config.error() << '\n';
        return false;
    }
    // PORT is looked up as typed, before resolvePort() makes a device path of it, since a section
    // is found by its name.
    const ConfigFile::Section* section = config.find(line.settings.port);
    if (section == nullptr)
        return true;
    bool namesPort = false;
    for (const ConfigFile::Entry& entry : *section)
    {
        // Noted for the test after the loop: a section without a port entry would leave its own
        // name where a device belongs.
        namesPort = namesPort || entry.key == "port";
        bool known = false;
        // The line options get the first look, then those of term or serve if the caller passed
        // them. known tells whether one of them took the key, problem why its value was refused.
        // When term reads a section with a key of serve only, none of them takes it, but isKey()
        // accepts it and it is not called unknown.
        std::string problem = line.useProfile(entry, known);
        if (!known && term != nullptr)
            problem = term->useProfile(entry, known);
        if (!known && serve != nullptr)
            problem = serve->useProfile(entry, known);
        // A key of term or serve only is no mistake in a section that send also uses.
        if (!known && !TermOptions::isKey(entry.key) && !ServeOptions::isKey(entry.key))
            problem = "unknown key '" + entry.key + "'";
        if (!problem.empty())
        {
            std::cerr << "uartix: " << path << ":" << entry.line << ": " << problem << '\n';
            return false;
        }
    }
    if (!namesPort)
    {
        std::cerr << "uartix: " << path << ": section [" << line.settings.port << "] has no port = line\n";
        return false;
    }
    return true;
}

/// False, with the reason on standard error, when the port is a terminal
/// of this very session: opening it would set the user's terminal raw.
bool notOwnTerminal(const LineSettings& settings)
{
    // Resolved first, so that an alias or a bare name is compared by its path. useConfiguration()
    // has to run before this, or a section's name would be examined in place of its port.
    const std::string path = LineSettings::resolvePort(settings.port);
    const std::string why = OwnTerminals().reason(path);
    if (why.empty())
        return true;
    std::cerr << "uartix: " << path << " is " << why
              << ": opening it would take over this terminal; name another port (`uartix list` marks them)\n";
    return false;
}

/// False, with the reason on standard error, when the port is the system
/// console and --force was not given. Only /dev paths are looked up: a
/// network port is never the console.
bool notConsole(const LineOptions& line)
{
    const std::string path = LineSettings::resolvePort(line.settings.port);
    // The cheap tests come first: with --force or a network port the ports are not listed at all.
    if (line.force || path.find("://") != std::string::npos ||
        !ConsolePorts(tovenar::UartixInfo::availablePortInfos()).contains(path))
        return true;
    std::cerr << "uartix: " << path
              << " is the system console: the kernel writes its messages there and a login may run on it; "
                 "name another port (`uartix list` marks it), or add --force to open it all the same\n";
    return false;
}

std::string versionText()
{
    // The library's version is asked of a short-lived Uartix object on which no port is opened.
    return std::string("uartix " UARTIX_TOOL_VERSION " (libuartix: ") + tovenar::Uartix().getVersion() + ")";
}

} // namespace

// Declares the commands and their options, parses the command line and runs the one command that
// was chosen. CLI11 keeps references to the variables that the options fill, so these are locals
// of main() and live until the command has run. The usage and port checks come before the
// command's object is built, so a mistake ends the tool before it opens the port.
int main(int argc, char** argv)
{
    CLI::App app{"uartix: list serial ports, talk to one, send a file to it or capture from it.\n"
                 "Usage errors end with status 2, failures with 1."};
    // Exactly one command is required. The end of main() rests on this: a command line that parsed
    // and chose none of the other commands has to be recv.
    app.require_subcommand(1);
    // versionText is handed over as a function, so the library is asked only when --version is
    // given.
    app.set_version_flag("--version", versionText, "print the tool's and the library's version");
    app.footer("PORT is a /dev path, a /dev/serial/by-id/ alias, a bare name in either, rfc2217://HOST:PORT\n"
               "or socket://HOST:PORT (a network port; e.g. ser2net on 127.0.0.1, in the foreground:\n"
               "  ser2net -d -Y 'connection: &p' -Y '  accepter: telnet(rfc2217),tcp,127.0.0.1,7000' \\\n"
               "          -Y '  connector: serialdev,/dev/ttyUSB0,115200n81,local'\n"
               "then uartix term rfc2217://127.0.0.1:7000), or a section of ~/.config/uartix/config.");

    bool verbose = false;
    bool json = false;
    bool all = false;
    std::vector<std::string> listNames;
    CLI::App* list = app.add_subcommand(
        "list", "list the serial ports, in the library's order; the terminals of this session and the "
                "system console are marked");
    list->add_flag("-v,--verbose", verbose, "show the USB ids, serial number, strings, driver and by-id alias");
    list->add_flag("--json", json, "print a JSON array with every field, for scripts");
    list->add_flag("-a,--all", all, "list the pseudo-terminals too, which are left out otherwise");
    list->add_option("PORT", listNames, "list only these ports (any kind), each a path, alias or bare name");

    // Each command that opens a port gets a LineOptions of its own, so that the options of one
    // command do not fill the object of another.
    LineOptions termLine;
    TermOptions termOptions;
    CLI::App* term = app.add_subcommand(
        "term", "interactive terminal: keys go to the port, received bytes are shown; "
                "Ctrl-T then h lists the menu (q quits)");
    termLine.addTo(*term);
    termOptions.addTo(*term);
    term->footer("Ctrl-T then: q quit, d/r toggle DTR/RTS, b break, l modem lines, e local echo, "
                 "t timestamps, x hex view, f log to file, s change rate/frame/flow (like 9600 7E1), "
                 "c show settings, h help, Ctrl-T itself.\n"
                 "A lost port is waited for and reopened unless --no-reconnect.");

    LineOptions sendLine;
    std::string file;
    CLI::App* send = app.add_subcommand("send", "write FILE to the port, with progress on standard error");
    sendLine.addTo(*send);
    send->add_option("FILE", file, "the file to send")->required();

    LineOptions recvLine;
    Receiver::Options recvOptions;
    CLI::App* recv = app.add_subcommand(
        "recv", "copy what the port receives to standard output until the limit, the idle "
                "time, the duration, Ctrl-C or SIGTERM (all of which end it with status 0)");
    recvLine.addTo(*recv);
    // CLI11 runs the checks on the text before it converts it, so a bad value gets the validator's
    // message and not a general conversion error.
    recv->add_option("--bytes", recvOptions.bytes, "stop after N bytes")
        ->check(LineOptions::wholeNumber("the byte count"));
    recv->add_option("--idle", recvOptions.idleMs, "stop once nothing came for MS milliseconds")
        ->check(LineOptions::wholeNumber("the idle time in milliseconds").description("MS"));
    recv->add_option("--pcap", recvOptions.pcapPath,
                     "record into FILE, a pcap capture for Wireshark or tshark (RTAC serial "
                     "records: one per frame, or per chunk without a frame gap; breaks and line "
                     "errors as records of their own), instead of standard output")
        ->type_name("FILE");
    recv->add_option("--frame-gap", recvOptions.frameGap,
                     "a frame ends once the line was quiet for CHARS character times")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                char* end = nullptr;
                // strtod() stops at the first character it cannot use, so end shows whether the
                // whole text was a number: 3.5 passes, 3.5x does not.
                const double value = std::strtod(text.c_str(), &end);
                // The range is written as a negated condition so that NaN, for which both
                // comparisons are false, is refused too; infinity fails the upper bound. To CLI11
                // an empty string returned means that the value is valid.
                if (text.empty() || *end != '\0' || !(value > 0 && value <= 1000))
                    return "the frame gap must be a number of character times above 0 and at most 1000, not '" +
                           text + "'";
                return std::string();
            },
            "CHARS"));
    recv->add_flag("--modbus", recvOptions.modbus,
                   "frames as Modbus RTU ends them: 3.5 character times, 1.75 ms above 19200 bit/s");
    // --pcap has to be added before this line, because get_option() throws for an option it does
    // not know yet. The two exclude each other since a capture takes the place of standard output,
    // where the timestamps would go.
    TermOptions::addTimestamp(*recv, recvOptions.timestamp, "on standard output")
        ->excludes(recv->get_option("--pcap"));
    recv->add_option("--duration", recvOptions.durationSeconds, "stop after SECONDS (a fraction too)")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                char* end = nullptr;
                const double value = std::strtod(text.c_str(), &end);
                // The same test as for --frame-gap with a higher bound: 0.5 passes, 0 and 1e10 do
                // not.
                if (text.empty() || *end != '\0' || !(value > 0 && value <= 1e9))
                    return "the duration must be a number of seconds above 0 and at most 1000000000, not '" +
                           text + "'";
                return std::string();
            },
            "SECONDS"));

    LineOptions tapLine;
    TapRelay::Options tapOptions;
    CLI::App* tap = app.add_subcommand(
        "tap", "make a pseudo-terminal (its path printed) that relays to the port both ways, and record "
               "both directions into a pcap file until Ctrl-C or SIGTERM; the application's rate, stop "
               "bits and flow control on it are carried to the port");
    tapLine.addTo(*tap);
    tap->add_option("--pcap", tapOptions.pcapPath, "the capture file (sent: to the port)")->required()->type_name("FILE");
    tap->add_option("--link", tapOptions.linkPath, "also make this symbolic link to the pseudo-terminal")
        ->type_name("PATH");
    tap->footer("A pseudo-terminal has no modem lines and no break, and keeps 8 data bits without "
                "parity whatever is asked: DTR, RTS, breaks, data bits and parity stay as -f and the "
                "port have them.");

    std::string doctorPort;
    CLI::App* doctor = app.add_subcommand(
        "doctor", "look for what keeps PORT (or any USB port) from working: group, brltty, ModemManager, "
                  "another program on it, the FTDI latency timer, stale by-id links, the system console, "
                  "a missing port; each with its fix. Reads sysfs and /proc only, opens no port. "
                  "Status 1 when it found something");
    // Optional, unlike the port of udev-rule: when it is left out, doctorPort stays empty and is
    // handed to Doctor that way.
    doctor->add_option("PORT", doctorPort, "the port to examine");
    std::string rulePort;
    CLI::App* udevRule = app.add_subcommand(
        "udev-rule", "print a udev rule for a USB adapter: a link that stays (by serial number, else by "
                     "USB path), its group and, for FTDI, a 1 ms latency timer; with the command that installs it");
    udevRule->add_option("PORT", rulePort, "the adapter's port")->required();

    LineOptions serveLine;
    ServeOptions serveOptions;
    CLI::App* serve = app.add_subcommand(
        "serve", "share the port on the network, RFC 2217 (rfc2217://) or raw TCP (socket://), until "
                 "Ctrl-C or SIGTERM; there is no authentication: keep it on loopback, or behind SSH or a VPN");
    serveLine.addTo(*serve);
    serveOptions.addTo(*serve);

    const std::string unknown = unknownCommand(argc, argv);
    if (!unknown.empty())
    {
        std::cerr << "uartix: unknown command '" << unknown
                  << "'; the commands are list, term, send, recv, tap, serve, doctor and udev-rule (uartix --help)\n";
        return kUsageError;
    }
    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::ParseError& error)
    {
        // CLI11 reports --help and --version by throwing too, with exit code 0, and app.exit()
        // prints their text. Its other codes differ from error to error, so they are replaced by
        // the one status that the help text promises.
        if (error.get_exit_code() == 0)
            return app.exit(error); // --help, --version
        std::cerr << "uartix: " << error.what() << "\nRun with --help for more information.\n";
        return kUsageError;
    }

    // Every failure is reported by the tool itself, in the library's words
    // (getLastErrorString()): the library's own diagnostics would say it twice.
    tovenar::Uartix::setDiagnosticHandler([](const std::string&) {});

    if (list->parsed())
    {
        // select() fills unknownPorts with the names it could not match, so it has to run before
        // the loop below. Such a name does not stop the command: the ports that were found are
        // still printed, and the status becomes 1.
        std::vector<std::string> unknownPorts;
        const PortLister lister(
            PortLister::select(tovenar::UartixInfo::availablePortInfos(), all, listNames, unknownPorts));
        for (const std::string& name : unknownPorts)
            std::cerr << "uartix: " << name << ": no such port (uartix list --all shows every one)\n";
        if (json)
            lister.writeJson(std::cout);
        else
            lister.writeText(std::cout, verbose);
        // Flushed before the stream is tested, so that a write error that shows only now, such as
        // a full disk, turns the status into 1.
        std::cout.flush();
        return std::cout && unknownPorts.empty() ? 0 : 1;
    }
    if (doctor->parsed() || udevRule->parsed())
    {
        // A named local and not a temporary, because UdevRule keeps only a reference to it.
        const SystemTree tree;
        if (doctor->parsed())
            return Doctor(tree).run(doctorPort, std::cout);
        return UdevRule(tree).run(rulePort, std::cout, std::cerr);
    }
    if (term->parsed())
    {
        // The order matters: the configuration fills what the command line left open, and apply()
        // then works on the result. The first step that fails skips the rest.
        if (!useConfiguration(termLine, &termOptions) || !termLine.apply() || !termOptions.apply())
            return kUsageError;
        // Both tests need the final port, so they follow the configuration. A refused port counts
        // as a failure, 1, and not as wrong usage, 2.
        if (!notOwnTerminal(termLine.settings) || !notConsole(termLine))
            return 1;
        return TerminalSession(termLine.settings, termOptions.options).run();
    }
    if (serve->parsed())
    {
        // Each port or section on its own copy of the options, so that one
        // section's keys do not leak into the next.
        std::vector<std::string> names = {serveLine.settings.port};
        // PORT comes first and the further ones follow in the order given, which is also the order
        // of the jobs.
        names.insert(names.end(), serveOptions.more.begin(), serveOptions.more.end());
        std::vector<PortServer::Job> jobs;
        for (const std::string& name : names)
        {
            LineOptions line = serveLine;
            ServeOptions options = serveOptions;
            // useConfiguration() finds the section by settings.port, so the name has to be in
            // place before the call.
            line.settings.port = name;
            if (!useConfiguration(line, nullptr, &options) || !line.apply())
                return kUsageError;
            if (!notOwnTerminal(line.settings))
                return 1;
            // Jobs are only collected here. The server starts after the loop, so a mistake in the
            // last name keeps the first port from being served as well.
            jobs.emplace_back(line.settings, options);
        }
        return PortServer(std::move(jobs)).run();
    }
    // A reference, not a copy: what useConfiguration() and apply() change reaches sendLine,
    // tapLine or recvLine, which the calls below read.
    LineOptions& line = send->parsed() ? sendLine : tap->parsed() ? tapLine : recvLine;
    // No options of term or serve are passed, so their keys in a shared section are passed over.
    if (!useConfiguration(line, nullptr) || !line.apply())
        return kUsageError;
    if (!notOwnTerminal(line.settings) || !notConsole(line))
        return 1;
    if (send->parsed())
        return FileSender(sendLine.settings, file).run();
    if (tap->parsed())
        return TapRelay(tapLine.settings, tapOptions).run();
    // Only recv is left here, since the other commands have returned above.
    return Receiver(recvLine.settings, recvOptions).run();
}
