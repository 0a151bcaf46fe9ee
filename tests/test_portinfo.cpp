// Port discovery over a fake sysfs tree built in a temporary folder, and the
// public scan on this machine.
//
// The kernel returns directory entries in no documented order, so every
// expected list is derived from what scandir yields for the fake folder
// itself, never from a sorted guess.
//
// No machine offers UARTs of every kind, and a kernel placeholder port (type
// 0) cannot be made at will, so this executable interposes ioctl: a
// TIOCGSERIAL on a regular file registered below answers with the type given
// for it; everything else goes to the C library. It interposes open and
// openat too, to see which files the scan opens, and refuses outright to
// open a console or serial terminal: this machine's /dev/ttyS0 is its
// console, and no test here may touch it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <cerrno>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "discovery/PortScan.h"
#include "TestSupport.h"
#include "Uartix/SerialPortInfo.h"
#include "Uartix/SerialPortInfoUnixBase.h"

using tovenar::SerialPortInfo;

namespace
{
// (device, inode) of a fake UART file -> the UART type it reports.
std::map<std::pair<dev_t, ino_t>, int> g_fakeUartTypes;

// What the open and ioctl stand-ins saw. Only calls made while `recording`
// are logged; refusals are counted always.
struct CallLog
{
    bool recording = false;
    std::vector<std::string> opened; // paths as given to open/openat
    int serialIoctls = 0;            // TIOCGSERIAL requests
    int refused = 0;                 // opens of a console device turned down
};
CallLog g_calls;

using testsupport::nextSymbol;

// The virtual consoles and 8250-style serial terminals (major 4: tty0..,
// ttyS0..) and /dev/console. Decided by stat alone, following links, so a
// fake device file linked to one of them is caught as well.
bool isConsoleDevice(int dirfd, const char* path)
{
    struct stat st;
    if (::fstatat(dirfd, path, &st, 0) != 0 || !S_ISCHR(st.st_mode))
        return false;
    return major(st.st_rdev) == 4 || st.st_rdev == makedev(5, 1);
}

int openThrough(int dirfd, const char* path, int flags, mode_t mode)
{
    if (g_calls.recording)
        g_calls.opened.push_back(path);
    if (isConsoleDevice(dirfd, path))
    {
        ++g_calls.refused;
        errno = EACCES;
        return -1;
    }
    using Real = int (*)(int, const char*, int, ...);
    static const Real real = nextSymbol<Real>("openat");
    return real(dirfd, path, flags, mode);
}

mode_t modeArgument(int flags, va_list args)
{
    const bool needsMode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return needsMode ? static_cast<mode_t>(va_arg(args, int)) : 0;
}
} // namespace

namespace
{
int standInIoctl(int fd, unsigned long request, void* arg)
{

    if (request == TIOCGSERIAL && g_calls.recording)
        ++g_calls.serialIoctls;

    struct stat st;
    if (request == TIOCGSERIAL && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    {
        const auto fake = g_fakeUartTypes.find({st.st_dev, st.st_ino});
        if (fake != g_fakeUartTypes.end())
        {
            serial_struct* info = static_cast<serial_struct*>(arg);
            std::memset(info, 0, sizeof *info);
            info->type = fake->second;
            return 0;
        }
    }

    return testsupport::realIoctl(fd, request, arg);
}
} // namespace

UARTIX_TEST_IOCTL_STAND_IN(standInIoctl)

extern "C" int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openThrough(AT_FDCWD, path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openThrough(AT_FDCWD, path, flags, mode);
}

extern "C" int openat(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openThrough(dirfd, path, flags, mode);
}

extern "C" int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openThrough(dirfd, path, flags, mode);
}

namespace
{

// Fails the run if any test tried to open a console device, even one whose
// own checks passed because the stand-in turned the open down.
class ConsoleGuard : public ::testing::Environment
{
public:
    void TearDown() override
    {
        EXPECT_EQ(g_calls.refused, 0) << "a test tried to open a console device";
    }
};
::testing::Environment* const g_consoleGuard =
    ::testing::AddGlobalTestEnvironment(new ConsoleGuard);

// Logs the stand-ins' calls for as long as it lives.
class CallRecorder
{
public:
    CallRecorder()
    {
        g_calls.opened.clear();
        g_calls.serialIoctls = 0;
        g_calls.recording = true;
    }
    ~CallRecorder() { g_calls.recording = false; }
    CallRecorder(const CallRecorder&) = delete;
    CallRecorder& operator=(const CallRecorder&) = delete;

    // The paths opened that begin with `folder`, each once.
    std::set<std::string> openedUnder(const std::string& folder) const
    {
        std::set<std::string> out;
        for (const std::string& path : g_calls.opened)
            if (path.compare(0, folder.size(), folder) == 0)
                out.insert(path);
        return out;
    }
    int serialIoctls() const { return g_calls.serialIoctls; }
};

// Names as scandir yields them, unsorted, "." and ".." included.
std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> names;
    dirent** entries = nullptr;
    const int count = ::scandir(dir.c_str(), &entries, nullptr, nullptr);
    for (int i = 0; i < count; ++i)
    {
        names.push_back(entries[i]->d_name);
        std::free(entries[i]);
    }
    if (count >= 0)
        std::free(entries);
    return names;
}

std::vector<std::string> namesOf(const std::vector<SerialPortInfo>& infos)
{
    std::vector<std::string> names;
    for (const SerialPortInfo& info : infos)
        names.push_back(info.portName);
    return names;
}

using testsupport::TempTree;

