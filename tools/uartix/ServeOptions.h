// The options of `uartix serve` beyond the line settings, on the command
// line and in a configuration file's section.
#ifndef UARTIX_TOOL_SERVEOPTIONS_H
#define UARTIX_TOOL_SERVEOPTIONS_H

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "ConfigFile.h"

class ServeOptions
{
public:
    /// "[HOST:]TCPPORT"; a bare port listens on 127.0.0.1 only.
    std::string listen = "2217";
    bool raw = false;
    unsigned int maxClients = 1;
    bool kickOld = false;
    /// More ports or sections served at once, after PORT.
    std::vector<std::string> more;

    void addTo(CLI::App& command);

    /// As LineOptions::useProfile, for the keys of this command.
    std::string useProfile(const ConfigFile::Entry& entry, bool& known);
    /// Whether @p key is one of this command's configuration keys.
    static bool isKey(const std::string& key);

private:
    CLI::Option* m_listenOption = nullptr;
    CLI::Option* m_rawOption = nullptr;
    CLI::Option* m_maxClientsOption = nullptr;
    CLI::Option* m_kickOldOption = nullptr;
};

#endif // UARTIX_TOOL_SERVEOPTIONS_H
