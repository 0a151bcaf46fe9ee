#include "Doctor.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <sstream>

#include "PortLister.h"
#include "Uartix/SerialPortInfo.h"

namespace
{

bool isNumber(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

/// The numbers after "Key:" in a /proc status text.
std::vector<long> statusNumbers(const std::string& status, const std::string& key)
{
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);)
    {
        if (line.compare(0, key.size(), key) != 0)
            continue;
        std::vector<long> numbers;
        for (const std::string& word : words(line.substr(key.size())))
            numbers.push_back(std::strtol(word.c_str(), nullptr, 10));
        return numbers;
    }
    return {};
}

std::string pidList(const std::vector<int>& pids)
{
    std::string text;
    for (int pid : pids)
        text += (text.empty() ? "" : " ") + std::to_string(pid);
    return text;
}

/// The driver that takes an adapter of this vendor, for the common chips.
std::string driverForVendor(int vendorId, bool cdc)
{
    switch (vendorId)
    {
    case 0x0403: return "ftdi_sio";
    case 0x10c4: return "cp210x";
    case 0x1a86: return "ch341";
    case 0x067b: return "pl2303";
    default: break;
    }
    return cdc ? "cdc_acm" : std::string();
}

bool isSerialDriver(const std::string& driver)
{
    static const char* const kDrivers[] = {"ftdi_sio", "cp210x", "ch341", "pl2303", "cdc_acm",
                                           "usbserial_generic", "option", "qcserial", "ti_usb_3410_5052",
                                           "mos7840", "oti6858", "ark3116", "keyspan"};
    return std::any_of(std::begin(kDrivers), std::end(kDrivers),
                       [&driver](const char* known) { return driver == known; });
}

std::string usbIds(int vendorId, int productId)
{
    return SystemTree::hexId(vendorId) + ":" + SystemTree::hexId(productId);
}

/// True when the rule line names these USB ids, in either form brltty's
/// rules use: ENV{PRODUCT}=="403/6001/*" or ATTRS{idVendor}/ATTRS{idProduct}.
bool ruleNamesIds(const std::string& line, int vendorId, int productId)
{
    char product[32];
    std::snprintf(product, sizeof product, "\"%x/%x/", static_cast<unsigned>(vendorId),
                  static_cast<unsigned>(productId));
    if (line.find("ENV{PRODUCT}==") != std::string::npos && line.find(product) != std::string::npos)
        return true;
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string vendor = "{idvendor}==\"" + SystemTree::hexId(vendorId) + "\"";
    const std::string productKey = "{idproduct}==\"" + SystemTree::hexId(productId) + "\"";
    return lower.find(vendor) != std::string::npos && lower.find(productKey) != std::string::npos;
}

/// Each rules file of these folders that udev reads, by name: one in an
/// earlier folder hides a file of the same name in a later one.
std::vector<std::pair<std::string, std::string>> rulesFiles(const std::vector<std::string>& dirs)
{
    std::vector<std::pair<std::string, std::string>> files; // name, where it is read
    std::set<std::string> seen;
    for (const std::string& dir : dirs)
        for (const std::string& name : SystemTree::list(dir))
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".rules") == 0 && seen.insert(name).second)
                files.emplace_back(name, dir + "/" + name);
    return files;
}

} // namespace

Doctor::Doctor(const SystemTree& tree) : m_tree(tree) {}

void Doctor::add(const std::string& problem, const std::string& fix)
{
    for (const Finding& finding : m_findings)
        if (finding.problem == problem)
            return;
    m_findings.push_back({problem, fix});
}