// One folder of the fake device tree under hw/devices/, as sysfs shows it:
// a "subsystem" link naming its bus, a "driver" link, attribute files.
struct Level
{
    std::string path;
    std::string subsystem; // empty: no link
    std::string driver;    // empty: no link
    std::vector<std::pair<std::string, std::string>> attributes;
};

const std::string kUsbHost = "pci0000:00/0000:00:14.0/usb1";
const std::string kFtdi = kUsbHost + "/1-1/1-1.2";
const std::string kCh340 = kUsbHost + "/1-1/1-1.4";
const std::string kBoard = kUsbHost + "/1-3";
const std::string kPciUart = "pci0000:00/0000:00:16.3";
const std::string kPnpUart = "pnp0/00:00";
const std::string kIsa = "platform/serial8250";

std::vector<Level> hardwareLevels()
{
    return {
        {"pci0000:00", "", "", {}},
        {"pci0000:00/0000:00:14.0", "pci", "xhci_hcd",
         {{"vendor", "0x8086"}, {"device", "0xa36d"}}},
        {kUsbHost, "usb", "usb", {{"idVendor", "1d6b"}, {"idProduct", "0002"}}},
        // A hub between the root and two adapters: the walk up must stop
        // at the adapter and not take the hub's ids.
        {kUsbHost + "/1-1", "usb", "usb",
         {{"idVendor", "05e3"}, {"idProduct", "0608"}, {"product", "USB2.0 Hub"}}},
        {kFtdi, "usb", "usb",
         {{"idVendor", "0403"},
          {"idProduct", "6001"},
          {"serial", "A12345"},
          {"manufacturer", "FTDI"},
          {"product", "FT232R USB UART"}}},
        {kFtdi + "/1-1.2:1.0", "usb", "ftdi_sio", {{"bInterfaceNumber", "00"}}},
        {kFtdi + "/1-1.2:1.0/ttyUSB0", "usb-serial", "ftdi_sio", {}},
        // No serial number and no manufacturer string.
        {kCh340, "usb", "usb",
         {{"idVendor", "1a86"}, {"idProduct", "7523"}, {"product", "USB Serial"}}},
        {kCh340 + "/1-1.4:1.0", "usb", "ch341", {{"bInterfaceNumber", "00"}}},
        {kCh340 + "/1-1.4:1.0/ttyUSB1", "usb-serial", "ch341", {}},
        // CDC-ACM: each tty hangs off its own interface directly.
        {kBoard, "usb", "usb",
         {{"idVendor", "1209"},
          {"idProduct", "a7a7"},
          {"serial", "0042ABCD"},
          {"manufacturer", "Acme"},
          {"product", "Two-Port Board"}}},
        {kBoard + "/1-3:1.0", "usb", "cdc_acm", {{"bInterfaceNumber", "00"}}},
        {kBoard + "/1-3:1.2", "usb", "cdc_acm", {{"bInterfaceNumber", "02"}}},
        // serial-core ports since Linux 6.5: port and controller objects of
        // the serial-base bus between the tty and the hardware.
        {kPciUart, "pci", "serial", {{"vendor", "0x8086"}, {"device", "0xa13d"}}},
        {kPciUart + "/0000:00:16.3:0", "serial-base", "ctrl", {}},
        {kPciUart + "/0000:00:16.3:0/0000:00:16.3:0.0", "serial-base", "port", {}},
        {"pnp0", "", "", {}},
        {kPnpUart, "pnp", "serial", {{"id", "PNP0501"}}},
        {kPnpUart + "/00:00:0", "serial-base", "ctrl", {}},
        {kPnpUart + "/00:00:0/00:00:0.0", "serial-base", "port", {}},
        {"platform", "", "", {}},
        {"platform/soc", "platform", "", {}},
        // Straight under the platform root, which names no bus.
        {"platform/fe201000.serial", "amba", "uart-pl011", {}},
        // A port whose hardware level has no driver link of its own.
        {"platform/soc/soc:0", "serial-base", "ctrl", {}},
        {"platform/soc/soc:0/soc:0.0", "serial-base", "port", {}},
        // The legacy 8250 ports all hang off one platform device.
        {kIsa, "platform", "serial8250", {}},
        {kIsa + "/serial8250:0", "serial-base", "ctrl", {}},
        {kIsa + "/serial8250:0/serial8250:0.3", "serial-base", "port", {}},
        {kIsa + "/serial8250:0/serial8250:0.7", "serial-base", "port", {}},
        {kIsa + "/serial8250:0/serial8250:0.8", "serial-base", "port", {}},
    };
}

// Links of the fake /dev/serial/by-id/, relative to the tree's dev/ unless
// the target begins with '@', which stands for the absolute path of dev/.
const std::vector<std::pair<std::string, std::string>> kByIdLinks = {
    {"usb-FTDI_FT232R_USB_UART_A12345-if00-port0", "../../ttyUSB0"},
    // Loses to the one above, which comes first in byte order.
    {"zz-usb-FTDI-duplicate", "../../ttyUSB0"},
    {"usb-Acme_Two-Port_Board_0042ABCD-if00", "../../ttyACM0"},
    {"usb-Acme_Two-Port_Board_0042ABCD-if02", "@ttyACM1"},
    // Resolves outside dev/: the ttyUSB1 there is another file.
    {"elsewhere-ttyUSB1", "../../../elsewhere/ttyUSB1"},
    {"platform-ttyS2", "./.././../ttyS2"},
};

enum class Device
{
    None,         // no "device" object at all
    Directory,    // a real folder, with a "driver" link inside
    PlainFile,    // a regular file
    Link,         // a symbolic link to a folder of its own, as the kernel makes it
    DanglingLink, // a symbolic link to nothing
    Level         // a symbolic link to the level `target` of the device tree
};

