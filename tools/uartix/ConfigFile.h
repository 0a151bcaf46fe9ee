// Named ports and their settings, read from $XDG_CONFIG_HOME/uartix/config
// (~/.config/uartix/config without it) or the file given with --config:
//
//   # comment
//   [arduino]
//   port = /dev/serial/by-id/usb-Arduino_Uno_1234-if00
//   baud = 115200
//   local-echo = yes
//
// A section's keys are the long option names of the commands; an option
// given on the command line wins over the file.
#ifndef UARTIX_TOOL_CONFIGFILE_H
#define UARTIX_TOOL_CONFIGFILE_H

#include <map>
#include <string>
#include <vector>

class ConfigFile
{
public:
    /// A section's keys in file order, each with its line number.
    struct Entry
    {
        std::string key;
        std::string value;
        int line;
    };
    using Section = std::vector<Entry>;

    /// The default place; empty when neither XDG_CONFIG_HOME nor HOME is set.
    static std::string defaultPath();

    /// Reads @p path. A missing file is an empty configuration unless
    /// @p mustExist. False, with the reason in error(), when it cannot be
    /// read or a line is neither a section, a key = value pair, a comment
    /// nor empty.
    bool load(const std::string& path, bool mustExist);

    /// The section named @p name, or nullptr.
    const Section* find(const std::string& name) const;

    const std::string& path() const { return m_path; }
    const std::string& error() const { return m_error; }

private:
    std::string m_path;
    std::string m_error;
    std::map<std::string, Section> m_sections;
};

#endif // UARTIX_TOOL_CONFIGFILE_H
