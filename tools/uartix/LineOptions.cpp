/*
 * Declares the shared port options to CLI11 and merges them with a section of the configuration
 * file. addTo() must run first: it stores the option pointers through which useProfile() learns
 * what the command line gave. useProfile() then fills in the rest, one entry at a time. apply()
 * comes last, because frame and flow stay plain text until it parses them into settings.
 */
#include "LineOptions.h"

#include <climits>
#include <iostream>

namespace
{
/// @p text as a whole number of at most @p limit; false otherwise.
bool wholeNumberIn(const std::string& text, unsigned long long limit, unsigned long long& value)
{
    // Nineteen digits, at most 9999999999999999999, stay below 2^64, so std::stoull cannot throw;
    // signs and spaces are refused too. A value over the limit is still stored before false is
    // returned.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoull(text);
    return value <= limit;
}
} // namespace

CLI::Validator LineOptions::baudRate()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            unsigned long long value = 0;
            // The INT_MAX limit also lets useProfile() hand an accepted text to std::stoi without
            // overflow.
            if (!wholeNumberIn(text, INT_MAX, value) || value == 0)
                return "the baud rate must be a whole number of bits per second from 1 to " +
                       std::to_string(INT_MAX) + ", not '" + text + "'";
            return std::string();
        },
        "RATE");
}

CLI::Validator LineOptions::wholeNumber(const std::string& what)
{
    // The lambda keeps its own copy of the label, since the validator outlives this call.
    return CLI::Validator(
        [what](std::string& text) -> std::string {
            unsigned long long value = 0;
            if (!wholeNumberIn(text, UINT_MAX, value))
                return what + " must be a whole number from 0 to " + std::to_string(UINT_MAX) +
                       ", not '" + text + "'";
            return std::string();
        },
        "N");
}

void LineOptions::addTo(CLI::App& command)
{
    // CLI11 keeps references to these members and writes to them while parsing, so this object
    // must stay in place until then.
    command.add_option("PORT", settings.port,
                       "the port: a /dev path, a /dev/serial/by-id/ alias, a bare name in either, "
                       "rfc2217://HOST:PORT or socket://HOST:PORT (a network port, e.g. ser2net), "
                       "or the name of a section of the configuration file")
        ->required();
    m_baudOption = command.add_option("-b,--baud", settings.baudRate, "bits per second")
                       ->capture_default_str()
                       ->check(baudRate());
    m_frameOption =
        command.add_option("-f,--frame", m_frame,
                           "data bits 5-8, parity N/E/O/S (none, even, odd, space), stop bits 1/2; "
                           "M (mark) is refused by libuartix's line configuration")
            ->capture_default_str();
    m_flowOption = command.add_option("--flow", m_flow, "flow control: none, hw (RTS/CTS) or sw (XON/XOFF)")
                       ->capture_default_str();
    command.add_flag("--no-reset", settings.noReset,
                     "leave DTR and RTS as they are when the port closes (hang-up on close, HUPCL, is "
                     "cleared before the open and stays so), so that a board that resets on DTR is not "
                     "reset by this run's end nor by the next open");
    command.add_flag("--force", force,
                     "open the port even when it is the system console (which the kernel writes its "
                     "messages to, and a login may be running on)");
    command.add_option("--config", m_configPath,
                       "the configuration file of named ports (default $XDG_CONFIG_HOME/uartix/config, "
                       "or ~/.config/uartix/config)");
}

std::string LineOptions::configPath() const
{
    return m_configPath.empty() ? ConfigFile::defaultPath() : m_configPath;
}

std::string LineOptions::useProfile(const ConfigFile::Entry& entry, bool& known)
{
    known = true;
    if (entry.key == "port")
    {
        // PORT held the section's name until now, so it is replaced without asking whether the
        // command line gave it.
        settings.port = entry.value;
        return std::string();
    }
    if (entry.key == "baud")
    {
        // With a rate on the command line, the section's value is not even checked.
        if (m_baudOption->count() != 0)
            return std::string();
        std::string text = entry.value;
        const std::string problem = baudRate()(text);
        if (problem.empty())
            settings.baudRate = std::stoi(text);
        return problem;
    }
    if (entry.key == "frame")
    {
        if (m_frameOption->count() == 0)
            m_frame = entry.value;
        return std::string();
    }
    if (entry.key == "flow")
    {
        if (m_flowOption->count() == 0)
            m_flow = entry.value;
        return std::string();
    }
    known = false;
    return std::string();
}

bool LineOptions::apply()
{
    // Both setters run before the loop starts, so a bad frame does not keep the flow from being
    // tried; only the first problem is printed, the frame's before the flow's.
    for (const std::string& problem : {settings.setFrame(m_frame), settings.setFlow(m_flow)})
    {
        if (!problem.empty())
        {
            std::cerr << "uartix: " << problem << '\n';
            return false;
        }
    }
    return true;
}
