#include "Uartix/SerialPortInfoUnixBase.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "PortScan.h"

namespace
{

const char* const kTtyDir = "/sys/class/tty/";
const char* const kDevPrefix = "/dev/";
const char* const kPtsDir = "/dev/pts/";

std::string withSlash(const std::string& dir)
{
    if (dir.empty() || dir.back() != '/')
        return dir + '/';
    return dir;
}

// Text after the last '/'; the whole text when there is none.
std::string lastComponent(const std::string& path)
{
    const std::string::size_type slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Drivers whose ttys may be placeholders with no UART behind them, so each
// is probed before it is listed. Since Linux 6.5 a serial-core tty's device
// is a port object on the "serial-base" bus, whose driver is "port" whatever
// the UART; before that an 8250 tty's device was bound to "serial8250".
bool needsProbe(const std::string& driver)
{
    return driver == "serial8250" || driver == "port";
}

// Lists `dir` unsorted and calls visit(name) for each entry from the last to
// the first, skipping "." and "..". Entries and the array are always freed.
// An unlistable folder visits nothing.
template <typename Visit>
void walkReversed(const std::string& dir, Visit visit)
{
    struct dirent** names = nullptr;
    const int count = ::scandir(dir.c_str(), &names, nullptr, nullptr);
    if (count < 0)
        return;
    int i = count - 1;
    try
    {
        for (; i >= 0; --i)
        {
            const char* name = names[i]->d_name;
            if (std::strcmp(name, "..") != 0 && std::strcmp(name, ".") != 0)
                visit(std::string(name));
            std::free(names[i]);
        }
    }
    catch (...)
    {
        // Only an allocation failure gets here; release what is left.
        for (; i >= 0; --i)
            std::free(names[i]);
        std::free(names);
        throw;
    }
    std::free(names);
}

} // namespace

std::string get_driver(const std::string& tty)
{
    std::string path = tty + "/device";
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return std::string();

    // One byte is kept back so the target is always zero-terminated.
    char target[1024];
    std::memset(target, 0, sizeof target);
    path += "/driver";
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0)
        return std::string();
    return lastComponent(std::string(target));
}

void register_comport(std::vector<std::string>& comList, std::vector<std::string>& comList8250,
                      const std::string& dir)
{
    const std::string driver = get_driver(dir);
    if (driver.empty())
        return;

    const std::string devicePath = kDevPrefix + lastComponent(dir);
    if (needsProbe(driver))
        comList8250.push_back(devicePath);
    else
        comList.push_back(devicePath);
}

void probe_serial8250_comports(std::vector<std::string>& comList,
                               std::vector<std::string> comList8250)
{
    probe_serial8250_comports(comList, std::move(comList8250), kDevPrefix);
}

void probe_serial8250_comports(std::vector<std::string>& comList,
                               std::vector<std::string> comList8250,
                               const std::string& deviceDir)
{
    const std::string prefix(kDevPrefix);
    const std::string folder = withSlash(deviceDir);
    for (const std::string& path : comList8250)
    {
        const std::string openPath = path.compare(0, prefix.size(), prefix) == 0
                                         ? folder + path.substr(prefix.size())
                                         : path;
        // Non-blocking so a port with modem control lines down does not hang
        // the scan; never our controlling terminal.
        const int fd = ::open(openPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            continue;

        struct serial_struct info;
        std::memset(&info, 0, sizeof info);
        // Placeholder ports report PORT_UNKNOWN (0).
        if (::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN)
            comList.push_back(path);
        ::close(fd);
    }
}

std::vector<std::string> getPortInfoListLinux()
{
    return getPortInfoListLinux(kTtyDir, kDevPrefix, kPtsDir);
}

std::vector<std::string> getPortInfoListLinux(const std::string& ttyDir,
                                              const std::string& deviceDir,
                                              const std::string& ptsDir)
{
    std::vector<std::string> comList;
    std::vector<std::string> comList8250;

    const std::string sysfs = withSlash(ttyDir);
    walkReversed(sysfs, [&](const std::string& name) {
        register_comport(comList, comList8250, sysfs + name);
    });

    probe_serial8250_comports(comList, comList8250, deviceDir);

    const std::string pts = withSlash(ptsDir);
    walkReversed(pts, [&](const std::string& name) {
        if (name != "ptmx")
            comList.push_back(pts + name);
    });

    return comList;
}

std::vector<tovenar::SerialPortInfo> getPortInfoList()
{
    return getPortInfoList(kTtyDir, kDevPrefix, kPtsDir);
}

std::vector<tovenar::SerialPortInfo> getPortInfoList(const std::string& ttyDir,
                                                     const std::string& deviceDir,
                                                     const std::string& ptsDir)
{
    std::vector<tovenar::SerialPortInfo> result;
    const std::vector<std::string> paths = getPortInfoListLinux(ttyDir, deviceDir, ptsDir);
    result.reserve(paths.size());
    tovenar::SerialPortInfo info;
    for (const std::string& path : paths)
    {
        info.portName = path;
        result.push_back(info);
    }
    return result;
}

UartixInfoUnixBase::UartixInfoUnixBase() : UartixInfoBase() {}

UartixInfoUnixBase::~UartixInfoUnixBase() {}

std::vector<tovenar::SerialPortInfo> UartixInfoUnixBase::availablePortInfos()
{
    // Nothing but memory exhaustion can throw in the scan; the caller gets
    // the worst case promised, an empty list, instead of an exception.
    try
    {
        return getPortInfoList();
    }
    catch (...)
    {
        return std::vector<tovenar::SerialPortInfo>();
    }
}