int Doctor::run(const std::string& port, std::ostream& out)
{
    m_findings.clear();
    m_notes.clear();
    if (!port.empty())
    {
        const std::string name = m_tree.kernelName(port);
        tovenar::SerialPortInfo info;
        const bool inSysfs = m_tree.describe(name, info);
        out << "/dev/" << name;
        if (inSysfs)
        {
            out << "  " << PortLister::kindName(info.kind);
            if (info.vendorId != tovenar::NoUsbId)
                out << " " << usbIds(info.vendorId, info.productId);
            if (!info.product.empty())
                out << " " << info.product;
            if (!info.serialNumber.empty())
                out << ", serial " << info.serialNumber;
            if (!info.driver.empty())
                out << ", driver " << info.driver;
        }
        out << '\n';
        if (inSysfs && SystemTree::exists(m_tree.devFile(name)))
            examinePort(name, info);
        else
            explainMissing(name);
    }
    else
    {
        for (const std::string& name : SystemTree::list(m_tree.sys("class/tty")))
        {
            tovenar::SerialPortInfo info;
            if (m_tree.describe(name, info) && info.kind == tovenar::UsbPort)
            {
                out << "/dev/" << name << "  usb " << usbIds(info.vendorId, info.productId) << '\n';
                examinePort(name, info);
            }
        }
        checkUnboundAdapters(usbAdapters());
    }
    checkStaleLinks();

    for (const Finding& finding : m_findings)
        out << "  problem: " << finding.problem << "\n    fix: " << finding.fix << '\n';
    for (const std::string& note : m_notes)
        out << "  kernel: " << note << '\n';
    if (m_findings.empty())
        out << "no problem found\n";
    else
        out << m_findings.size() << (m_findings.size() == 1 ? " problem" : " problems") << " found\n";
    return m_findings.empty() ? 0 : 1;
}

void Doctor::examinePort(const std::string& name, const tovenar::SerialPortInfo& info)
{
    checkAccess(name);
    checkConsole(name);
    checkHolders(name);
    if (info.kind == tovenar::UsbPort)
    {
        checkLatency(name, info);
        checkModemManager(name, info);
        checkBrlttyRules(info.vendorId, info.productId, "/dev/" + name);
    }
}

void Doctor::checkAccess(const std::string& name)
{
    struct stat st;
    if (::stat(m_tree.devFile(name).c_str(), &st) != 0)
        return;
    const std::string status = SystemTree::read(m_tree.proc("self/status"));
    const std::vector<long> uids = statusNumbers(status, "Uid:");
    const std::vector<long> gids = statusNumbers(status, "Gid:");
    std::vector<long> groups = statusNumbers(status, "Groups:");
    if (uids.size() < 2 || gids.size() < 2)
        return; // no word on who we are: no guess
    const long uid = uids[1];
    if (gids.size() > 1)
        groups.push_back(gids[1]);
    const bool inGroup = std::find(groups.begin(), groups.end(), static_cast<long>(st.st_gid)) != groups.end();
    const bool readWrite = uid == 0 || (static_cast<long>(st.st_uid) == uid && (st.st_mode & 0600) == 0600) ||
                           (inGroup && (st.st_mode & 0060) == 0060) || (st.st_mode & 0006) == 0006;
    if (readWrite)
        return;
    const struct group* entry = ::getgrgid(st.st_gid);
    const std::string group = entry != nullptr ? entry->gr_name : std::to_string(st.st_gid);
    const std::string node = "/dev/" + name;
    if ((st.st_mode & 0060) != 0060)
    {
        add(node + " may be opened by its owner alone (its group " + group + " has no read and write)",
            "give it to a group with a udev rule: uartix udev-rule " + node);
        return;
    }
    if (inGroup)
        return;
    bool listed = false;
    const struct passwd* user = ::getpwuid(static_cast<uid_t>(uid));
    if (entry != nullptr && user != nullptr)
        for (char** member = entry->gr_mem; *member != nullptr; ++member)
            listed = listed || user->pw_name == std::string(*member);
    if (listed)
        add("you were added to group " + group + ", which owns " + node +
                ", after this login began: its processes do not have the group yet",
            "log out and in again (or run `newgrp " + group + "` in this shell)");
    else
        add("you are not in group " + group + ", which owns " + node + " (and only its group may open it)",
            "sudo usermod -aG " + group + " $USER, then log out and in again");
}

void Doctor::checkConsole(const std::string& name)
{
    for (const std::string& console : words(SystemTree::firstLine(m_tree.sys("class/tty/console/active"))))
    {
        if (console != name)
            continue;
        add("/dev/" + name + " is the system console: the kernel writes its messages there, and a login "
                                "prompt may answer on it",
            "use another port, or take the console off this one: remove console=" + name +
                " from the kernel command line (GRUB_CMDLINE_LINUX in /etc/default/grub, then sudo update-grub) "
                "and run sudo systemctl disable --now serial-getty@" + name + ".service");
    }
}