enum class Driver
{
    None,      // no "driver" object
    Link,      // "driver" is a link to `target`
    PlainFile, // "driver" is a regular file
    OfLevel    // the level's own
};

// What the probe finds at deviceDir/<name>.
enum class Node
{
    Missing,
    RegularFile,
    Pty,
    FakeUart, // answers with type 4 (16550A)
    Phantom   // answers with type 0, as a placeholder port does
};

enum class Expect
{
    Dropped,
    Listed, // in the first group, unprobed
    Probed  // in the probed group
};

// The record fields after description that a listed entry must carry.
struct Identity
{
    tovenar::PortKind kind = tovenar::OtherPort;
    int vendorId = tovenar::NoUsbId;
    int productId = tovenar::NoUsbId;
    std::string serialNumber, manufacturer, product;
    int interfaceNumber = tovenar::NoUsbId;
    std::string driver, location;
    std::string byIdLink; // name in by-id/, or empty
};

Identity otherPort(const std::string& driver)
{
    Identity id;
    id.driver = driver;
    return id;
}

Identity platformPort(const std::string& driver, const std::string& byIdLink = "")
{
    Identity id;
    id.kind = tovenar::PlatformPort;
    id.driver = driver;
    id.byIdLink = byIdLink;
    return id;
}

Identity pciPort(const std::string& driver, const std::string& location)
{
    Identity id;
    id.kind = tovenar::PciPort;
    id.driver = driver;
    id.location = location;
    return id;
}

Identity usbPort(int vendorId, int productId, const std::string& serialNumber,
             const std::string& manufacturer, const std::string& product, int interfaceNumber,
             const std::string& driver, const std::string& location,
             const std::string& byIdLink)
{
    Identity id;
    id.kind = tovenar::UsbPort;
    id.vendorId = vendorId;
    id.productId = productId;
    id.serialNumber = serialNumber;
    id.manufacturer = manufacturer;
    id.product = product;
    id.interfaceNumber = interfaceNumber;
    id.driver = driver;
    id.location = location;
    id.byIdLink = byIdLink;
    return id;
}

struct EntryCase
{
    std::string name;
    Device device;
    Driver driver;
    std::string target;
    std::string expectedDriver;
    Node node;
    Expect expect;
    const char* type; // content of the entry's "type" attribute; nullptr: none
    Identity identity;
};

// A driver link target of `length` bytes whose first 1023 bytes end with
// "/" + kept, followed by `rest`.
std::string longTarget(const std::string& kept, const std::string& rest, size_t length)
{
    const size_t pad = 1023 - kept.size() - 1;
    std::string target = std::string(pad, 'a') + "/" + kept + rest;
    target.resize(std::max(length, target.size()), 'b');
    return target;
}

