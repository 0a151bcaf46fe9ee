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
// for it; everything else goes to the C library.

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

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PortScan.h"
#include "TestSupport.h"
#include "Uartix/SerialPortInfo.h"
#include "Uartix/SerialPortInfoUnixBase.h"

using tovenar::SerialPortInfo;

namespace
{
// (device, inode) of a fake UART file -> the UART type it reports.
std::map<std::pair<dev_t, ino_t>, int> g_fakeUartTypes;
} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);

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

    using Real = int (*)(int, unsigned long, void*);
    static const Real real = [] {
        void* sym = ::dlsym(RTLD_NEXT, "ioctl");
        Real fn = nullptr;
        std::memcpy(&fn, &sym, sizeof fn);
        return fn;
    }();
    return real(fd, request, arg);
}

namespace
{

const char* const kRealUart = "/dev/ttyS0";

// Asks a device directly whether it is a UART of known type.
bool answersSerialInfo(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    serial_struct info;
    std::memset(&info, 0, sizeof info);
    const bool known = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != 0;
    ::close(fd);
    return known;
}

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

// A folder made with mkdtemp and removed with everything in it.
class TempTree
{
public:
    TempTree()
    {
        char pattern[] = "/tmp/uartix_portinfo_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        m_root = made ? made : "";
    }