void Doctor::checkHolders(const std::string& name)
{
    const std::string node = "/dev/" + name;
    const std::string self = SystemTree::linkTarget(m_tree.proc("self"));
    std::vector<int> pids;
    std::string who;
    for (const std::string& pid : SystemTree::list(m_tree.proc("")))
    {
        if (!isNumber(pid) || pid == self || std::atoi(pid.c_str()) == static_cast<int>(::getpid()))
            continue;
        const std::string fds = m_tree.proc(pid + "/fd");
        for (const std::string& fd : SystemTree::list(fds))
        {
            if (SystemTree::linkTarget(fds + "/" + fd) != node)
                continue;
            pids.push_back(std::atoi(pid.c_str()));
            who += (who.empty() ? "" : ", ") + std::string("pid ") + pid + " (" +
                   SystemTree::firstLine(m_tree.proc(pid + "/comm")) + ")";
            break;
        }
    }
    // A lock file in the UUCP style names its owner, even one whose
    // descriptors this user may not read.
    for (const std::string& dir : m_tree.lockDirs())
    {
        const std::string lock = dir + "/LCK.." + name;
        const std::vector<std::string> content = words(SystemTree::read(lock, 128));
        if (content.empty() || !isNumber(content[0]))
            continue;
        const int pid = std::atoi(content[0].c_str());
        if (std::find(pids.begin(), pids.end(), pid) != pids.end())
            continue;
        const std::string id = std::to_string(pid);
        if (!SystemTree::exists(m_tree.proc(id)))
        {
            add("the lock file " + lock + " names pid " + id +
                    ", which has ended: programs that honour locks refuse " + node,
                "sudo rm " + lock);
            continue;
        }
        pids.push_back(pid);
        who += (who.empty() ? "" : ", ") + std::string("pid ") + id + " (" +
               SystemTree::firstLine(m_tree.proc(id + "/comm")) + ", by its lock file " + lock + ")";
    }
    if (!pids.empty())
        add(node + " is open in " + who + ": what it reads is lost to you, and it may write to the line",
            "quit that program, or end it: kill " + pidList(pids));
}

void Doctor::checkLatency(const std::string& name, const tovenar::SerialPortInfo& info)
{
    if (info.driver != "ftdi_sio")
        return;
    const std::string timer = SystemTree::firstLine(m_tree.sys("class/tty/" + name + "/device/latency_timer"));
    if (timer != "16")
        return;
    add("the FTDI latency timer of /dev/" + name +
            " is 16 ms: the adapter holds a short reply up to 16 ms before it sends it on",
        "echo 1 | sudo tee /sys/bus/usb-serial/devices/" + name +
            "/latency_timer (until it is unplugged); for good, a udev rule: uartix udev-rule /dev/" + name);
}

void Doctor::checkModemManager(const std::string& name, const tovenar::SerialPortInfo& info)
{
    const std::vector<Process> managers = processesNamed("ModemManager");
    if (managers.empty())
        return;
    const std::string numbers = SystemTree::firstLine(m_tree.sys("class/tty/" + name + "/dev"));
    const std::string db = SystemTree::read(m_tree.udevDb("c" + numbers));
    if (!db.empty())
    {
        if (db.find("E:ID_MM_DEVICE_IGNORE=1") != std::string::npos)
            return;
    }
    else
    {
        // No database entry to read (udev in a container, say): the rules
        // say whether it is ignored.
        for (const auto& file : rulesFiles(m_tree.rulesDirs()))
        {
            std::istringstream in(SystemTree::read(file.second));
            for (std::string line; std::getline(in, line);)
                if (line.find("ID_MM_DEVICE_IGNORE}=\"1\"") != std::string::npos &&
                    ruleNamesIds(line, info.vendorId, info.productId))
                    return;
        }
    }
    add("ModemManager (pid " + std::to_string(managers.front().pid) + ") is running and does not ignore /dev/" +
            name + ": it may open the port and send AT commands when the adapter appears",
        "tell it to leave the adapter alone: echo 'ATTRS{idVendor}==\"" + SystemTree::hexId(info.vendorId) +
            "\", ATTRS{idProduct}==\"" + SystemTree::hexId(info.productId) +
            "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"' | sudo tee /etc/udev/rules.d/99-uartix-mm-" +
            SystemTree::hexId(info.vendorId) + "-" + SystemTree::hexId(info.productId) +
            ".rules && sudo udevadm control --reload && sudo udevadm trigger; with no modem, "
            "sudo systemctl disable --now ModemManager");
}