std::vector<EntryCase> entryCases()
{
    const std::string usb = "../../../../bus/usb-serial/drivers/ftdi_sio";
    const std::string isaPort = kIsa + "/serial8250:0/serial8250:0.";
    // vendor, product, serial, manufacturer, product string, interface,
    // driver, location, by-id link
    const Identity ftdi = usbPort(0x0403, 0x6001, "A12345", "FTDI", "FT232R USB UART", 0,
                                  "ftdi_sio", "1-1.2",
                                  "usb-FTDI_FT232R_USB_UART_A12345-if00-port0");
    const Identity board0 = usbPort(0x1209, 0xa7a7, "0042ABCD", "Acme", "Two-Port Board", 0,
                                    "cdc_acm", "1-3", "usb-Acme_Two-Port_Board_0042ABCD-if00");
    const Identity board2 = usbPort(0x1209, 0xa7a7, "0042ABCD", "Acme", "Two-Port Board", 2,
                                    "cdc_acm", "1-3", "usb-Acme_Two-Port_Board_0042ABCD-if02");
    const Identity ch340 = usbPort(0x1a86, 0x7523, "", "", "USB Serial", 0, "ch341", "1-1.4", "");
    return {
        {"tty0", Device::None, Driver::None, "", "", Node::Missing, Expect::Dropped, nullptr, {}},
        {"ttyDirDev", Device::Directory, Driver::Link, usb, "", Node::Missing, Expect::Dropped,
         nullptr, {}},
        {"ttyFileDev", Device::PlainFile, Driver::None, "", "", Node::Missing, Expect::Dropped,
         nullptr, {}},
        {"ttyNoDriver", Device::Link, Driver::None, "", "", Node::Missing, Expect::Dropped, nullptr,
         {}},
        {"ttyDangling", Device::DanglingLink, Driver::None, "", "", Node::Missing, Expect::Dropped,
         nullptr, {}},
        {"ttyDriverFile", Device::Link, Driver::PlainFile, "", "", Node::Missing, Expect::Dropped,
         nullptr, {}},
        {"ttySlash", Device::Link, Driver::Link, "../../bus/usb/drivers/", "", Node::Missing,
         Expect::Dropped, nullptr, {}},
        {"ttyUSB0", Device::Level, Driver::OfLevel, kFtdi + "/1-1.2:1.0/ttyUSB0", "ftdi_sio",
         Node::Missing, Expect::Listed, nullptr, ftdi},
        {"ttyUSB1", Device::Level, Driver::OfLevel, kCh340 + "/1-1.4:1.0/ttyUSB1", "ch341",
         Node::Missing, Expect::Listed, nullptr, ch340},
        {"ttyACM0", Device::Level, Driver::OfLevel, kBoard + "/1-3:1.0", "cdc_acm", Node::Missing,
         Expect::Listed, nullptr, board0},
        {"ttyACM1", Device::Level, Driver::OfLevel, kBoard + "/1-3:1.2", "cdc_acm", Node::Missing,
         Expect::Listed, nullptr, board2},
        {"ttyAMA0", Device::Level, Driver::OfLevel, "platform/fe201000.serial", "uart-pl011",
         Node::RegularFile, Expect::Listed, nullptr, platformPort("uart-pl011")},
        // Only the exact UART driver names go to the probe.
        {"ttyNear", Device::Link, Driver::Link, "../drivers/serial8250x", "serial8250x",
         Node::Phantom, Expect::Listed, nullptr, otherPort("serial8250x")},
        {"ttyLong1023", Device::Link, Driver::Link, longTarget("usb-serial", "", 1023),
         "usb-serial", Node::Missing, Expect::Listed, nullptr, otherPort("usb-serial")},
        // Uncut, the name would be "serial8250x", listed without a probe.
        {"ttyLong1024", Device::Link, Driver::Link, longTarget("serial8250", "x", 1024),
         "serial8250", Node::Missing, Expect::Dropped, nullptr, {}},
        // Uncut, the target ends with '/' and gives no name at all.
        {"ttyLong3000", Device::Link, Driver::Link, longTarget("pl2303", "/more/", 2999) + "/",
         "pl2303", Node::Missing, Expect::Listed, nullptr, otherPort("pl2303")},
        // The cut lands just after a '/'.
        {"ttyLongSlash", Device::Link, Driver::Link, longTarget("", "tail", 1100), "",
         Node::Missing, Expect::Dropped, nullptr, {}},
        // UARTs without a "type" attribute: the probe opens them.
        {"ttyS9", Device::Level, Driver::OfLevel, kIsa, "serial8250", Node::Missing,
         Expect::Dropped, nullptr, {}},
        {"ttyS5", Device::Level, Driver::OfLevel, kIsa, "serial8250", Node::RegularFile,
         Expect::Dropped, nullptr, {}},
        {"ttyS7", Device::Level, Driver::OfLevel, isaPort + "7", "port", Node::Pty,
         Expect::Dropped, nullptr, {}},
        {"ttyS2", Device::Level, Driver::OfLevel, kIsa, "serial8250", Node::FakeUart,
         Expect::Probed, nullptr, platformPort("serial8250", "platform-ttyS2")},
        {"ttyS4", Device::Level, Driver::OfLevel, kIsa, "serial8250", Node::Phantom,
         Expect::Dropped, nullptr, {}},
        {"ttyS8", Device::Level, Driver::OfLevel, isaPort + "8", "port", Node::FakeUart,
         Expect::Probed, nullptr, platformPort("serial8250")},
        {"ttyS3", Device::Level, Driver::OfLevel, isaPort + "3", "port", Node::Phantom,
         Expect::Dropped, nullptr, {}},
        // No number in "type" counts as no attribute.
        {"ttyS13", Device::Level, Driver::OfLevel, kIsa, "serial8250", Node::FakeUart,
         Expect::Probed, "unknown", platformPort("serial8250")},
        // UARTs answering through "type"; the device would say otherwise.
        {"ttyS0", Device::Level, Driver::OfLevel, kPnpUart + "/00:00:0/00:00:0.0", "port",
         Node::Phantom, Expect::Probed, "4", platformPort("serial")},
        {"ttyS1", Device::Level, Driver::OfLevel, kIsa, "serial8250", Node::FakeUart,
         Expect::Dropped, "0", {}},
        {"ttyS12", Device::Level, Driver::OfLevel, kPciUart + "/0000:00:16.3:0/0000:00:16.3:0.0",
         "port", Node::Missing, Expect::Probed, "4", pciPort("serial", "0000:00:16.3")},
        {"ttyS14", Device::Level, Driver::OfLevel, "platform/soc/soc:0/soc:0.0", "port",
         Node::Missing, Expect::Probed, "4", platformPort("port")},
    };
}

bool isUartDriver(const std::string& driver)
{
    return driver == "serial8250" || driver == "port";
}

