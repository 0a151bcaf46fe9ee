#include "ConsolePorts.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace
{
// /dev/console: whatever tty the kernel's console is, this node is it too.
const dev_t kConsoleNode = makedev(5, 1);
} // namespace

ConsolePorts::ConsolePorts(const std::vector<tovenar::SerialPortInfo>& ports)
{
    m_devices.insert(kConsoleNode);
    for (const tovenar::SerialPortInfo& port : ports)
    {
        struct stat status;
        // stat() alone: the console is never opened to be told apart.
        if (port.systemConsole && ::stat(port.portName.c_str(), &status) == 0 && S_ISCHR(status.st_mode))
            m_devices.insert(status.st_rdev);
    }
}

bool ConsolePorts::contains(const std::string& path) const
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode) &&
           m_devices.count(status.st_rdev) != 0;
}
