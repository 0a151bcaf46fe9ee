#include "ConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{
// A multiple of 8: /proc/self/pagemap, a regular file of no stated size,
// takes only reads of whole entries.
constexpr size_t kReadChunk = 64 * 1024;

std::string trimmed(const std::string& text)
{
    const char* const space = " \t\r";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "an unknown kind of file";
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
    m_error.clear();
    m_sections.clear();
    std::string text;
    return readAll(mustExist, text) && parse(text);
}

bool ConfigFile::readAll(bool mustExist, std::string& text)
{
    // Without O_NONBLOCK a FIFO with no writer would hold every command in
    // open(); what is not a regular file is refused before any read.
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
    {
        const int error = errno;
        // The default place need not exist, nor be open to this user (a
        // program run as another user with the same HOME).
        struct stat status;
        if (!mustExist && ::stat(m_path.c_str(), &status) != 0)
            return true;
        m_error = "cannot read " + m_path + ": " + std::strerror(error);
        return false;
    }
    const std::string most = std::to_string(kMaxFileBytes);
    struct stat status;
    if (::fstat(fd, &status) != 0)
        m_error = "cannot read " + m_path + ": " + std::strerror(errno);
    else if (!S_ISREG(status.st_mode))
        m_error = m_path + ": " + kindOf(status.st_mode) + ", not a regular file";
    else if (static_cast<unsigned long long>(status.st_size) > kMaxFileBytes)
        m_error = m_path + ": " + std::to_string(status.st_size) + " bytes, more than the " + most +
                  " a configuration file may have";
    // The size stated is not the last word: a file can grow meanwhile, and
    // some in /proc state none. The read stops one chunk past the bound.
    while (m_error.empty())
    {
        const size_t had = text.size();
        text.resize(had + kReadChunk);
        const ssize_t n = ::read(fd, &text[had], kReadChunk);
        const int error = errno;
        text.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n < 0 && error == EINTR)
            continue;
        if (n < 0)
            m_error = "cannot read " + m_path + ": " + std::strerror(error);
        else if (text.size() > kMaxFileBytes)
            m_error = m_path + ": more than the " + most + " bytes a configuration file may have";
        else if (n == 0)
            break;
    }
    ::close(fd);
    return m_error.empty();
}

bool ConfigFile::parse(const std::string& text)
{
    Section* section = nullptr;
    int number = 0;
    for (size_t start = 0; start < text.size();)
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string raw = text.substr(start, end - start);
        start = end + 1;
        ++number;
        const std::string where = m_path + ":" + std::to_string(number) + ": ";
        if (raw.size() > kMaxLineBytes)
        {
            m_error = where + "a line longer than " + std::to_string(kMaxLineBytes) + " bytes";
            return false;
        }
        // A value would end at the NUL wherever it is passed on as a C
        // string: a port path cut short could name another device.
        if (raw.find('\0') != std::string::npos)
        {
            m_error = where + "a NUL byte";
            return false;
        }
        const std::string line = trimmed(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line.front() == '[' && line.back() == ']')
        {
            const std::string name = trimmed(line.substr(1, line.size() - 2));
            if (name.empty())
            {
                m_error = where + "a section needs a name";
                return false;
            }
            section = &m_sections[name];
            continue;
        }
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

std::string ConfigFile::parseSwitch(const Entry& entry, bool& value)
{
    const std::string& v = entry.value;
    if (v == "yes" || v == "true" || v == "on" || v == "1")
        value = true;
    else if (v == "no" || v == "false" || v == "off" || v == "0")
        value = false;
    else
        return entry.key + " = " + v + " is not yes or no";
    return std::string();
}