// Fake tree:
//   sys/         the tty class folder; some entries are links into hw/, as in sysfs
//   hw/devices/  device objects: the levels above, and one per Device::Link entry
//   hw/          the folders that entries link to, and odd objects
//   dev/         where the probe opens UART candidates
//   dev/serial/by-id/  the stable links
//   pts/         the pseudo-terminal folder
// sys/device and ./device make "." and ".." resolve to a driver, so a scan
// that failed to skip them would list them.
class FakeTree : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tree.ok());
        ASSERT_TRUE(m_pty.ok());
        ASSERT_TRUE(m_tree.dir("sys") && m_tree.dir("hw") && m_tree.dir("hw/entries") &&
                    m_tree.dir("hw/devices") && m_tree.dir("dev") && m_tree.dir("pts") &&
                    m_tree.dirs("dev/serial/by-id") && m_tree.dir("elsewhere"));

        ASSERT_TRUE(m_tree.dir("hw/dot") && m_tree.link("../drivers/dotdrv", "hw/dot/driver") &&
                    m_tree.link(m_tree.path("hw/dot"), "sys/device"));
        ASSERT_TRUE(m_tree.dir("hw/dotdot") &&
                    m_tree.link("../drivers/dotdotdrv", "hw/dotdot/driver") &&
                    m_tree.link(m_tree.path("hw/dotdot"), "device"));

        for (const Level& level : hardwareLevels())
            makeLevel(level);

        m_cases = entryCases();
        bool asLink = false;
        for (const EntryCase& c : m_cases)
        {
            SCOPED_TRACE(c.name);
            // Alternate real folders and links to folders for the entries.
            asLink = !asLink;
            const std::string entry = "sys/" + c.name;
            if (asLink)
            {
                ASSERT_TRUE(m_tree.dir("hw/entries/" + c.name) &&
                            m_tree.link(m_tree.path("hw/entries/" + c.name), entry));
            }
            else
            {
                ASSERT_TRUE(m_tree.dir(entry));
            }
            if (c.type)
            {
                ASSERT_TRUE(m_tree.file(entry + "/type", std::string(c.type) + "\n"));
            }
            makeDevice(c, entry + "/device");
            makeNode(c.node, "dev/" + c.name);
        }

        for (const auto& link : kByIdLinks)
        {
            const std::string target =
                link.second[0] == '@' ? dev() + link.second.substr(1) : link.second;
            ASSERT_TRUE(m_tree.link(target, "dev/serial/by-id/" + link.first));
        }
        ASSERT_TRUE(m_tree.file("dev/serial/by-id/not-a-link"));
        ASSERT_TRUE(m_tree.file("elsewhere/ttyUSB1"));

        for (const char* name : {"0", "3", "ptmx", "12", "7"})
            ASSERT_TRUE(m_tree.file(std::string("pts/") + name));
    }

    void TearDown() override { g_fakeUartTypes.clear(); }

    void makeLevel(const Level& level)
    {
        SCOPED_TRACE(level.path);
        const std::string at = "hw/devices/" + level.path;
        ASSERT_TRUE(m_tree.dirs(at));
        if (!level.subsystem.empty())
        {
            ASSERT_TRUE(m_tree.link("../../../bus/" + level.subsystem, at + "/subsystem"));
        }
        if (!level.driver.empty())
        {
            ASSERT_TRUE(m_tree.link("../../../bus/x/drivers/" + level.driver, at + "/driver"));
        }
        for (const auto& attribute : level.attributes)
            ASSERT_TRUE(m_tree.file(at + "/" + attribute.first, attribute.second + "\n"));
    }

    void makeDevice(const EntryCase& c, const std::string& device)
    {
        const std::string object = "hw/devices/" + c.name;
        std::string driverAt;
        switch (c.device)
        {
        case Device::None:
            return;
        case Device::Directory:
            ASSERT_TRUE(m_tree.dir(device));
            driverAt = device + "/driver";
            break;
        case Device::PlainFile:
            ASSERT_TRUE(m_tree.file(device));
            return;
        case Device::Link:
            ASSERT_TRUE(m_tree.dir(object) && m_tree.link(m_tree.path(object), device));
            driverAt = object + "/driver";
            break;
        case Device::DanglingLink:
            ASSERT_TRUE(m_tree.link(m_tree.path("hw/nothing-here"), device));
            return;
        case Device::Level:
            ASSERT_TRUE(m_tree.link(m_tree.path("hw/devices/" + c.target), device));
            return;
        }
        if (c.driver == Driver::Link)
        {
            ASSERT_TRUE(m_tree.link(c.target, driverAt));
        }
        else if (c.driver == Driver::PlainFile)
        {
            ASSERT_TRUE(m_tree.file(driverAt));
        }
    }

    void makeNode(Node node, const std::string& at)
    {
        switch (node)
        {
        case Node::Missing:
            break;
        case Node::RegularFile:
            ASSERT_TRUE(m_tree.file(at));
            break;
        case Node::Pty:
            ASSERT_TRUE(m_tree.link(m_pty.slavePath(), at));
            break;
        case Node::FakeUart:
        case Node::Phantom:
        {
            ASSERT_TRUE(m_tree.file(at));
            struct stat st;
            ASSERT_EQ(::stat(m_tree.path(at).c_str(), &st), 0);
            g_fakeUartTypes[{st.st_dev, st.st_ino}] = node == Node::FakeUart ? PORT_16550A : 0;
            break;
        }
        }
    }

    std::string sys() const { return m_tree.path("sys/"); }
    std::string dev() const { return m_tree.path("dev/"); }
    std::string pts() const { return m_tree.path("pts/"); }
    std::string byId() const { return m_tree.path("dev/serial/by-id/"); }

    const EntryCase* row(const std::string& name) const
    {
        for (const EntryCase& c : m_cases)
            if (c.name == name)
                return &c;
        return nullptr;
    }

    // The sysfs part of the expected result: unprobed entries, then probed
    // ones, each in reverse listing order; any name without a case row
    // (".", "..", "device") must be absent.
    std::vector<std::string> expectedSysfs() const
    {
        std::vector<std::string> listed, probed;
        const std::vector<std::string> names = listing(sys());
        for (auto it = names.rbegin(); it != names.rend(); ++it)
        {
            const EntryCase* c = row(*it);
            if (c == nullptr)
                continue;
            if (c->expect == Expect::Listed)
                listed.push_back("/dev/" + *it);
            else if (c->expect == Expect::Probed)
                probed.push_back("/dev/" + *it);
        }
        listed.insert(listed.end(), probed.begin(), probed.end());
        return listed;
    }

    std::vector<std::string> expectedPts() const
    {
        std::vector<std::string> out;
        const std::vector<std::string> names = listing(pts());
        for (auto it = names.rbegin(); it != names.rend(); ++it)
            if (*it != "." && *it != ".." && *it != "ptmx")
                out.push_back(pts() + *it);
        return out;
    }

    TempTree m_tree;
    testsupport::PtyPair m_pty;
    std::vector<EntryCase> m_cases;
};