    ~TempTree()
    {
        if (!m_root.empty())
            ::nftw(m_root.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
    }

    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    bool ok() const { return !m_root.empty(); }
    std::string path(const std::string& relative) const { return m_root + "/" + relative; }

    bool dir(const std::string& relative) const
    {
        return ::mkdir(path(relative).c_str(), 0755) == 0;
    }
    bool file(const std::string& relative) const
    {
        std::ofstream out(path(relative));
        out << "x";
        return static_cast<bool>(out);
    }
    bool link(const std::string& target, const std::string& relative) const
    {
        return ::symlink(target.c_str(), path(relative).c_str()) == 0;
    }

private:
    static int removeOne(const char* p, const struct stat*, int, FTW*) { return ::remove(p); }

    std::string m_root;
};

enum class Device
{
    None,        // no "device" object at all
    Directory,   // a real folder, with a "driver" link inside
    PlainFile,   // a regular file
    Link,        // a symbolic link to a folder, as the kernel makes it
    DanglingLink // a symbolic link to nothing
};

enum class Driver
{
    None,     // no "driver" object
    Link,     // "driver" is a link to `target`
    PlainFile // "driver" is a regular file
};

// What the probe finds at deviceDir/<name>.
enum class Node
{
    Missing,
    RegularFile,
    Pty,
    FakeUart, // answers with type 4 (16550A)
    Phantom,  // answers with type 0, as a placeholder port does
    RealUart
};

enum class Expect
{
    Dropped,
    Listed,       // in the first group, unprobed
    Probed,       // in the probed group
    ListedIfUart  // in the probed group, when the machine's UART answers
};

struct EntryCase
{
    std::string name;
    Device device;
    Driver driver;
    std::string target;
    std::string expectedDriver;
    Node node;
    Expect expect;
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
    return {
        {"tty0", Device::None, Driver::None, "", "", Node::Missing, Expect::Dropped},
        {"ttyDirDev", Device::Directory, Driver::Link, usb, "", Node::Missing, Expect::Dropped},
        {"ttyFileDev", Device::PlainFile, Driver::None, "", "", Node::Missing, Expect::Dropped},
        {"ttyNoDriver", Device::Link, Driver::None, "", "", Node::Missing, Expect::Dropped},
        {"ttyDangling", Device::DanglingLink, Driver::None, "", "", Node::Missing, Expect::Dropped},
        {"ttyDriverFile", Device::Link, Driver::PlainFile, "", "", Node::Missing, Expect::Dropped},
        {"ttySlash", Device::Link, Driver::Link, "../../bus/usb/drivers/", "", Node::Missing,
         Expect::Dropped},
        {"ttyUSB0", Device::Link, Driver::Link, usb, "ftdi_sio", Node::Missing, Expect::Listed},
        {"ttyACM0", Device::Link, Driver::Link, "cdc_acm", "cdc_acm", Node::Missing,
         Expect::Listed},
        {"ttyAMA0", Device::Link, Driver::Link, "../../bus/amba/drivers/uart-pl011", "uart-pl011",
         Node::RegularFile, Expect::Listed},
        // Only the exact UART driver names go to the probe.
        {"ttyNear", Device::Link, Driver::Link, "../drivers/serial8250x", "serial8250x",
         Node::RealUart, Expect::Listed},
        {"ttyLong1023", Device::Link, Driver::Link, longTarget("usb-serial", "", 1023),
         "usb-serial", Node::Missing, Expect::Listed},
        // Uncut, the name would be "serial8250x", listed without a probe.
        {"ttyLong1024", Device::Link, Driver::Link, longTarget("serial8250", "x", 1024),
         "serial8250", Node::Missing, Expect::Dropped},
        // Uncut, the target ends with '/' and gives no name at all.
        {"ttyLong3000", Device::Link, Driver::Link, longTarget("pl2303", "/more/", 2999) + "/",
         "pl2303", Node::Missing, Expect::Listed},
        // The cut lands just after a '/'.
        {"ttyLongSlash", Device::Link, Driver::Link, longTarget("", "tail", 1100), "",
         Node::Missing, Expect::Dropped},
        {"ttyS9", Device::Link, Driver::Link, "../../bus/platform/drivers/serial8250",
         "serial8250", Node::Missing, Expect::Dropped},
        {"ttyS5", Device::Link, Driver::Link, "../../bus/platform/drivers/serial8250",
         "serial8250", Node::RegularFile, Expect::Dropped},
        {"ttyS7", Device::Link, Driver::Link, "../../bus/serial-base/drivers/port", "port",
         Node::Pty, Expect::Dropped},
        {"ttyS2", Device::Link, Driver::Link, "../../bus/platform/drivers/serial8250",
         "serial8250", Node::FakeUart, Expect::Probed},
        {"ttyS4", Device::Link, Driver::Link, "../../bus/platform/drivers/serial8250",
         "serial8250", Node::Phantom, Expect::Dropped},
        {"ttyS8", Device::Link, Driver::Link, "../../bus/serial-base/drivers/port", "port",
         Node::FakeUart, Expect::Probed},
        {"ttyS3", Device::Link, Driver::Link, "../../bus/serial-base/drivers/port", "port",
         Node::Phantom, Expect::Dropped},
        {"ttyS0", Device::Link, Driver::Link, "../../../../bus/serial-base/drivers/port", "port",
         Node::RealUart, Expect::ListedIfUart},
        {"ttyS1", Device::Link, Driver::Link, "../../bus/platform/drivers/serial8250",
         "serial8250", Node::RealUart, Expect::ListedIfUart},
    };
}

// Fake tree:
//   sys/      the tty class folder; some entries are links into hw/, as in sysfs
//   hw/       device objects and the folders that entries link to
//   dev/      where the probe opens UART candidates
//   pts/      the pseudo-terminal folder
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
                    m_tree.dir("dev") && m_tree.dir("pts"));

