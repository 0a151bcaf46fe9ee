#include "wire/ReceiveTrigger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#  include <sys/sysmacros.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "discovery/PortScan.h"

namespace uartix_detail
{

namespace
{

/// The level held in @p path: a byte count, or -1 with errno set.
/// ENOENT means the driver offers no such attribute.
int readLevel(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return -1;
    char text[32];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    const int readErrno = errno;
    ::close(fd);
    if (n <= 0)
    {
        errno = n == 0 ? EINVAL : readErrno;
        return -1;
    }
    text[n] = '\0';
    char* end = nullptr;
    const long level = std::strtol(text, &end, 10);
    if (end == text || level < 1 || level > 4096)
    {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(level);
}

/// Writes @p level into @p path; false with errno set.
bool writeLevel(const std::string& path, int level)
{
    // Truncated so that a shorter number replaces a longer one in a plain
    // file too; sysfs takes the write as a whole either way.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd == -1)
        return false;
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%d", level);
    const ssize_t n = ::write(fd, text, static_cast<std::size_t>(length));
    const int writeErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (n != length)
    {
        errno = n < 0 ? writeErrno : EIO;
        return false;
    }
    return closed;
}

} // namespace

ReceiveTrigger::ReceiveTrigger(const std::string& charDeviceDir) : m_dir(withSlash(charDeviceDir))
{
}

std::string ReceiveTrigger::attributeOf(int fd) const
{
#ifdef __linux__
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return std::string();
    char number[32];
    std::snprintf(number, sizeof number, "%u:%u", major(st.st_rdev), minor(st.st_rdev));
    return m_dir + number + "/rx_trig_bytes";
#else
    (void)fd;
    return std::string();
#endif
}

ReceiveTrigger::Result ReceiveTrigger::lower(int fd)
{
    const std::string path = attributeOf(fd);
    if (path.empty())
        return TriggerNotOffered;
    tovenar::IAutoLock lock(&m_mutex);
    const int now = readLevel(path);
    if (now == -1)
        return errno == ENOENT ? TriggerNotOffered : TriggerRefused;
    if (now == 1)
    {
        if (m_noted == -1)
            m_noted = now;
        return TriggerSet;
    }
    if (!writeLevel(path, 1))
        return TriggerRefused; // nothing changed: nothing to put back
    if (m_noted == -1)
        m_noted = now;
    return TriggerSet;
}

ReceiveTrigger::Result ReceiveTrigger::restore(int fd)
{
    tovenar::IAutoLock lock(&m_mutex);
    if (m_noted == -1)
        return TriggerNotOffered;
    const std::string path = attributeOf(fd);
    const int now = path.empty() ? -1 : readLevel(path);
    if (path.empty() || (now == -1 && errno == ENOENT))
    {
        m_noted = -1; // not this device's setting, or the device went
        return TriggerNotOffered;
    }
    if (now != m_noted && !writeLevel(path, m_noted))
        return TriggerRefused; // still noted: a later call tries again
    m_noted = -1;
    return TriggerSet;
}

} // namespace uartix_detail
