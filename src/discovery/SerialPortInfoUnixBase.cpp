#include "Uartix/SerialPortInfoUnixBase.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "discovery/PortScan.h"

namespace
{

const char* const kTtyDir = "/sys/class/tty/";
const char* const kDevPrefix = "/dev/";
const char* const kPtsDir = "/dev/pts/";
const char* const kByIdDir = "/dev/serial/by-id/";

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

// Target of the symbolic link `path`, cut to 1023 bytes; empty when it is
// no link or cannot be read.
std::string linkTarget(const std::string& path)
{
    // One byte is kept back so the target is always zero-terminated.
    char target[1024];
    std::memset(target, 0, sizeof target);
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0)
        return std::string();
    return std::string(target);
}

// Last component of a link's target: the name of a sysfs "driver" or
// "subsystem" link.
std::string linkName(const std::string& path)
{
    const std::string target = linkTarget(path);
    return target.empty() ? target : lastComponent(target);
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Reads a sysfs attribute, minus the newline the kernel ends it with. An
// attribute is at most a page, so one read gets all of it.
bool readAttribute(const std::string& path, std::string& value)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    ssize_t length;
    do
        length = ::read(fd, buffer, sizeof buffer);
    while (length < 0 && errno == EINTR);
    ::close(fd);
    if (length < 0)
        return false;
    value.assign(buffer, static_cast<size_t>(length));
    if (!value.empty() && value.back() == '\n')
        value.pop_back();
    return true;
}

// A number of at most 8 digits in `base` that is no greater than `max`, or
// -1: what idVendor ("0403"), bInterfaceNumber ("01") and a tty's "type"
// ("4") hold.
int numberAttribute(const std::string& path, int base, int max)
{
    std::string text;
    if (!readAttribute(path, text) || text.empty() || text.size() > 8)
        return -1;
    for (const char c : text)
    {
        const bool digit = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                      : (c >= '0' && c <= '9');
        if (!digit)
            return -1;
    }
    const long value = std::strtol(text.c_str(), nullptr, base);
    return value <= max ? static_cast<int>(value) : -1;
}

// Opens deviceFolder/<name> for a candidate "/dev/<name>" and asks it
// whether a UART of known type is there. Non-blocking so a port with modem
// control lines down does not hang the scan; never our controlling terminal.
bool probeByOpening(const std::string& path, const std::string& deviceFolder)
{
    const std::string prefix(kDevPrefix);
    const std::string openPath = path.compare(0, prefix.size(), prefix) == 0
                                     ? deviceFolder + path.substr(prefix.size())
                                     : path;
    const int fd = ::open(openPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;

    struct serial_struct info;
    std::memset(&info, 0, sizeof info);
    // Placeholder ports report PORT_UNKNOWN (0).
    const bool known = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    ::close(fd);
    return known;
}

// `path` with "." and ".." resolved by text alone, without a trailing '/'.
// Links are not followed: by-id targets are compared as udev wrote them.
std::string lexicallyNormal(const std::string& path)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (start <= path.size())
    {
        std::string::size_type end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..")
        {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (path.empty() || path[0] != '/')
                parts.push_back(part);
        }
        else if (!part.empty() && part != ".")
        {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out = !path.empty() && path[0] == '/' ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i)
        out += (i == 0 ? "" : "/") + parts[i];
    return out;
}

// The levels of the device tree sysfs shows between a tty and /sys/devices
// are few (a USB port behind a few hubs is under a dozen); the bound only
// stops a malformed tree from being walked to the root of the file system.
const int kMaxDeviceDepth = 64;

// Set when a scan is to go on to its end.
const std::atomic<bool> kNeverStop{false};

// Probes the candidates of comList8250 in order, as the overload with both
// folders documents; false once @p stop is set, before the next candidate.
// A probe reads a file and may open a device: a stopped watcher must not
// wait for many of them, nor for one that is slow.
bool probeCandidates(std::vector<std::string>& comList, const std::vector<std::string>& comList8250,
                     const std::string& ttyDir, const std::string& deviceDir,
                     const std::atomic<bool>& stop)
{
    const std::string sysfs = withSlash(ttyDir);
    const std::string folder = withSlash(deviceDir);
    for (const std::string& path : comList8250)
    {
        if (stop.load())
            return false;
        // serial-core publishes the UART type TIOCGSERIAL would report, so
        // the device is opened only on a kernel that does not.
        const int type = read_uart_type(sysfs + lastComponent(path));
        const bool known = type < 0 ? probeByOpening(path, folder) : type != PORT_UNKNOWN;
        if (known)
            comList.push_back(path);
    }
    return true;
}

// Lists the ttys the scan keeps: the sysfs part in its final order, then the
// pseudo-terminals. False, with the lists incomplete, once @p stop is set
// before a probe.
bool collectPorts(const std::string& ttyDir, const std::string& deviceDir,
                  const std::string& ptsDir, std::vector<std::string>& sysfsPart,
                  std::vector<std::string>& ptsPart, const std::atomic<bool>& stop)
{
    std::vector<std::string> comList8250;

    const std::string sysfs = withSlash(ttyDir);
    walkReversed(sysfs, [&](const std::string& name) {
        register_comport(sysfsPart, comList8250, sysfs + name);
    });

    if (!probeCandidates(sysfsPart, comList8250, ttyDir, deviceDir, stop))
        return false;

    const std::string pts = withSlash(ptsDir);
    walkReversed(pts, [&](const std::string& name) {
        if (name != "ptmx")
            ptsPart.push_back(pts + name);
    });
    return true;
}

// The scan of the four-folder overload, given up as the one with a stop
// flag documents; defined beside the overloads.
bool scanPorts(const std::string& ttyDir, const std::string& deviceDir, const std::string& ptsDir,
               const std::string& byIdDir, const std::atomic<bool>& stop,
               std::vector<tovenar::SerialPortInfo>& out);

} // namespace