void Doctor::checkBrlttyRules(int vendorId, int productId, const std::string& what)
{
    for (const auto& file : rulesFiles(m_tree.rulesDirs()))
    {
        if (file.first.find("brltty") == std::string::npos)
            continue;
        std::istringstream in(SystemTree::read(file.second));
        int number = 0;
        for (std::string line; std::getline(in, line);)
        {
            ++number;
            const std::string::size_type start = line.find_first_not_of(" \t");
            if (start == std::string::npos || line[start] == '#' || !ruleNamesIds(line, vendorId, productId))
                continue;
            add("brltty's udev rules claim " + usbIds(vendorId, productId) + " (" + file.second + ":" +
                    std::to_string(number) + "), the ids of " + what +
                    ": braille displays share the chip, and brltty takes the adapter away from its serial driver",
                "with no braille display, sudo apt purge brltty; otherwise mask the rules: sudo ln -s /dev/null "
                "/etc/udev/rules.d/" + file.first + ", then unplug the adapter and plug it in again");
            return;
        }
    }
}

void Doctor::checkStaleLinks()
{
    const std::string byId = m_tree.devFile("serial/by-id");
    for (const std::string& link : SystemTree::list(byId))
    {
        const std::string target = SystemTree::linkTarget(byId + "/" + link);
        if (target.empty())
            continue;
        // udev writes "../../ttyUSB0": the device is the last part.
        const std::string device = SystemTree::lastComponent(target);
        if (SystemTree::exists(m_tree.devFile(device)))
            continue;
        add("/dev/serial/by-id/" + link + " points at " + target + ", which is gone",
            "sudo rm '/dev/serial/by-id/" + link + "' (udev makes it again when the adapter comes back)");
    }
}

std::vector<Doctor::Process> Doctor::processesNamed(const std::string& comm) const
{
    std::vector<Process> found;
    for (const std::string& pid : SystemTree::list(m_tree.proc("")))
        if (isNumber(pid) && SystemTree::firstLine(m_tree.proc(pid + "/comm")) == comm)
            found.push_back({std::atoi(pid.c_str()), comm});
    return found;
}

std::vector<Doctor::UsbDevice> Doctor::usbAdapters() const
{
    std::vector<UsbDevice> adapters;
    const std::string devices = m_tree.sys("bus/usb/devices");
    for (const std::string& name : SystemTree::list(devices))
    {
        const std::string folder = devices + "/" + name;
        // Root hubs ("usb1") and interfaces ("1-2:1.0") are no adapters.
        if (name.compare(0, 3, "usb") == 0 || name.find(':') != std::string::npos ||
            !SystemTree::exists(folder + "/idVendor") || SystemTree::firstLine(folder + "/bDeviceClass") == "09")
            continue;
        UsbDevice device{name, static_cast<int>(std::strtol(SystemTree::firstLine(folder + "/idVendor").c_str(), nullptr, 16)),
                         static_cast<int>(std::strtol(SystemTree::firstLine(folder + "/idProduct").c_str(), nullptr, 16)),
                         SystemTree::firstLine(folder + "/product"), {}, {}, false};
        for (const std::string& interface : SystemTree::list(folder))
        {
            if (interface.compare(0, name.size() + 1, name + ":") != 0)
                continue;
            const std::string at = folder + "/" + interface;
            device.drivers.push_back(SystemTree::lastComponent(SystemTree::linkTarget(at + "/driver")));
            device.cdc = device.cdc || SystemTree::firstLine(at + "/bInterfaceClass") == "02";
            for (const std::string& child : SystemTree::list(at))
            {
                if (child.compare(0, 6, "ttyUSB") == 0)
                    device.ttys.push_back(child);
                if (child == "tty")
                    for (const std::string& tty : SystemTree::list(at + "/tty"))
                        device.ttys.push_back(tty);
            }
        }
        const bool serial =
            !driverForVendor(device.vendorId, device.cdc).empty() ||
            std::any_of(device.drivers.begin(), device.drivers.end(), isSerialDriver);
        if (serial)
            adapters.push_back(device);
    }
    return adapters;
}

