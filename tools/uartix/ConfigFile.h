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
// given on the command line wins over the file. Only a regular file of at
// most kMaxFileBytes, in lines of at most kMaxLineBytes, is read.
#ifndef UARTIX_TOOL_CONFIGFILE_H
#define UARTIX_TOOL_CONFIGFILE_H

#include <cstddef>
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

    static constexpr size_t kMaxFileBytes = 1024 * 1024;
    static constexpr size_t kMaxLineBytes = 4096;

    /// The default place; empty when neither XDG_CONFIG_HOME nor HOME is set.
    static std::string defaultPath();

    /// Reads @p path. A missing file is an empty configuration unless
    /// @p mustExist. False, with the reason in error(), when it cannot be
    /// read, is not a regular file, is over a bound, has a NUL byte or a
    /// line that is neither a section, a key = value pair, a comment nor
    /// empty. Never waits for a writer (a FIFO is refused, not opened
    /// blocking).
    bool load(const std::string& path, bool mustExist);

    /// A yes/no entry: yes/no, true/false, on/off, 1/0 into @p value; an
    /// empty string when taken, otherwise what is wrong.
    static std::string parseSwitch(const Entry& entry, bool& value);

    /// The section named @p name, or nullptr.
    const Section* find(const std::string& name) const;

    const std::string& path() const { return m_path; }
    const std::string& error() const { return m_error; }

private:
    /// The whole file into @p text, within the bounds; empty when it is
    /// missing and need not exist.
    bool readAll(bool mustExist, std::string& text);
    bool parse(const std::string& text);

    std::string m_path;
    std::string m_error;
    std::map<std::string, Section> m_sections;
};

#endif // UARTIX_TOOL_CONFIGFILE_H
