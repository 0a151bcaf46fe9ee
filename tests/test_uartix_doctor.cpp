// `uartix doctor` and `uartix udev-rule` run as built, over a fake machine:
// sysfs, /proc, /dev, udev's rules and database and the lock folder in a
// temporary tree, named to the tool by its UARTIX_*_ROOT variables. Each
// trap is seeded into a clean tree that holds near misses of every one of
// them, and must be the one problem reported.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

#ifndef UARTIX_TOOL_PATH

// Checks what the tool prints and returns for a serial port in trouble, by starting the real
// program and matching its text. FakeMachine's constructor lays out a healthy tree, a test or a
// Trap's seed then changes a few files, and tool() runs the program on the result and collects its
// exit status and both output streams. Each test builds its own machine, so no change carries
// over; ok() has to be asserted before seeding, as a half-built tree would give misleading
// reports. The trap table feeds one parameterized test. Without UARTIX_TOOL_PATH only a test that
// skips itself is compiled.
TEST(UartixDoctor, Runs)
{
    GTEST_SKIP() << "the uartix tool is not part of this build";
}

#else

namespace
{

using testsupport::TempTree;

// Paths are relative to the temporary tree and nest as in sysfs: USB device, interface, serial
// port. The expected texts spell out "USB 1-2" and "0403:6001" by hand, so renaming the device
// here means changing them too.
const std::string kAdapter = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
const std::string kInterface = kAdapter + "/1-2:1.0";
const std::string kPort = kInterface + "/ttyUSB0";
// Serves as the link's name in the tree, as a bare argument to doctor, and within the expected
// text of MissingUnderAnotherName.
const std::string kByIdName = "usb-FTDI_FT232R_USB_UART_A12345-if00-port0";

struct ToolRun
{
    // The tests expect 0 when nothing is wrong and 1 when a problem is found or a rule is refused.
    int status;
    std::string out;
    std::string err;
};

/// The group a serial node has on Debian, or this process's own where the
/// test may not give the file away.
gid_t portGroup()
{
    // The choice rests on whether the group database has a dialout entry; without one the
    // effective group is used, which the owner of a file may give it without privilege.
    const struct group* dialout = ::getgrnam("dialout");
    return dialout != nullptr ? dialout->gr_gid : ::getegid();
}

std::string groupName(gid_t gid)
{
    // The entry lives in storage that the next lookup may overwrite, so the name is copied into
    // the returned string. A gid with no entry comes back as its decimal number.
    const struct group* entry = ::getgrgid(gid);
    return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

int count(const std::string& text, const std::string& word)
{
    int n = 0;
    // The search resumes one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa", at 0 and 1.
    for (std::string::size_type at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

/// A machine with one FTDI adapter at /dev/ttyUSB0 that works, and beside
/// it what a doctor must not take for a fault: ModemManager running with
/// the adapter ignored in udev's database, brltty running with rules for
/// other ids, the console on ttyS0, a lock and an open descriptor for
/// another port, the latency timer at 1 ms, a by-id link that is good.
class FakeMachine
{
public:
    FakeMachine()
    {
        // A constructor cannot return failure, so the outcome is kept for ok(). The chain stops at
        // the first step that fails, and build() does not run in a tree that could not be made.
        m_ok = m_tree.ok() && ::chmod(m_tree.path("").c_str(), 0755) == 0 && build();
    }
    bool ok() const { return m_ok; }
    const TempTree& tree() const { return m_tree; }
    std::string path(const std::string& relative) const { return m_tree.path(relative); }

    /// A process of the fake /proc, with descriptors linked to @p fds.
    bool process(int pid, const std::string& comm, const std::vector<std::string>& fds = {}) const
    {
        // The descriptor links hold plain names such as /dev/ttyUSB0, without the temporary tree's
        // prefix, as a real /proc would show them. With no @p fds the process still gets an empty
        // fd folder.
        const std::string dir = "proc/" + std::to_string(pid);
        bool ok = m_tree.dirs(dir + "/fd") && m_tree.file(dir + "/comm", comm + "\n");
        // Numbering starts at 3, after the standard streams: {"/dev/pts/3", "/dev/ttyUSB0"} become
        // fd/3 and fd/4.
        for (size_t i = 0; i < fds.size(); ++i)
            ok = ok && m_tree.link(fds[i], dir + "/fd/" + std::to_string(i + 3));
        return ok;
    }
    /// Who the tool is told it runs as.
    bool identity(const std::string& uid, const std::string& groups) const
    {
        // The four columns are the real, effective, saved and filesystem ids, all the same here.
        // The Gid line repeats @p uid, so the primary group has the user's number; other
        // memberships go into @p groups, separated by spaces. A seed calls this again after
        // build() and relies on the new text replacing the old.
        return m_tree.file("proc/self/status", "Name:\tuartix\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" +
                                                   uid + "\nGid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid +
                                                   "\nGroups:\t" + groups + "\n");
    }
    // Fails when the name does not exist, so a seed that misses its target is noticed. A symbolic
    // link is removed itself, not what it points to.
    bool remove(const std::string& relative) const { return std::remove(path(relative).c_str()) == 0; }
    /// Takes the adapter's tty away, as when its driver lets go of it.
    bool dropTty() const
    {
        // Each name must still be there, so a second call returns false. The adapter, its
        // interface and the interface's driver link stay: the device is still seen on USB, and a
        // seed that wants it gone or unbound must remove more.
        return remove("sys/class/tty/ttyUSB0") && remove("dev/ttyUSB0") &&
               remove("dev/serial/by-id/" + kByIdName) && remove(kPort + "/tty/ttyUSB0/device") &&
               std::system(("rm -rf '" + path(kPort) + "'").c_str()) == 0;
    }

    ToolRun tool(const std::vector<std::string>& args) const
    {
        // env(1) sets the variables for the child alone and leaves the test's own environment as
        // it is. The two rules folders go into one variable, joined by a colon, with etc-rules
        // before lib-rules.
        std::vector<std::string> words = {"/usr/bin/env",
                                          "UARTIX_SYSFS_ROOT=" + path("sys"),
                                          "UARTIX_PROC_ROOT=" + path("proc"),
                                          "UARTIX_DEV_ROOT=" + path("dev"),
                                          "UARTIX_UDEV_RULES_DIRS=" + path("etc-rules") + ":" + path("lib-rules"),
                                          "UARTIX_UDEV_DB_DIR=" + path("udev-data"),
                                          "UARTIX_LOCK_DIRS=" + path("lock"),
                                          UARTIX_TOOL_PATH};
        words.insert(words.end(), args.begin(), args.end());
        testsupport::ChildProcess::Options options;
        options.deadlineSeconds = 30;
        testsupport::ChildProcess child(words, options);
        // A program that reads standard input then meets its end at once instead of waiting for
        // the deadline.
        child.closeInput();
        // Has to come before the streams are read: until the program has ended, its text may be
        // incomplete.
        const int status = child.finish();
        return {status, child.out(), child.err()};
    }

private:
    bool level(const std::string& dir, const std::string& subsystem, const std::string& driver,
               const std::vector<std::pair<std::string, std::string>>& attributes) const
    {
        // build() makes no folders for the drivers, so the driver's name is to be read from the
        // last part of the link's target, as in sys/bus/usb-serial/drivers/ftdi_sio.
        bool ok = m_tree.dirs(dir) && m_tree.link(path("sys/bus/" + subsystem), dir + "/subsystem");
        // An empty name leaves the link out, which is how sysfs shows a device with no driver
        // bound.
        if (!driver.empty())
            ok = ok && m_tree.link(path("sys/bus/" + subsystem + "/drivers/" + driver), dir + "/driver");
        for (const auto& attribute : attributes)
            ok = ok && m_tree.file(dir + "/" + attribute.first, attribute.second + "\n");
        return ok;
    }

    bool build() const
    {
        // The "device" link made in this folder climbs three levels, past ttyUSB0, tty and the
        // port folder to the interface, and then goes down into ttyUSB0, which is kPort.
        const std::string tty = kPort + "/tty/ttyUSB0";
        // Used twice below, for the node's group and in the user's group list. The two must agree,
        // or the clean machine would have the NotInTheGroup problem.
        const gid_t gid = portGroup();
        // One chain, so the first failing step makes ok() false; folders come before the files in
        // them, and the node before its chown() and chmod(). The node is a regular file: its
        // device number comes from the "dev" attribute, and 188:0 there must match the name
        // udev-data/c188:0. The brltty rules write the vendor without its leading zero, 403 for
        // 0403. Lock files pad the pid to ten columns, and 900 is the minicom that holds ttyS0.
        return level(kAdapter, "usb", "usb",
                     {{"idVendor", "0403"}, {"idProduct", "6001"}, {"serial", "A12345"},
                      {"manufacturer", "FTDI"}, {"product", "FT232R USB UART"}, {"bDeviceClass", "00"}}) &&
               level(kInterface, "usb", "ftdi_sio", {{"bInterfaceNumber", "00"}, {"bInterfaceClass", "ff"}}) &&
               level(kPort, "usb-serial", "ftdi_sio", {{"latency_timer", "1"}}) &&
               m_tree.dirs(tty) && m_tree.link(path("sys/class/tty"), tty + "/subsystem") &&
               m_tree.file(tty + "/dev", "188:0\n") && m_tree.link("../../../ttyUSB0", tty + "/device") &&
               m_tree.dirs("sys/class/tty/console") && m_tree.file("sys/class/tty/console/active", "tty0 ttyS0\n") &&
               m_tree.link(path(tty), "sys/class/tty/ttyUSB0") && m_tree.dirs("sys/bus/usb/devices") &&
               m_tree.link(path(kAdapter), "sys/bus/usb/devices/1-2") &&
               m_tree.link(path(kInterface), "sys/bus/usb/devices/1-2:1.0") &&
               m_tree.dirs("dev/serial/by-id") && m_tree.file("dev/ttyUSB0", "") &&
               ::chown(path("dev/ttyUSB0").c_str(), static_cast<uid_t>(-1), gid) == 0 &&
               ::chmod(path("dev/ttyUSB0").c_str(), 0660) == 0 && m_tree.file("dev/ttyS0", "") &&
               m_tree.link("../../ttyUSB0", "dev/serial/by-id/" + kByIdName) &&
               m_tree.dirs("proc/self") && identity("1000", "1000 " + std::to_string(gid)) &&
               process(640, "ModemManager", {"/dev/null"}) && process(812, "brltty") &&
               process(900, "minicom", {"/dev/ttyS0"}) && m_tree.dir("udev-data") &&
               m_tree.file("udev-data/c188:0", "E:ID_MM_CANDIDATE=1\nE:ID_MM_DEVICE_IGNORE=1\n") &&
               m_tree.dir("lib-rules") && m_tree.dir("etc-rules") &&
               m_tree.file("lib-rules/85-brltty.rules",
                           "# Device: 1A86:7523\nENV{PRODUCT}==\"1a86/7523/*\", ENV{BRLTTY_BRAILLE_DRIVER}=\"bm\", "
                           "GOTO=\"brltty_usb_run\"\n# ENV{PRODUCT}==\"403/6001/*\" commented out\n") &&
               m_tree.dir("lock") && m_tree.file("lock/LCK..ttyS0", "       900\n");
    }

    TempTree m_tree;
    // Tells only how the construction went. Later changes to the tree report through their own
    // return values.
    bool m_ok = false;
};

struct Trap
{
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;
    // Returns false if a step failed. The machine is const, yet its methods still change the files
    // on disk.
    std::function<bool(const FakeMachine&)> seed;
    std::vector<std::string> problem; // each in the problem line
    std::vector<std::string> fix;     // each in the fix line
};

std::string lineWith(const std::string& text, const std::string& start)
{
    // Returns the first match in full, or an empty string if there is none; the caller's search
    // for words in it then fails, so an absent line is not overlooked. The leading spaces in @p
    // start count.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, start.size(), start) == 0)
            return line;
    return std::string();
}

const std::vector<Trap>& traps()
{
    const std::string dev = "/dev/ttyUSB0";
    // Built once, on the first call, and handed out by reference. The group's name is looked up
    // then, so the expected words follow the host the test runs on.
    static const std::vector<Trap> table = {
        {"NotInTheGroup", {"doctor", dev},
         [](const FakeMachine& m) { return m.identity("1000", "1000 4321"); },
         {"you are not in group " + groupName(portGroup()) + ", which owns /dev/ttyUSB0"},
         {"sudo usermod -aG " + groupName(portGroup()) + " $USER, then log out and in again"}},
        {"BrlttyRulesClaimTheIds", {"doctor", dev},
         [](const FakeMachine& m) {
             return m.tree().file("lib-rules/85-brltty.rules",
                                  "ENV{PRODUCT}==\"1a86/7523/*\", GOTO=\"brltty_usb_run\"\n"
                                  "ENV{PRODUCT}==\"403/6001/*\", ENV{BRLTTY_BRAILLE_DRIVER}=\"bm\"\n");
         },
         {"brltty's udev rules claim 0403:6001", "85-brltty.rules:2"},
         {"sudo apt purge brltty", "sudo ln -s /dev/null /etc/udev/rules.d/85-brltty.rules"}},
        // brltty has the adapter through usbfs: there is no port at all.
        {"BrlttyRunningHoldsTheAdapter", {"doctor", dev},
         [](const FakeMachine& m) {
             // brltty already runs as pid 812 in the clean machine; what changes is the
             // interface's driver, now usbfs. That counts as no serial driver, and the running
             // brltty gets the blame.
             return m.dropTty() && m.remove(kInterface + "/driver") &&
                    m.tree().link(m.path("sys/bus/usb/drivers/usbfs"), kInterface + "/driver");
         },
         {"brltty (pid 812) is running", "0403:6001 (FT232R USB UART) at USB 1-2 has no serial driver bound"},
         {"sudo systemctl stop brltty-udev.service brltty.service"}},
        {"ModemManagerNotIgnoring", {"doctor", dev},
         [](const FakeMachine& m) { return m.tree().file("udev-data/c188:0", "E:ID_MM_CANDIDATE=1\n"); },
         {"ModemManager (pid 640) is running and does not ignore /dev/ttyUSB0"},
         {"ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"",
          "sudo udevadm control --reload"}},
        {"HeldByAnotherProgram", {"doctor", dev},
         [](const FakeMachine& m) { return m.process(4321, "picocom", {"/dev/pts/3", "/dev/ttyUSB0"}); },
         {"/dev/ttyUSB0 is open in pid 4321 (picocom)"},
         {"kill 4321"}},
        {"HeldByTheLocksOwner", {"doctor", dev},
         [](const FakeMachine& m) {
             // Pid 4400 has no open descriptors, so only the lock file ties it to the port.
             // StaleLockFile differs in that its pid 4500 has no folder in the fake /proc.
             return m.process(4400, "cu") && m.tree().file("lock/LCK..ttyUSB0", "      4400\n");
         },
         {"/dev/ttyUSB0 is open in pid 4400 (cu, by its lock file"},
         {"kill 4400"}},
        {"StaleLockFile", {"doctor", dev},
         [](const FakeMachine& m) { return m.tree().file("lock/LCK..ttyUSB0", "      4500\n"); },
         {"LCK..ttyUSB0 names pid 4500, which has ended"},
         {"sudo rm ", "lock/LCK..ttyUSB0"}},
        {"FtdiLatencyTimerAt16", {"doctor", dev},
         [](const FakeMachine& m) { return m.tree().file(kPort + "/latency_timer", "16\n"); },
         {"the FTDI latency timer of /dev/ttyUSB0 is 16 ms"},
         {"echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB0/latency_timer", "uartix udev-rule /dev/ttyUSB0"}},
        {"StaleByIdLink", {"doctor", dev},
         [](const FakeMachine& m) {
             // The target resolves to dev/ttyUSB3 in the tree, which does not exist. The good link
             // to ttyUSB0 stays beside it.
             return m.tree().link("../../ttyUSB3", "dev/serial/by-id/usb-Prolific_Technology_Inc.-if00-port0");
         },
         {"/dev/serial/by-id/usb-Prolific_Technology_Inc.-if00-port0 points at ../../ttyUSB3, which is gone"},
         {"sudo rm '/dev/serial/by-id/usb-Prolific_Technology_Inc.-if00-port0'"}},
        {"TheSystemConsole", {"doctor", dev},
         [](const FakeMachine& m) { return m.tree().file("sys/class/tty/console/active", "tty0 ttyUSB0\n"); },
         {"/dev/ttyUSB0 is the system console"},
         {"remove console=ttyUSB0 from the kernel command line", "serial-getty@ttyUSB0.service"}},
        {"MissingAndNotOnUsb", {"doctor", dev},
         [](const FakeMachine& m) {
             // dropTty() alone would leave the adapter visible on USB, so its entry on the bus
             // goes too. The kernel log is present here, but its lines are checked in a test of
             // their own.
             return m.dropTty() && m.remove("sys/bus/usb/devices/1-2") &&
                    m.tree().file("dev/kmsg", "6,512,9000,-;usb 1-2: USB disconnect, device number 7\n"
                                              "6,513,9001,-;EXT4-fs (sda1): mounted filesystem\n");
         },
         {"/dev/ttyUSB0 does not exist, and no USB serial adapter is seen on USB"},
         {"another cable (a charge-only cable has no data lines)"}},
        {"MissingWithNoDriverBound", {"doctor", dev},
         [](const FakeMachine& m) {
             // The driver link goes as in BrlttyRunningHoldsTheAdapter, but here brltty's process
             // goes as well; with pid 812 still there, the expected cause would be brltty.
             return m.dropTty() && m.remove(kInterface + "/driver") &&
                    std::system(("rm -rf '" + m.path("proc/812") + "'").c_str()) == 0;
         },
         {"0403:6001 (FT232R USB UART) at USB 1-2 is seen on USB, but no driver is bound to it"},
         {"sudo modprobe ftdi_sio"}},
        {"MissingUnderAnotherName", {"doctor", "/dev/ttyUSB5"},
         [](const FakeMachine&) { return true; },
         {"/dev/ttyUSB5 does not exist; the USB serial ports now are /dev/ttyUSB0 (0403:6001 at USB 1-2, also "
          "/dev/serial/by-id/" + kByIdName + ")"},
         {"uartix udev-rule /dev/ttyUSB0"}},
    };
    return table;
}

class DoctorTrap : public testing::TestWithParam<Trap>
{
};

} // namespace

TEST(UartixDoctor, ACleanMachineHasNoProblemDespiteItsNearMisses)
{
    FakeMachine machine;
    ASSERT_TRUE(machine.ok());
    // The port is given by its path, by its bare by-id name, and not at all; the three runs share
    // one unchanged tree and must agree.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"doctor", "/dev/ttyUSB0"},
                                                 std::vector<std::string>{"doctor", kByIdName},
                                                 std::vector<std::string>{"doctor"}})
    {
        SCOPED_TRACE(args.back());
        const ToolRun run = machine.tool(args);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        // The closing "no problem found" holds the word once, so a "  problem: " line would raise
        // the count to 2.
        EXPECT_EQ(count(run.out, "problem"), 1) << run.out;
        EXPECT_NE(run.out.find("no problem found\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("/dev/ttyUSB0  usb 0403:6001"), std::string::npos) << run.out;
    }
}

TEST_P(DoctorTrap, IsTheOneProblemReportedWithItsFix)
{
    const Trap& trap = GetParam();
    FakeMachine machine;
    ASSERT_TRUE(machine.ok());
    ASSERT_TRUE(trap.seed(machine));
    const ToolRun run = machine.tool(trap.args);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(count(run.out, "  problem: "), 1) << run.out;
    // The newline in front keeps a longer number that ends in 1 from matching.
    EXPECT_NE(run.out.find("\n1 problem found\n"), std::string::npos) << run.out;
    const std::string problem = lineWith(run.out, "  problem: ");
    const std::string fix = lineWith(run.out, "    fix: ");
    // The words may stand in any order, but all in the same line; the count above has made sure
    // that there is just one problem line.
    for (const std::string& words : trap.problem)
        EXPECT_NE(problem.find(words), std::string::npos) << words << "\n" << run.out;
    for (const std::string& words : trap.fix)
        EXPECT_NE(fix.find(words), std::string::npos) << words << "\n" << run.out;
}

// Names each run after its row, as in
// Traps/DoctorTrap.IsTheOneProblemReportedWithItsFix/StaleLockFile, so that one trap can be picked
// with a test filter.
INSTANTIATE_TEST_SUITE_P(Traps, DoctorTrap, testing::ValuesIn(traps()),
                         [](const testing::TestParamInfo<Trap>& info) { return std::string(info.param.name); });

// The kernel's last words about a missing adapter come from its log, those
// about USB and the port only.
TEST(UartixDoctor, AMissingPortShowsTheKernelsWordsAboutIt)
{
    FakeMachine machine;
    ASSERT_TRUE(machine.ok());
    ASSERT_TRUE(machine.dropTty() && machine.remove("sys/bus/usb/devices/1-2"));
    // In a kmsg record the text follows the semicolon, after priority, sequence number and time.
    // The filesystem message sits between the two wanted ones, so a tool that just printed the
    // last lines would fail.
    ASSERT_TRUE(machine.tree().file(
        "dev/kmsg", "6,510,8000,-;ftdi_sio ttyUSB0: FTDI USB Serial Device converter now disconnected from ttyUSB0\n"
                    "6,511,8001,-;EXT4-fs (sda1): mounted filesystem\n"
                    "3,512,9000,-;usb 1-2: device descriptor read/64, error -71\n"));
    const ToolRun run = machine.tool({"doctor", "/dev/ttyUSB0"});
    EXPECT_EQ(run.status, 1);
    // Both lines are sought as one string: they must come in the log's order with nothing between
    // them.
    EXPECT_NE(run.out.find("  kernel: ftdi_sio ttyUSB0: FTDI USB Serial Device converter now disconnected from "
                           "ttyUSB0\n  kernel: usb 1-2: device descriptor read/64, error -71\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("EXT4"), std::string::npos) << run.out;
}

TEST(UartixUdevRule, NamesTheAdapterBySerialWithItsGroupAndLatencyTimer)
{
    FakeMachine machine;
    ASSERT_TRUE(machine.ok());
    // As root on a host without a dialout group, the node belongs to root; the rule is then
    // expected to name dialout instead.
    const std::string group = groupName(portGroup()) == "root" ? "dialout" : groupName(portGroup());
    const ToolRun run = machine.tool({"udev-rule", "/dev/ttyUSB0"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The whole output is compared, so a change of wording in the tool has to be made here too.
    // Everything but the two rules starts with #, which lets the output go straight into a rules
    // file. ATTRS matches the device or a parent of it, while ATTR sets the timer on the
    // usb-serial device itself.
    EXPECT_EQ(run.out,
              "# /dev/ttyUSB0: 0403:6001 FT232R USB UART, serial A12345\n"
              "# Gives it /dev/uartix-0403-6001-A12345 and the group " + group +
                  "; the FTDI latency timer at 1 ms. Install:\n"
                  "#   uartix udev-rule /dev/ttyUSB0 | sudo tee /etc/udev/rules.d/99-uartix-0403-6001-A12345.rules"
                  " >/dev/null && sudo udevadm control --reload && sudo udevadm trigger\n"
                  "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", "
                  "ATTRS{serial}==\"A12345\", ENV{ID_USB_INTERFACE_NUM}==\"00\", "
                  "SYMLINK+=\"uartix-0403-6001-A12345\", GROUP=\"" + group + "\", MODE=\"0660\"\n"
                  "SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", ATTRS{idVendor}==\"0403\", "
                  "ATTRS{idProduct}==\"6001\", ATTRS{serial}==\"A12345\", ATTR{latency_timer}=\"1\"\n");
}

TEST(UartixUdevRule, WithoutASerialNumberTheUsbPathNamesItAndOnlyFtdiGetsTheTimer)
{
    FakeMachine machine;
    ASSERT_TRUE(machine.ok());
    // The ids stay 0403:6001 and the interface keeps its ftdi_sio link, so leaving out the timer
    // has to follow from the port's own driver. Interface 01 shows up as "-if01" in the name;
    // interface 00 added no such part in the test before.
    ASSERT_TRUE(machine.remove(kAdapter + "/serial") && machine.remove(kPort + "/driver") &&
                machine.tree().link(machine.path("sys/bus/usb-serial/drivers/ch341"), kPort + "/driver") &&
                machine.tree().file(kInterface + "/bInterfaceNumber", "01\n"));
    const ToolRun run = machine.tool({"udev-rule", "ttyUSB0"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("no serial number: by its USB path 1-2"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", "
                           "KERNELS==\"1-2\", ENV{ID_USB_INTERFACE_NUM}==\"01\", "
                           "SYMLINK+=\"uartix-0403-6001-usb1-2-if01\""),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("latency_timer"), std::string::npos) << run.out;
}

TEST(UartixUdevRule, RefusesAMissingPortAndOneThatIsNoUsbAdapter)
{
    FakeMachine machine;
    ASSERT_TRUE(machine.ok());
    // ttyS4 gets a sysfs entry under a platform device, with no USB device above it. ttyUSB7 gets
    // no entry, which leads to the other refusal.
    ASSERT_TRUE(machine.tree().dirs("sys/devices/platform/serial8250/tty/ttyS4") &&
                machine.tree().link(machine.path("sys/devices/platform/serial8250/tty/ttyS4"), "sys/class/tty/ttyS4"));
    const struct
    {
        const char* port;
        const char* error;
    } cases[] = {
        {"/dev/ttyUSB7", "uartix: /dev/ttyUSB7 is not there (uartix doctor /dev/ttyUSB7 tells why)\n"},
        {"/dev/ttyS4", "uartix: /dev/ttyS4 is no USB adapter: its kernel name does not change from boot to boot, "
                       "so it needs no rule\n"},
    };
    for (const auto& c : cases)
    {
        const ToolRun run = machine.tool({"udev-rule", c.port});
        EXPECT_EQ(run.status, 1) << c.port;
        EXPECT_EQ(run.err, c.error);
        // The printed hint pipes standard output into a rules file, so a refusal must leave that
        // stream empty.
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

#endif