void Doctor::checkUnboundAdapters(const std::vector<UsbDevice>& adapters)
{
    const std::vector<Process> brltty = processesNamed("brltty");
    for (const UsbDevice& device : adapters)
    {
        if (!device.ttys.empty())
            continue;
        const std::string ids = usbIds(device.vendorId, device.productId);
        const std::string what = "the adapter " + ids + (device.product.empty() ? "" : " (" + device.product + ")") +
                                 " at USB " + device.name;
        checkBrlttyRules(device.vendorId, device.productId, what);
        const bool usbfs = std::find(device.drivers.begin(), device.drivers.end(), "usbfs") != device.drivers.end();
        if (!brltty.empty() && (usbfs || std::find(device.drivers.begin(), device.drivers.end(), "") !=
                                             device.drivers.end()))
        {
            add("brltty (pid " + std::to_string(brltty.front().pid) + ") is running and " + what +
                    " has no serial driver bound: brltty takes adapters it believes are braille displays",
                "sudo systemctl stop brltty-udev.service brltty.service, then unplug the adapter and plug it in "
                "again; with no braille display, sudo apt purge brltty");
            continue;
        }
        if (usbfs)
        {
            add(what + " is held through usbfs by a program, not by a serial driver",
                "find it with sudo lsof /dev/bus/usb/*/*, quit it, then unplug the adapter and plug it in again");
            continue;
        }
        const std::string driver = driverForVendor(device.vendorId, device.cdc);
        if (std::find(device.drivers.begin(), device.drivers.end(), "") != device.drivers.end() && !driver.empty())
            add(what + " is seen on USB, but no driver is bound to it, so it has no port",
                "sudo modprobe " + driver + " (if that finds no module: sudo apt install linux-modules-extra-$(uname -r) "
                "or your distribution's package of it), then unplug the adapter and plug it in again");
    }
}

void Doctor::explainMissing(const std::string& name)
{
    const std::string node = "/dev/" + name;
    const std::vector<UsbDevice> adapters = usbAdapters();
    std::vector<std::string> now;
    std::string first;
    for (const UsbDevice& device : adapters)
        for (const std::string& tty : device.ttys)
            if (tty != name)
            {
                tovenar::SerialPortInfo info;
                m_tree.describe(tty, info);
                if (first.empty())
                    first = tty;
                now.push_back("/dev/" + tty + " (" + usbIds(device.vendorId, device.productId) + " at USB " +
                              device.name + (info.byIdPath.empty() ? "" : ", also " + info.byIdPath) + ")");
            }
    const bool usbName = name.compare(0, 6, "ttyUSB") == 0 || name.compare(0, 6, "ttyACM") == 0;
    const size_t before = m_findings.size();
    if (!now.empty())
    {
        std::string list;
        for (const std::string& port : now)
            list += (list.empty() ? "" : ", ") + port;
        add(node + " does not exist; the USB serial ports now are " + list,
            "name the port by its /dev/serial/by-id/ link, which stays the same whatever the order of plugging "
            "(or make one: uartix udev-rule /dev/" + first + ")");
    }
    // An adapter without its port says why the port is missing.
    checkUnboundAdapters(adapters);
    if (m_findings.size() == before && adapters.empty() && usbName)
        add(node + " does not exist, and no USB serial adapter is seen on USB",
            "plug it in, or try another cable (a charge-only cable has no data lines) or another USB port");
    else if (m_findings.size() == before)
        add(node + " does not exist", "uartix list shows the ports there are");
    m_notes = kernelWords(name);
}

std::vector<std::string> Doctor::kernelWords(const std::string& name) const
{
    // Each record of /dev/kmsg is "level,seq,time,flags;text"; reading it
    // needs root where dmesg_restrict is set, and without it nothing is said.
    std::istringstream in(SystemTree::read(m_tree.devFile("kmsg"), 4 << 20));
    std::vector<std::string> lines;
    for (std::string record; std::getline(in, record);)
    {
        const std::string::size_type semicolon = record.find(';');
        if (semicolon == std::string::npos)
            continue;
        const std::string text = record.substr(semicolon + 1);
        if (text.find(name) != std::string::npos || text.compare(0, 4, "usb ") == 0 ||
            text.find("brltty") != std::string::npos)
            lines.push_back(text);
    }
    const size_t keep = 6;
    if (lines.size() > keep)
        lines.erase(lines.begin(), lines.end() - static_cast<long>(keep));
    return lines;
}
