// The options of every command that opens a port: the port, its rate,
// frame and flow control, and the configuration file that can name ports.
#ifndef UARTIX_TOOL_LINEOPTIONS_H
#define UARTIX_TOOL_LINEOPTIONS_H

#include <CLI/CLI.hpp>

#include <string>

#include "ConfigFile.h"
#include "LineSettings.h"

class LineOptions
{
public:
    LineSettings settings;
    /// --force: open the port even when it is the system console.
    bool force = false;

    void addTo(CLI::App& command);

    /// The configuration file to read: --config, or the default place.
    std::string configPath() const;
    bool configGiven() const { return !m_configPath.empty(); }

    /// Takes @p entry of the section that PORT named, unless the command
    /// line gave that option; @p known tells whether the key is one of
    /// these options. Empty when taken, otherwise what is wrong.
    std::string useProfile(const ConfigFile::Entry& entry, bool& known);

    /// False, with the reason on standard error, when frame or flow is not valid.
    bool apply();

    /// The baud rate check: a whole number from 1 to INT_MAX, told in words.
    static CLI::Validator baudRate();
    /// A count of bytes or milliseconds: a whole number, told in words.
    static CLI::Validator wholeNumber(const std::string& what);

private:
    std::string m_frame = "8N1";
    std::string m_flow = "none";
    std::string m_configPath;
    CLI::Option* m_baudOption = nullptr;
    CLI::Option* m_frameOption = nullptr;
    CLI::Option* m_flowOption = nullptr;
};

#endif // UARTIX_TOOL_LINEOPTIONS_H