std::string withSlash(const std::string& dir)
{
    if (dir.empty() || dir.back() != '/')
        return dir + '/';
    return dir;
}

std::string get_driver(const std::string& tty)
{
    std::string path = tty + "/device";
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return std::string();
    return linkName(path + "/driver");
}

int read_uart_type(const std::string& tty)
{
    return numberAttribute(tty + "/type", 10, INT_MAX);
}

void read_port_identity(const std::string& tty, tovenar::SerialPortInfo& info)
{
    char resolved[PATH_MAX];
    if (::realpath((tty + "/device").c_str(), resolved) == nullptr)
        return;

    std::string level(resolved);
    int interfaceNumber = tovenar::NoUsbId;
    bool driverRead = false;
    for (int depth = 0; depth < kMaxDeviceDepth; ++depth)
    {
        const std::string name = lastComponent(level);
        // "devices" is the top of the kernel's device tree.
        if (name.empty() || name == "devices")
            break;

        const std::string subsystem = linkName(level + "/subsystem");
        // Since Linux 6.5 a serial-core tty hangs off a port and a controller
        // object of the serial-base bus, bound to the drivers "port" and
        // "ctrl" whatever the UART; the driver worth naming is above them.
        if (!driverRead && subsystem != "serial-base")
        {
            info.driver = linkName(level + "/driver");
            driverRead = true;
        }

        if (subsystem == "usb")
        {
            // A USB tty hangs off an interface, which hangs off the device.
            if (exists(level + "/idVendor"))
            {
                info.kind = tovenar::UsbPort;
                info.vendorId = numberAttribute(level + "/idVendor", 16, 0xFFFF);
                info.productId = numberAttribute(level + "/idProduct", 16, 0xFFFF);
                readAttribute(level + "/serial", info.serialNumber);
                readAttribute(level + "/manufacturer", info.manufacturer);
                readAttribute(level + "/product", info.product);
                info.interfaceNumber = interfaceNumber;
                info.location = name;
                break;
            }
            if (interfaceNumber == tovenar::NoUsbId)
                interfaceNumber = numberAttribute(level + "/bInterfaceNumber", 16, 0xFF);
        }
        else if (subsystem == "pci")
        {
            info.kind = tovenar::PciPort;
            info.location = name;
            break;
        }
        else if (subsystem == "platform" || subsystem == "amba" || subsystem == "pnp")
        {
            info.kind = tovenar::PlatformPort;
            break;
        }

        const std::string::size_type slash = level.find_last_of('/');
        if (slash == std::string::npos || slash == 0)
            break;
        level.erase(slash);
    }
    if (info.driver.empty())
        info.driver = get_driver(tty);
}

