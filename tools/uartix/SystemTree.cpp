/*
 * Resolves the machine's folders once, at construction, and reads files, links and folders below
 * them. The path builders join a stored root and a relative name, and kernelName(), describe() and
 * nodeGroup() work on those paths. The static helpers take whole paths and report failure as an
 * empty result instead of an error, so a caller cannot tell a missing file from an empty one.
 */
#include "SystemTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Uartix/SerialPortInfo.h"

namespace
{

// A variable that is set but empty counts as unset. Trailing slashes go because the path builders
// add their own, so "/sys/" becomes "/sys"; a lone "/" stays.
std::string rootFrom(const char* variable, const char* fallback)
{
    const char* value = std::getenv(variable);
    std::string root = value != nullptr && *value != '\0' ? value : fallback;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

// Splits at colons and skips empty parts: "/a::/b" gives "/a" and "/b". After the last part start
// is size + 1, which ends the loop.
std::vector<std::string> rootsFrom(const char* variable, const char* fallback)
{
    std::vector<std::string> roots;
    const std::string text = rootFrom(variable, fallback);
    std::string::size_type start = 0;
    while (start <= text.size())
    {
        std::string::size_type end = text.find(':', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            roots.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return roots;
}

} // namespace

SystemTree::SystemTree()
    : m_sysfs(rootFrom("UARTIX_SYSFS_ROOT", "/sys"))
    , m_proc(rootFrom("UARTIX_PROC_ROOT", "/proc"))
    , m_dev(rootFrom("UARTIX_DEV_ROOT", "/dev"))
    , m_rulesDirs(rootsFrom("UARTIX_UDEV_RULES_DIRS",
                            "/etc/udev/rules.d:/run/udev/rules.d:/usr/lib/udev/rules.d:/lib/udev/rules.d"))
    , m_udevDb(rootFrom("UARTIX_UDEV_DB_DIR", "/run/udev/data"))
    , m_lockDirs(rootsFrom("UARTIX_LOCK_DIRS", "/run/lock:/var/lock"))
{
}

std::string SystemTree::kernelName(const std::string& port) const
{
    // A path under /dev/ is moved to the configured root. A bare name is tried as a by-id link
    // only when neither the device folder nor sysfs knows it, so a real tty name wins.
    std::string path = port;
    if (path.compare(0, 5, "/dev/") == 0)
        path = devFile(path.substr(5));
    else if (path.find('/') == std::string::npos && !exists(devFile(path)) &&
             !exists(sys("class/tty/" + path)))
        path = devFile("serial/by-id/" + path);
    // One link level is followed: a target of "../../ttyUSB0" gives "ttyUSB0". Where there is no
    // link, the path's own last part is the name.
    const std::string target = linkTarget(path);
    return lastComponent(target.empty() ? path : target);
}

bool SystemTree::describe(const std::string& name, tovenar::SerialPortInfo& info) const
{
    return tovenar::UartixInfo::describePort(name, info, m_sysfs, m_dev);
}

std::string SystemTree::nodeGroup(const std::string& name) const
{
    struct stat st;
    if (::stat(devFile(name).c_str(), &st) != 0)
        return std::string();
    // A group id without a name is given as its number, so an empty result is left for a node that
    // cannot be examined.
    const struct group* entry = ::getgrgid(st.st_gid);
    return entry != nullptr ? entry->gr_name : std::to_string(st.st_gid);
}

std::string SystemTree::read(const std::string& path, size_t limit)
{
    // Non-blocking: /dev/kmsg has no end, and says so with EAGAIN.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::string();
    std::string text;
    char buffer[8192];
    while (text.size() < limit)
    {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // EPIPE: a kernel record overwritten while it was read; go on.
        if (n < 0 && errno == EPIPE)
            continue;
        // End of file, EAGAIN and real errors all end the loop, and what was read until then is
        // kept.
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // The last block may overshoot the limit, since whole buffers are read: with a limit of 4096
    // the first read may bring 8192 bytes.
    return text.substr(0, limit);
}

std::string SystemTree::firstLine(const std::string& path)
{
    const std::string text = read(path, 4096);
    return text.substr(0, text.find('\n'));
}

std::string SystemTree::linkTarget(const std::string& path)
{
    char target[4096];
    // readlink() adds no terminating zero, so the string is built from the returned length.
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

std::vector<std::string> SystemTree::list(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* folder = ::opendir(dir.c_str());
    if (folder == nullptr)
        return names;
    while (const dirent* entry = ::readdir(folder))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    ::closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

bool SystemTree::exists(const std::string& path)
{
    struct stat st;
    // lstat() looks at the link itself, so a link whose target is gone still exists here.
    return ::lstat(path.c_str(), &st) == 0;
}

std::string SystemTree::lastComponent(const std::string& path)
{
    const std::string::size_type slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string SystemTree::hexId(int id)
{
    char text[8];
    // The mask keeps the text to four digits, which fit the buffer: 1027 gives "0403" and -1 gives
    // "ffff".
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(id) & 0xFFFFu);
    return text;
}
