#include "OwnTerminals.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace
{
const char* const kOwn = "this session's terminal";

/// The controlling terminal's device number from /proc/self/stat (field 7),
/// 0 when there is none; no open of /dev/tty, which could block or fail.
dev_t controllingTerminal()
{
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name (field 2) may hold spaces and parentheses: skip past its last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    long long parent, group, session, ttyNr = 0;
    fields >> state >> parent >> group >> session >> ttyNr;
    if (!fields || ttyNr <= 0)
        return 0;
    // The kernel's encoding: minor bits 0-7 and 20-31, major bits 8-19.
    const unsigned long long nr = static_cast<unsigned long long>(ttyNr);
    return makedev((nr >> 8) & 0xFFF, (nr & 0xFF) | ((nr >> 12) & 0xFFF00));
}

/// The leading number of @p text (tmux's "socket,pid,session" and screen's
/// "pid.name" both carry the server's pid), 0 when there is none.
pid_t pidIn(const char* text, char before)
{
    if (text == nullptr)
        return 0;
    const char* start = text;
    if (before != '\0')
    {
        start = std::strchr(text, before);
        if (start == nullptr)
            return 0;
        ++start;
    }
    return static_cast<pid_t>(std::strtol(start, nullptr, 10));
}
} // namespace

OwnTerminals::OwnTerminals()
{
    for (int fd = 0; fd <= 2; ++fd)
    {
        struct stat status;
        if (::isatty(fd) && ::fstat(fd, &status) == 0)
            addDevice(status.st_rdev, kOwn);
    }
    if (const dev_t tty = controllingTerminal())
        addDevice(tty, kOwn);
    addMultiplexerPtys(pidIn(std::getenv("TMUX"), ','), "a tmux pane of this session");
    addMultiplexerPtys(pidIn(std::getenv("STY"), '\0'), "a screen window of this session");
}

void OwnTerminals::addDevice(dev_t device, const char* why)
{
    m_devices.emplace(device, why); // the first reason, the closest one, stays
}

void OwnTerminals::addMultiplexerPtys(pid_t server, const char* why)
{
    if (server <= 0)
        return;
    const std::string folder = "/proc/" + std::to_string(server) + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    if (fds == nullptr)
        return; // another user's server, or gone: nothing can be told
    while (const dirent* entry = ::readdir(fds))
    {
        char target[64];
        const ssize_t n = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (std::strcmp(target, "/dev/ptmx") != 0 && std::strcmp(target, "/dev/pts/ptmx") != 0)
            continue;
        // The kernel names the slave of a master descriptor in its fdinfo.
        std::ifstream info("/proc/" + std::to_string(server) + "/fdinfo/" + entry->d_name);
        for (std::string line; std::getline(info, line);)
        {
            if (line.compare(0, 10, "tty-index:") != 0)
                continue;
            struct stat status;
            const std::string slave = "/dev/pts/" + std::to_string(std::atoi(line.c_str() + 10));
            if (::stat(slave.c_str(), &status) == 0 && S_ISCHR(status.st_mode))
                addDevice(status.st_rdev, why);
        }
    }
    ::closedir(fds);
}

std::string OwnTerminals::reason(const std::string& path) const
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISCHR(status.st_mode))
        return std::string();
    const auto found = m_devices.find(status.st_rdev);
    return found == m_devices.end() ? std::string() : found->second;
}
