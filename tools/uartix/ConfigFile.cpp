/*
 * Reads an INI-like file line by line into a map from section name to its entries. load() trims
 * each line, then takes it as blank or comment, section header or key = value, and stops at the
 * first line that fits none of these. Keys are not interpreted here; find() hands a whole section
 * to the caller.
 */
#include "ConfigFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace
{
std::string trimmed(const std::string& text)
{
    const char* const space = " \t\r";
    const size_t first = text.find_first_not_of(space);
    // Blank text has to leave here, since substr() throws when it starts at npos.
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}
} // namespace

std::string ConfigFile::defaultPath()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is passed over in favour of HOME.
    if (xdg != nullptr && *xdg == '/')
        return std::string(xdg) + "/uartix/config";
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
        return std::string(home) + "/.config/uartix/config";
    return std::string();
}

bool ConfigFile::load(const std::string& path, bool mustExist)
{
    m_path = path;
    m_sections.clear();
    std::ifstream in(path);
    if (!in)
    {
        // The default place need not exist, nor be open to this user (a
        // program run as another user with the same HOME).
        struct stat status;
        // A file that stat() finds but that cannot be opened is still an error, even at the
        // default place.
        if (!mustExist && ::stat(path.c_str(), &status) != 0)
            return true;
        m_error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    Section* section = nullptr;
    int number = 0;
    for (std::string raw; std::getline(in, raw);)
    {
        ++number;
        const std::string line = trimmed(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (line.front() == '[' && line.back() == ']')
        {
            const std::string name = trimmed(line.substr(1, line.size() - 2));
            if (name.empty())
            {
                m_error = where + "a section needs a name";
                return false;
            }
            // A repeated header continues the earlier section. The pointer stays good while others
            // are added, because std::map does not move its elements.
            section = &m_sections[name];
            continue;
        }
        // The first '=' splits the line, so "key = a=b" gives the value "a=b"; a value may be
        // empty, a key may not.
        const size_t equals = line.find('=');
        if (equals == std::string::npos || trimmed(line.substr(0, equals)).empty())
        {
            m_error = where + "expected [name] or key = value";
            return false;
        }
        if (section == nullptr)
        {
            m_error = where + "a key before the first [name]";
            return false;
        }
        section->push_back({trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1)), number});
    }
    return true;
}

const ConfigFile::Section* ConfigFile::find(const std::string& name) const
{
    // The pointer returned lasts until the next load(), which clears the map.
    const auto found = m_sections.find(name);
    return found == m_sections.end() ? nullptr : &found->second;
}