        ASSERT_TRUE(m_tree.dir("hw/dot") && m_tree.link("../drivers/dotdrv", "hw/dot/driver") &&
                    m_tree.link(m_tree.path("hw/dot"), "sys/device"));
        ASSERT_TRUE(m_tree.dir("hw/dotdot") &&
                    m_tree.link("../drivers/dotdotdrv", "hw/dotdot/driver") &&
                    m_tree.link(m_tree.path("hw/dotdot"), "device"));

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
            makeDevice(c, entry + "/device");
            makeNode(c.node, "dev/" + c.name);
        }

        for (const char* name : {"0", "3", "ptmx", "12", "7"})
            ASSERT_TRUE(m_tree.file(std::string("pts/") + name));
    }

    void TearDown() override { g_fakeUartTypes.clear(); }

    void makeDevice(const EntryCase& c, const std::string& device)
    {
        const std::string object = "hw/" + c.name;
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
        case Node::RealUart:
            // Dangles where the machine has no such device; the probe then
            // cannot open it, which is what the expectation says too.
            ASSERT_TRUE(m_tree.link(kRealUart, at));
            break;
        }
    }

    std::string sys() const { return m_tree.path("sys/"); }
    std::string dev() const { return m_tree.path("dev/"); }
    std::string pts() const { return m_tree.path("pts/"); }

    // The sysfs part of the expected result: unprobed entries, then probed
    // ones, each in reverse listing order; any name without a case row
    // (".", "..", "device") must be absent.
    std::vector<std::string> expectedSysfs() const
    {
        const bool uart = answersSerialInfo(kRealUart);
        std::map<std::string, Expect> expect;
        for (const EntryCase& c : m_cases)
            expect[c.name] = c.expect;

        std::vector<std::string> listed, probed;
        const std::vector<std::string> names = listing(sys());
        for (auto it = names.rbegin(); it != names.rend(); ++it)
        {
            const auto row = expect.find(*it);
            if (row == expect.end())
                continue;
            if (row->second == Expect::Listed)
                listed.push_back("/dev/" + *it);
            else if (row->second == Expect::Probed ||
                     (row->second == Expect::ListedIfUart && uart))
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
    // Missing, plain file, pty, fake 16550A, phantom, real UART: kept in
    // the order given, after what the list already held.
    const std::vector<std::string> candidates = {"/dev/ttyS9", "/dev/ttyS8", "/dev/ttyS5",
                                                 "/dev/ttyS3", "/dev/ttyS7", "/dev/ttyS1",
                                                 "/dev/ttyS2", "/dev/ttyS0", "/dev/ttyS4"};
    const bool uart = answersSerialInfo(kRealUart);
    std::vector<std::string> expected = {"/dev/earlier", "/dev/ttyS8"};
    if (uart)
        expected.push_back("/dev/ttyS1");
    expected.push_back("/dev/ttyS2");
    if (uart)
        expected.push_back("/dev/ttyS0");

    const int before = testsupport::openDescriptors();
    std::vector<std::string> comList = {"/dev/earlier"};
    probe_serial8250_comports(comList, candidates, dev());
    EXPECT_EQ(comList, expected);

    getPortInfoListLinux(sys(), dev(), pts());
    EXPECT_EQ(testsupport::openDescriptors(), before);
}

TEST(PortInfoMachine, ListsThePseudoTerminalsJustOpened)
{
    testsupport::PtyPair first, second;
    ASSERT_TRUE(first.ok() && second.ok());

    const std::vector<SerialPortInfo> infos = tovenar::UartixInfo::availablePortInfos();
    const std::vector<std::string> names = namesOf(infos);
    for (const std::string& pty : {first.slavePath(), second.slavePath()})
        EXPECT_NE(std::find(names.begin(), names.end(), pty), names.end()) << pty;

    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size())
        << "a path is listed twice";
    EXPECT_EQ(std::count(names.begin(), names.end(), "/dev/pts/ptmx"), 0);
    for (const SerialPortInfo& info : infos)
        EXPECT_TRUE(info.description.empty()) << info.portName;
}

TEST(PortInfoMachine, ListsTheRealUartAndNoPlaceholders)
{
    if (!answersSerialInfo(kRealUart))
        GTEST_SKIP() << kRealUart << " does not answer TIOCGSERIAL with a known type here";

    testsupport::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    const std::vector<std::string> names = namesOf(UartixInfoUnixBase::availablePortInfos());

    const auto uart = std::find(names.begin(), names.end(), kRealUart);
    const auto pts = std::find(names.begin(), names.end(), pty.slavePath());
    ASSERT_NE(uart, names.end());
    ASSERT_NE(pts, names.end());
    EXPECT_LT(uart - names.begin(), pts - names.begin());

    // Each listed 8250-style tty must be real hardware, not a kernel
    // placeholder reporting an unknown type.
    for (const std::string& name : names)
    {
        if (name.rfind("/dev/ttyS", 0) == 0)
        {
            EXPECT_TRUE(answersSerialInfo(name)) << name;
        }
    }
}

} // namespace
