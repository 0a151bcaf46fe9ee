/*
 * Gathers the settings of the term command from the command line and from a configuration section
 * into the options of a terminal session. addTo() registers the options and comes first,
 * useProfile() then fills in what the command line left open, and apply() comes last to turn the
 * raw texts for the mapping, the time format and reconnecting into their final form.
 */
#include "TermOptions.h"

#include <iostream>

namespace
{
const char* const kKeys[] = {"map", "local-echo", "timestamp", "hex", "log", "reconnect"};

} // namespace

void TermOptions::addTo(CLI::App& command)
{
    m_hexOption = command.add_flag("--hex", options.hex, "show received bytes as a hexadecimal dump (Ctrl-T x toggles)");
    m_logOption = command.add_option("--log", options.logPath,
                                     "append the received bytes, as received, to FILE (Ctrl-T f toggles)");
    m_echoOption = command.add_flag("-e,--local-echo", options.localEcho,
                                    "show the keys sent to the port (Ctrl-T e toggles)");
    m_timestampOption = addTimestamp(command, m_timestamp, "on screen and in the log (Ctrl-T t toggles)");
    m_mapOption = command.add_option("-m,--map", m_map,
                                     "comma-separated mappings of received (I...) and typed (O...) "
                                     "characters: " + CharMapper::describe());
    m_reconnectOption = command.add_flag("--reconnect", m_reconnect,
                                         "when the port is lost, wait for it to come back under the "
                                         "same path and reopen it (the default)");
    m_noReconnectOption =
        command.add_flag("--no-reconnect", m_noReconnect, "end with status 1 when the port is lost");
    // Giving both flags is an error when the command line is parsed, so apply() needs to look at
    // only one of them.
    m_reconnectOption->excludes(m_noReconnectOption);
}

CLI::Option* TermOptions::addTimestamp(CLI::App& command, std::string& format, const std::string& what)
{
    // The {time} in the names is the value a bare -t or --timestamp stores; another format has to
    // be attached with an equals sign.
    return command
        .add_flag("-t{time},--timestamp{time}", format,
                  "put the time before every received line, " + what +
                      "; --timestamp=FORMAT: time (of day, the default), iso (with the date), "
                      "elapsed (seconds since the start) or delta (since the line before)")
        ->check(CLI::Validator(
            [](std::string& text) {
                // The parsed format is thrown away: the check only judges the name, and the text
                // is parsed again in apply().
                LineStamper::Format parsed = LineStamper::Format::Time;
                return LineStamper::parseFormat(text, parsed);
            },
            "FORMAT"));
}

bool TermOptions::isKey(const std::string& key)
{
    for (const char* known : kKeys)
        if (key == known)
            return true;
    return false;
}

std::string TermOptions::useProfile(const ConfigFile::Entry& entry, bool& known)
{
    known = isKey(entry.key);
    if (!known)
        return std::string();
    if (entry.key == "map")
    {
        if (m_mapOption->count() == 0)
            m_map = entry.value;
        return std::string();
    }
    if (entry.key == "log")
    {
        if (m_logOption->count() == 0)
            options.logPath = entry.value;
        return std::string();
    }
    // timestamp = iso turns them on in that format.
    LineStamper::Format format = options.stampFormat;
    // A value that names no format falls through to parseSwitch() below, so the key works as a
    // plain switch too.
    if (entry.key == "timestamp" && LineStamper::parseFormat(entry.value, format).empty())
    {
        // Tested inside the branch, so a format name outranked by the command line is still
        // accepted and does not reach parseSwitch().
        if (m_timestampOption->count() == 0)
        {
            options.timestamps = true;
            options.stampFormat = format;
        }
        return std::string();
    }
    bool value = false;
    const std::string problem = ConfigFile::parseSwitch(entry, value);
    if (!problem.empty())
        return problem;
    // Each switch is taken only when its option was not on the command line. For reconnect either
    // of the two flags outranks the section, and the value is stored inverted: a false value sets
    // m_noReconnect.
    if (entry.key == "local-echo" && m_echoOption->count() == 0)
        options.localEcho = value;
    else if (entry.key == "timestamp" && m_timestampOption->count() == 0)
        options.timestamps = value;
    else if (entry.key == "hex" && m_hexOption->count() == 0)
        options.hex = value;
    else if (entry.key == "reconnect" && m_reconnectOption->count() == 0 && m_noReconnectOption->count() == 0)
        m_noReconnect = !value;
    return std::string();
}

// Call it once the command line and the section have both been read, since it overwrites
// options.reconnect and parses m_map as it then stands.
bool TermOptions::apply()
{
    options.reconnect = !m_noReconnect;
    if (m_timestampOption->count() != 0)
    {
        // The option's check took the name already.
        options.timestamps = true;
        LineStamper::parseFormat(m_timestamp, options.stampFormat);
    }
    // The mapping is parsed here and not in useProfile(), so a text from either source gets the
    // same check and the same message.
    const std::string problem = options.mapper.parse(m_map);
    if (!problem.empty())
    {
        std::cerr << "uartix: " << problem << '\n';
        return false;
    }
    return true;
}
