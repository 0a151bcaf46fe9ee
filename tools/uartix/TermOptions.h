// The options of `uartix term` beyond the line settings, on the command
// line and in a configuration file's section.
#ifndef UARTIX_TOOL_TERMOPTIONS_H
#define UARTIX_TOOL_TERMOPTIONS_H

#include <CLI/CLI.hpp>

#include <string>

#include "ConfigFile.h"
#include "TerminalSession.h"

class TermOptions
{
public:
    TerminalSession::Options options;

    void addTo(CLI::App& command);

    /// -t/--timestamp[=FORMAT] on @p command, the format named into
    /// @p format (left empty without the option); @p what ends its help.
    static CLI::Option* addTimestamp(CLI::App& command, std::string& format, const std::string& what);

    /// As LineOptions::useProfile, for the keys of this command.
    std::string useProfile(const ConfigFile::Entry& entry, bool& known);
    /// Whether @p key is one of this command's configuration keys.
    static bool isKey(const std::string& key);

    /// False, with the reason on standard error, when --map is not valid.
    bool apply();

private:
    std::string m_map;
    std::string m_timestamp; // the format -t named; empty without -t
    bool m_reconnect = false;
    bool m_noReconnect = false;
    CLI::Option* m_mapOption = nullptr;
    CLI::Option* m_echoOption = nullptr;
    CLI::Option* m_timestampOption = nullptr;
    CLI::Option* m_hexOption = nullptr;
    CLI::Option* m_logOption = nullptr;
    CLI::Option* m_reconnectOption = nullptr;
    CLI::Option* m_noReconnectOption = nullptr;
};

#endif // UARTIX_TOOL_TERMOPTIONS_H