TEST_F(FakeTree, DriverIsLastComponentOfTheDriverLinkCutTo1023Bytes)
{
    for (const EntryCase& c : m_cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_driver(sys() + c.name), c.expectedDriver);
    }
    // The fixture is able to show a scan that does not skip "." and "..".
    EXPECT_EQ(get_driver(sys() + "."), "dotdrv");
    EXPECT_EQ(get_driver(sys() + ".."), "dotdotdrv");
}

TEST_F(FakeTree, RegisterSortsByDriverAndNamesTheDevFolder)
{
    std::vector<std::string> plain, uart;
    register_comport(plain, uart, sys() + "ttyUSB0");
    register_comport(plain, uart, sys() + "ttyS1"); // serial8250
    register_comport(plain, uart, sys() + "ttyS0"); // serial-base "port"
    register_comport(plain, uart, sys() + "tty0");  // no driver
    register_comport(plain, uart, sys() + "ttySlash");
    EXPECT_EQ(plain, (std::vector<std::string>{"/dev/ttyUSB0"}));
    EXPECT_EQ(uart, (std::vector<std::string>{"/dev/ttyS1", "/dev/ttyS0"}));
}

TEST_F(FakeTree, ScanOrdersGroupsByReverseListingAndSkipsWhatItMust)
{
    std::vector<std::string> expected = expectedSysfs();
    const std::vector<std::string> ptsPart = expectedPts();
    ASSERT_EQ(ptsPart.size(), 4u);
    expected.insert(expected.end(), ptsPart.begin(), ptsPart.end());

    EXPECT_EQ(getPortInfoListLinux(sys(), dev(), pts()), expected);

    // Same scan through the record wrapper; folders without the trailing '/'.
    const std::vector<SerialPortInfo> infos =
        getPortInfoList(m_tree.path("sys"), m_tree.path("dev"), m_tree.path("pts"));
    EXPECT_EQ(namesOf(infos), expected);
    for (const SerialPortInfo& info : infos)
        EXPECT_TRUE(info.description.empty()) << info.portName;
}

TEST_F(FakeTree, UnlistableFoldersContributeNothing)
{
    const std::string missing = m_tree.path("no-such-folder/");
    const std::vector<std::string> sysPart = expectedSysfs();
    const std::vector<std::string> ptsPart = expectedPts();
    ASSERT_FALSE(sysPart.empty());

    struct Row
    {
        const char* what;
        std::string sysDir, ptsDir;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"no tty folder", missing, pts(), ptsPart},
        {"no pts folder", sys(), missing, sysPart},
        {"neither", missing, missing, {}},
        {"tty folder is a file", m_tree.path("pts/0"), missing, {}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(getPortInfoListLinux(row.sysDir, dev(), row.ptsDir), row.expected);
    }
}

TEST_F(FakeTree, ProbeKeepsOnlyKnownUartsAndClosesEveryDescriptor)
{
    // Missing, plain file, pty, fake 16550A, phantom: kept in the order
    // given, after what the list already held. This overload asks every
    // candidate's device, whatever sysfs says.
    const std::vector<std::string> candidates = {"/dev/ttyS9", "/dev/ttyS8", "/dev/ttyS5",
                                                 "/dev/ttyS3", "/dev/ttyS7", "/dev/ttyS1",
                                                 "/dev/ttyS2", "/dev/ttyS0", "/dev/ttyS4"};
    const std::vector<std::string> expected = {"/dev/earlier", "/dev/ttyS8", "/dev/ttyS1",
                                               "/dev/ttyS2"};

    const int before = testsupport::openDescriptors();
    std::vector<std::string> comList = {"/dev/earlier"};
    probe_serial8250_comports(comList, candidates, dev());
    EXPECT_EQ(comList, expected);

    getPortInfoListLinux(sys(), dev(), pts());
    getPortInfoList(sys(), dev(), pts(), byId());
    EXPECT_EQ(testsupport::openDescriptors(), before);
}

TEST_F(FakeTree, SysfsTypeAnswersAndOnlyUartsWithoutItAreOpened)
{
    std::set<std::string> mustOpen;
    int answering = 0;
    for (const EntryCase& c : m_cases)
    {
        SCOPED_TRACE(c.name);
        const bool number = c.type != nullptr && std::strcmp(c.type, "unknown") != 0;
        EXPECT_EQ(read_uart_type(sys() + c.name), number ? std::atoi(c.type) : -1);
        if (isUartDriver(c.expectedDriver) && !number)
        {
            mustOpen.insert(dev() + c.name);
            if (c.node != Node::Missing)
                ++answering;
        }
    }
    ASSERT_GE(mustOpen.size(), 2u);

    const CallRecorder calls;
    getPortInfoList(sys(), dev(), pts(), byId());
    EXPECT_EQ(calls.openedUnder(dev()), mustOpen);
    EXPECT_EQ(calls.serialIoctls(), answering);
}