std::vector<std::string> read_console_names(const std::string& ttyDir)
{
    std::vector<std::string> names;
    std::string text;
    if (!readAttribute(withSlash(ttyDir) + "console/active", text))
        return names;
    std::string::size_type start = 0;
    while (start < text.size())
    {
        const std::string::size_type end = text.find_first_of(" \t\n", start);
        const std::string name = text.substr(start, end == std::string::npos ? end : end - start);
        if (!name.empty())
            names.push_back(name);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return names;
}

std::map<std::string, std::string> list_by_id_aliases(const std::string& byIdDir,
                                                      const std::string& deviceDir)
{
    const std::string folder = withSlash(byIdDir);
    std::vector<std::string> names;
    walkReversed(folder, [&](const std::string& name) { names.push_back(name); });
    // Byte order, so that of several links to one port the same one wins on
    // every machine and in every locale.
    std::sort(names.begin(), names.end());

    const std::string devices = lexicallyNormal(deviceDir);
    std::map<std::string, std::string> aliases;
    for (const std::string& name : names)
    {
        const std::string target = linkTarget(folder + name);
        if (target.empty())
            continue;
        const std::string resolved =
            lexicallyNormal(target[0] == '/' ? target : folder + target);
        const std::string::size_type slash = resolved.find_last_of('/');
        if (slash == std::string::npos)
            continue;
        const std::string parent = slash == 0 ? "/" : resolved.substr(0, slash);
        if (parent == devices)
            aliases.emplace(resolved.substr(slash + 1), folder + name);
    }
    return aliases;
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
    probe_serial8250_comports(comList, std::move(comList8250), kTtyDir, kDevPrefix);
}

void probe_serial8250_comports(std::vector<std::string>& comList,
                               std::vector<std::string> comList8250,
                               const std::string& deviceDir)
{
    const std::string folder = withSlash(deviceDir);
    for (const std::string& path : comList8250)
    {
        if (probeByOpening(path, folder))
            comList.push_back(path);
    }
}

void probe_serial8250_comports(std::vector<std::string>& comList,
                               std::vector<std::string> comList8250,
                               const std::string& ttyDir, const std::string& deviceDir)
{
    probeCandidates(comList, comList8250, ttyDir, deviceDir, kNeverStop);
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
    std::vector<std::string> ptsPart;
    collectPorts(ttyDir, deviceDir, ptsDir, comList, ptsPart, kNeverStop);
    comList.insert(comList.end(), ptsPart.begin(), ptsPart.end());
    return comList;
}

std::vector<tovenar::SerialPortInfo> getPortInfoList()
{
    return getPortInfoList(kTtyDir, kDevPrefix, kPtsDir, kByIdDir);
}

std::vector<tovenar::SerialPortInfo> getPortInfoList(const std::string& ttyDir,
                                                     const std::string& deviceDir,
                                                     const std::string& ptsDir)
{
    std::vector<tovenar::SerialPortInfo> result;
    getPortInfoList(ttyDir, deviceDir, ptsDir, kNeverStop, result);
    return result;
}

bool getPortInfoList(const std::string& ttyDir, const std::string& deviceDir,
                     const std::string& ptsDir, const std::atomic<bool>& stop,
                     std::vector<tovenar::SerialPortInfo>& out)
{
    return scanPorts(ttyDir, deviceDir, ptsDir, withSlash(deviceDir) + "serial/by-id/", stop, out);
}

std::vector<tovenar::SerialPortInfo> getPortInfoList(const std::string& ttyDir,
                                                     const std::string& deviceDir,
                                                     const std::string& ptsDir,
                                                     const std::string& byIdDir)
{
    std::vector<tovenar::SerialPortInfo> result;
    scanPorts(ttyDir, deviceDir, ptsDir, byIdDir, kNeverStop, result);
    return result;
}

namespace
{

bool scanPorts(const std::string& ttyDir, const std::string& deviceDir, const std::string& ptsDir,
               const std::string& byIdDir, const std::atomic<bool>& stop,
               std::vector<tovenar::SerialPortInfo>& out)
{
    std::vector<std::string> sysfsPart;
    std::vector<std::string> ptsPart;
    if (!collectPorts(ttyDir, deviceDir, ptsDir, sysfsPart, ptsPart, stop))
        return false;

    std::vector<tovenar::SerialPortInfo> result;
    result.reserve(sysfsPart.size() + ptsPart.size());

    const std::string sysfs = withSlash(ttyDir);
    const std::vector<std::string> consoles = read_console_names(sysfs);
    const auto isConsole = [&consoles](const std::string& path) {
        const std::string prefix(kDevPrefix);
        return path.compare(0, prefix.size(), prefix) == 0 &&
               std::find(consoles.begin(), consoles.end(), path.substr(prefix.size())) != consoles.end();
    };
    const std::map<std::string, std::string> aliases =
        sysfsPart.empty() ? std::map<std::string, std::string>()
                          : list_by_id_aliases(byIdDir, deviceDir);
    for (const std::string& path : sysfsPart)
    {
        if (stop.load())
            return false;
        tovenar::SerialPortInfo info;
        info.portName = path;
        const std::string name = lastComponent(path);
        read_port_identity(sysfs + name, info);
        const auto alias = aliases.find(name);
        if (alias != aliases.end())
            info.byIdPath = alias->second;
        info.systemConsole = isConsole(path);
        result.push_back(std::move(info));
    }
    for (const std::string& path : ptsPart)
    {
        tovenar::SerialPortInfo info;
        info.portName = path;
        info.kind = tovenar::PseudoTerminalPort;
        info.systemConsole = isConsole(path);
        result.push_back(std::move(info));
    }
    out.swap(result);
    return true;
}

} // namespace

std::vector<tovenar::SerialPortInfo> filter_by_usb_id(
    const std::vector<tovenar::SerialPortInfo>& ports, int vendorId, int productId,
    const std::string& serialNumber)
{
    std::vector<tovenar::SerialPortInfo> result;
    // NoUsbId, or any other value no USB id can have, matches nothing: it
    // must not pick out every port without ids.
    if (vendorId < 0 || vendorId > 0xFFFF || productId < 0 || productId > 0xFFFF)
        return result;
    for (const tovenar::SerialPortInfo& info : ports)
    {
        if (info.vendorId == vendorId && info.productId == productId &&
            (serialNumber.empty() || info.serialNumber == serialNumber))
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

std::vector<tovenar::SerialPortInfo> UartixInfoUnixBase::findPortInfos(
    int vendorId, int productId, const std::string& serialNumber)
{
    // As in availablePortInfos(): only memory exhaustion can throw here.
    try
    {
        return filter_by_usb_id(getPortInfoList(), vendorId, productId, serialNumber);
    }
    catch (...)
    {
        return std::vector<tovenar::SerialPortInfo>();
    }
}

bool UartixInfoUnixBase::describePort(const std::string& portName, tovenar::SerialPortInfo& info,
                                      const std::string& sysfsRoot, const std::string& devRoot)
{
    const std::string name = lastComponent(portName);
    info = tovenar::SerialPortInfo();
    info.portName = kDevPrefix + name;
    // As in availablePortInfos(): only memory exhaustion can throw here.
    try
    {
        const std::string tty = withSlash(sysfsRoot) + "class/tty/" + name;
        if (name.empty() || !exists(tty))
            return false;
        read_port_identity(tty, info);
        const std::string dev = withSlash(devRoot);
        const std::map<std::string, std::string> aliases =
            list_by_id_aliases(dev + "serial/by-id/", dev);
        const auto alias = aliases.find(name);
        if (alias != aliases.end())
            info.byIdPath = kByIdDir + lastComponent(alias->second);
        return true;
    }
    catch (...)
    {
        info = tovenar::SerialPortInfo();
        info.portName = kDevPrefix + name;
        return false;
    }
}