TEST_F(FakeTree, RecordsCarryTheIdentityFromSysfs)
{
    const std::vector<std::string> expected = expectedSysfs();
    const std::vector<std::vector<SerialPortInfo>> scans = {
        getPortInfoList(sys(), dev(), pts(), byId()),
        // Without a by-id folder the one in the device folder is read.
        getPortInfoList(m_tree.path("sys"), m_tree.path("dev"), m_tree.path("pts")),
    };
    for (const std::vector<SerialPortInfo>& infos : scans)
    {
        ASSERT_EQ(infos.size(), expected.size() + 4);
        for (size_t i = 0; i < infos.size(); ++i)
        {
            const SerialPortInfo& info = infos[i];
            SCOPED_TRACE(info.portName);
            Identity id;
            if (i < expected.size())
            {
                const EntryCase* c = row(info.portName.substr(5));
                ASSERT_NE(c, nullptr);
                id = c->identity;
            }
            else
            {
                id.kind = tovenar::PseudoTerminalPort;
            }
            EXPECT_EQ(info.kind, id.kind);
            EXPECT_EQ(info.vendorId, id.vendorId);
            EXPECT_EQ(info.productId, id.productId);
            EXPECT_EQ(info.serialNumber, id.serialNumber);
            EXPECT_EQ(info.manufacturer, id.manufacturer);
            EXPECT_EQ(info.product, id.product);
            EXPECT_EQ(info.interfaceNumber, id.interfaceNumber);
            EXPECT_EQ(info.driver, id.driver);
            EXPECT_EQ(info.location, id.location);
            EXPECT_EQ(info.byIdPath, id.byIdLink.empty() ? "" : byId() + id.byIdLink);
            EXPECT_TRUE(info.description.empty());
        }
    }
}

// One port described by name agrees with its record in the scan, and
// nothing is opened for it, not even a UART that the scan would probe.
TEST_F(FakeTree, DescribingOnePortReadsWhatTheScanReadsAndOpensNothing)
{
    ASSERT_TRUE(m_tree.dirs("root/class") && m_tree.link(m_tree.path("sys"), "root/class/tty"));
    const std::vector<SerialPortInfo> scan = getPortInfoList(sys(), dev(), pts(), byId());
    const CallRecorder calls;
    size_t described = 0;
    for (const SerialPortInfo& listed : scan)
    {
        if (listed.kind == tovenar::PseudoTerminalPort)
            continue;
        SCOPED_TRACE(listed.portName);
        SerialPortInfo info;
        info.description = "left from before";
        // The bare name and the /dev path name the same port.
        const std::string name = listed.portName.substr(5);
        ASSERT_TRUE(tovenar::UartixInfo::describePort(described % 2 ? name : listed.portName, info,
                                                      m_tree.path("root"), m_tree.path("dev")));
        ++described;
        EXPECT_EQ(info.portName, listed.portName);
        EXPECT_TRUE(info.description.empty());
        EXPECT_EQ(info.kind, listed.kind);
        EXPECT_EQ(info.vendorId, listed.vendorId);
        EXPECT_EQ(info.productId, listed.productId);
        EXPECT_EQ(info.serialNumber, listed.serialNumber);
        EXPECT_EQ(info.interfaceNumber, listed.interfaceNumber);
        EXPECT_EQ(info.driver, listed.driver);
        EXPECT_EQ(info.location, listed.location);
        // Reported as the machine names it, whatever tree it was read from.
        const std::string byIdName =
            listed.byIdPath.empty() ? "" : listed.byIdPath.substr(byId().size());
        EXPECT_EQ(info.byIdPath, byIdName.empty() ? "" : "/dev/serial/by-id/" + byIdName);
    }
    EXPECT_GE(described, 4u);
    EXPECT_TRUE(calls.openedUnder(dev()).empty());
    EXPECT_EQ(calls.serialIoctls(), 0);

    SerialPortInfo missing;
    missing.driver = "stale";
    EXPECT_FALSE(tovenar::UartixInfo::describePort("/dev/ttyUSB9", missing, m_tree.path("root"),
                                                   m_tree.path("dev")));
    EXPECT_EQ(missing.portName, "/dev/ttyUSB9");
    EXPECT_TRUE(missing.driver.empty());
}

TEST_F(FakeTree, TheTtysOfTheConsoleAreMarkedAndKeepTheirPlace)
{
    // console/active names ttys as the kernel does: several, space-separated,
    // some of them (tty0) no port of the scan's, some not listed at all.
    struct Row
    {
        const char* active; // nullptr: no console folder at all
        std::set<std::string> marked;
    };
    const Row rows[] = {
        {nullptr, {}},
        {"ttyUSB0\n", {"/dev/ttyUSB0"}},
        {"tty0 ttyS2\n", {"/dev/ttyS2"}},
        {"ttyS12 ttyAMA0", {"/dev/ttyS12", "/dev/ttyAMA0"}},
        {"ttyS4\n", {}}, // a placeholder, not listed
        {"\n", {}},
    };
    const std::vector<std::string> expected = expectedSysfs();
    bool made = false;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.active ? row.active : "(none)");
        if (row.active)
        {
            ASSERT_TRUE((made || m_tree.dir("sys/console")) && m_tree.file("sys/console/active", row.active));
            made = true;
        }
        const std::vector<SerialPortInfo> infos = getPortInfoList(sys(), dev(), pts(), byId());
        ASSERT_EQ(infos.size(), expected.size() + 4);
        std::set<std::string> marked;
        for (size_t i = 0; i < infos.size(); ++i)
        {
            if (i < expected.size())
            {
                EXPECT_EQ(infos[i].portName, expected[i]);
            }
            if (infos[i].systemConsole)
                marked.insert(infos[i].portName);
        }
        EXPECT_EQ(marked, row.marked);
    }
}

TEST(ConsoleNames, AreTheWordsOfTheActiveFile)
{
    TempTree tree;
    ASSERT_TRUE(tree.ok());
    EXPECT_TRUE(read_console_names(tree.path("")).empty()); // no console folder
    const std::pair<const char*, std::vector<std::string>> rows[] = {
        {"", {}},
        {"ttyS0", {"ttyS0"}},
        {"tty0 ttyS1\n", {"tty0", "ttyS1"}},
        {"  ttyAMA0\tttyS2  \n", {"ttyAMA0", "ttyS2"}},
    };
    ASSERT_TRUE(tree.dirs("console"));
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.first);
        ASSERT_TRUE(tree.file("console/active", row.first));
        EXPECT_EQ(read_console_names(tree.path("")), row.second);
        EXPECT_EQ(read_console_names(tree.path("").substr(0, tree.path("").size() - 1)), row.second)
            << "a folder without its trailing '/'";
    }
}

TEST_F(FakeTree, ByIdLinksCountOnlyWhenTheyNameAFileOfTheDeviceFolder)
{
    const std::map<std::string, std::string> expected = {
        {"ttyUSB0", byId() + "usb-FTDI_FT232R_USB_UART_A12345-if00-port0"},
        {"ttyACM0", byId() + "usb-Acme_Two-Port_Board_0042ABCD-if00"},
        {"ttyACM1", byId() + "usb-Acme_Two-Port_Board_0042ABCD-if02"},
        {"ttyS2", byId() + "platform-ttyS2"},
    };
    EXPECT_EQ(list_by_id_aliases(byId(), dev()), expected);
    EXPECT_EQ(list_by_id_aliases(m_tree.path("dev/serial/by-id"), m_tree.path("dev")), expected);
    EXPECT_TRUE(list_by_id_aliases(m_tree.path("no-such-folder"), dev()).empty());
}

TEST_F(FakeTree, FindingByUsbIdKeepsTheMatchingPortsInListOrder)
{
    const std::vector<SerialPortInfo> all = getPortInfoList(sys(), dev(), pts(), byId());
    const std::vector<std::string> names = namesOf(all);

    struct Query
    {
        int vendorId, productId;
        std::string serialNumber;
        std::set<std::string> expected;
    };
    const Query queries[] = {
        {0x0403, 0x6001, "", {"/dev/ttyUSB0"}},
        {0x0403, 0x6001, "A12345", {"/dev/ttyUSB0"}},
        {0x0403, 0x6001, "a12345", {}}, // serial numbers match exactly
        {0x0403, 0x7523, "", {}},       // both ids must match
        {0x1209, 0xa7a7, "", {"/dev/ttyACM0", "/dev/ttyACM1"}},
        {0x1209, 0xa7a7, "0042ABCD", {"/dev/ttyACM0", "/dev/ttyACM1"}},
        {0x1a86, 0x7523, "", {"/dev/ttyUSB1"}},
        {0x1a86, 0x7523, "A12345", {}},
        {0x05e3, 0x0608, "", {}}, // the hub has no tty
        // Not a query for the ports that have no ids.
        {tovenar::NoUsbId, tovenar::NoUsbId, "", {}},
    };
    for (const Query& q : queries)
    {
        SCOPED_TRACE(std::to_string(q.vendorId) + ":" + std::to_string(q.productId) + " " +
                     q.serialNumber);
        const std::vector<std::string> found =
            namesOf(filter_by_usb_id(all, q.vendorId, q.productId, q.serialNumber));
        EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), q.expected);
        EXPECT_EQ(found.size(), q.expected.size());
        std::vector<size_t> positions;
        for (const std::string& name : found)
            positions.push_back(std::find(names.begin(), names.end(), name) - names.begin());
        EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    }
}

TEST(PortInfoMachine, ListsThePseudoTerminalsJustOpened)
{
    testsupport::PtyPair first, second;
    ASSERT_TRUE(first.ok() && second.ok());

    const std::vector<SerialPortInfo> infos = tovenar::UartixInfo::availablePortInfos();
    const std::vector<std::string> names = namesOf(infos);
    for (const std::string& pty : {first.slavePath(), second.slavePath()})
    {
        const auto at = std::find(names.begin(), names.end(), pty);
        ASSERT_NE(at, names.end()) << pty;
        EXPECT_EQ(infos[at - names.begin()].kind, tovenar::PseudoTerminalPort) << pty;
    }

    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size())
        << "a path is listed twice";
    EXPECT_EQ(std::count(names.begin(), names.end(), "/dev/pts/ptmx"), 0);
    for (const SerialPortInfo& info : infos)
        EXPECT_TRUE(info.description.empty()) << info.portName;

    // The ports listed just now have no ids; asking for "no id" finds none.
    EXPECT_TRUE(
        tovenar::UartixInfo::findPortInfos(tovenar::NoUsbId, tovenar::NoUsbId).empty());
}

TEST(PortInfoMachine, ScanOpensNoDeviceAndListsNoPlaceholder)
{
    // The stand-in would turn down an open of the console here.
    struct stat st;
    if (::stat("/dev/ttyS0", &st) == 0 && S_ISCHR(st.st_mode))
    {
        ASSERT_TRUE(isConsoleDevice(AT_FDCWD, "/dev/ttyS0"));
    }

    testsupport::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    const int before = testsupport::openDescriptors();
    std::vector<SerialPortInfo> infos;
    {
        const CallRecorder calls;
        infos = UartixInfoUnixBase::availablePortInfos();
        tovenar::UartixInfo::findPortInfos(0x0403, 0x6001);
        EXPECT_EQ(calls.openedUnder("/dev/"), std::set<std::string>());
        EXPECT_EQ(calls.serialIoctls(), 0);
    }
    EXPECT_EQ(testsupport::openDescriptors(), before);

    // What the probe used to learn by opening, sysfs says: every 8250-style
    // tty listed is a UART of known type, not a kernel placeholder.
    for (const SerialPortInfo& info : infos)
    {
        if (info.portName.rfind("/dev/ttyS", 0) == 0)
        {
            EXPECT_GT(read_uart_type("/sys/class/tty/" + info.portName.substr(5)), 0)
                << info.portName;
        }
    }
}

} // namespace
