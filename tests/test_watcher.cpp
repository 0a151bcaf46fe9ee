// The port watcher: pseudo-terminals that this test opens and closes, a real
// kernel uevent that makes it rescan a fake sysfs tree, extra watched
// folders, stopping from its own slot, and stopping during a flood of events.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <pty.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "Uartix/SerialPortInfo.h"
#include "Uartix/SerialPortWatcher.h"
#include "Uartix/SerialPortWatcherUnixBase.h"

using tovenar::SerialPortInfo;
using testsupport::waitFor;

namespace
{

typedef sigslot::multi_threaded_local Policy;

// What a watcher reported, in order, with the thread each report came on.
class Recorder : public sigslot::has_slots<Policy>
{
public:
    template <class Watcher>
    explicit Recorder(Watcher& watcher)
    {
        watcher.portAppeared.connect(this, &Recorder::onAppeared);
        watcher.portDisappeared.connect(this, &Recorder::onDisappeared);
    }
    // Before the members go: an emission under way ends first.
    ~Recorder() override { disconnect_all(); }

    void onAppeared(const SerialPortInfo& info) { add(m_appeared, info); }
    void onDisappeared(const SerialPortInfo& info) { add(m_disappeared, info); }

    bool appeared(const std::string& name) { return find(m_appeared, name, nullptr); }
    size_t appearances(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<size_t>(std::count_if(m_appeared.begin(), m_appeared.end(),
                                                 [&](const SerialPortInfo& i) { return i.portName == name; }));
    }
    bool appeared(const std::string& name, SerialPortInfo& info)
    {
        return find(m_appeared, name, &info);
    }
    bool disappeared(const std::string& name) { return find(m_disappeared, name, nullptr); }
    size_t reports()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_appeared.size() + m_disappeared.size();
    }
    bool onTestThread()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_onTestThread;
    }

private:
    void add(std::vector<SerialPortInfo>& list, const SerialPortInfo& info)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        list.push_back(info);
        if (pthread_equal(pthread_self(), m_testThread))
            m_onTestThread = true;
    }
    bool find(const std::vector<SerialPortInfo>& list, const std::string& name,
              SerialPortInfo* out)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const SerialPortInfo& info : list)
        {
            if (info.portName == name)
            {
                if (out)
                    *out = info;
                return true;
            }
        }
        return false;
    }

    std::mutex m_mutex;
    std::vector<SerialPortInfo> m_appeared;
    std::vector<SerialPortInfo> m_disappeared;
    const pthread_t m_testThread = pthread_self();
    bool m_onTestThread = false;
};

std::vector<std::string> namesOf(const std::vector<SerialPortInfo>& infos)
{
    std::vector<std::string> names;
    for (const SerialPortInfo& info : infos)
        names.push_back(info.portName);
    std::sort(names.begin(), names.end());
    return names;
}

bool contains(const std::vector<SerialPortInfo>& infos, const std::string& name)
{
    const std::vector<std::string> names = namesOf(infos);
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(Watcher, ReportsPseudoTerminalsOpenedAndClosedAndKeepsTheScansView)
{
    testsupport::PtyPair before;
    ASSERT_TRUE(before.ok());

    tovenar::UartixWatcher watcher;
    Recorder record(watcher);
    ASSERT_TRUE(watcher.start()) << watcher.getLastError();
    EXPECT_TRUE(watcher.isRunning());
    EXPECT_EQ(watcher.getLastError(), tovenar::NoError);
    // A port already there is part of the view, not news.
    EXPECT_TRUE(contains(watcher.portInfos(), before.slavePath()));

    std::string path;
    {
        testsupport::PtyPair pty;
        ASSERT_TRUE(pty.ok());
        path = pty.slavePath();
        ASSERT_TRUE(waitFor([&] { return record.appeared(path); })) << path;
        SerialPortInfo info;
        ASSERT_TRUE(record.appeared(path, info));
        EXPECT_EQ(info.kind, tovenar::PseudoTerminalPort);
        // Waited for: another process's pty of the same number may have
        // been the one reported, and the view then be of a scan made just
        // before this pty came (the flood test beside this one makes many).
        EXPECT_TRUE(waitFor([&] { return contains(watcher.portInfos(), path); }));
    }
    ASSERT_TRUE(waitFor([&] { return record.disappeared(path); })) << path;
    // Gone from the view, unless another process took the number again
    // meanwhile (tests running beside this one do): then it came again.
    EXPECT_TRUE(waitFor([&] {
        return !contains(watcher.portInfos(), path) || record.appearances(path) > 1;
    }));

    EXPECT_FALSE(record.appeared(before.slavePath()));
    EXPECT_FALSE(record.onTestThread()) << "a signal ran on the caller's thread";
    // Once the events have been handled the view is the scan's result.
    EXPECT_TRUE(waitFor([&] {
        return namesOf(watcher.portInfos()) ==
               namesOf(tovenar::UartixInfo::availablePortInfos());
    }));
}

TEST(Watcher, StartsAgainAfterStopAndReportsNothingWhileStopped)
{
    const int threads = testsupport::threadBaseline();
    tovenar::UartixWatcher watcher;
    Recorder record(watcher);
    watcher.stop(); // harmless before any start
    ASSERT_TRUE(watcher.start());
    ASSERT_TRUE(watcher.start()); // already running: nothing changes
    EXPECT_EQ(testsupport::threadCount(), threads + 1);
    watcher.stop();
    EXPECT_FALSE(watcher.isRunning());
    EXPECT_TRUE(waitFor([&] { return testsupport::threadCount() == threads; }));

    // A running witness sees a pty come and go; the stopped one says
    // nothing meanwhile (whoever else makes ptys on this machine).
    tovenar::UartixWatcher witness;
    Recorder seen(witness);
    ASSERT_TRUE(witness.start());
    const size_t reportsWhenStopped = record.reports();
    std::string cameAndWent;
    {
        testsupport::PtyPair pty;
        ASSERT_TRUE(pty.ok());
        cameAndWent = pty.slavePath();
        ASSERT_TRUE(waitFor([&] { return seen.appeared(cameAndWent); }));
    }
    ASSERT_TRUE(waitFor([&] { return seen.disappeared(cameAndWent); }));
    EXPECT_EQ(record.reports(), reportsWhenStopped);

    ASSERT_TRUE(watcher.start());
    testsupport::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    EXPECT_TRUE(waitFor([&] { return record.appeared(pty.slavePath()); }));
}

// Stops (or asks for more) from inside the watcher's own slot.
class StoppingSlot : public sigslot::has_slots<Policy>
{
public:
    explicit StoppingSlot(tovenar::UartixWatcher& watcher) : m_watcher(watcher)
    {
        watcher.portAppeared.connect(this, &StoppingSlot::onAppeared);
    }
    ~StoppingSlot() override { disconnect_all(); }
    void onAppeared(const SerialPortInfo&)
    {
        m_watcher.stop();
        m_stopReturned = true;
    }
    std::atomic<bool> m_stopReturned{false};

private:
    tovenar::UartixWatcher& m_watcher;
};

TEST(Watcher, StopFromItsOwnSlotReturnsAndTheThreadEnds)
{
    const int threads = testsupport::threadBaseline();
    {
        tovenar::UartixWatcher watcher;
        StoppingSlot slot(watcher);
        ASSERT_TRUE(watcher.start());
        testsupport::PtyPair pty;
        ASSERT_TRUE(pty.ok());
        ASSERT_TRUE(waitFor([&] { return slot.m_stopReturned.load(); }));
        EXPECT_FALSE(watcher.isRunning());
        // The thread ends once the slot returns, and a new start joins it.
        EXPECT_TRUE(waitFor([&] { return testsupport::threadCount() == threads; }));
        ASSERT_TRUE(watcher.start());
        watcher.stop();
    }
    EXPECT_EQ(testsupport::threadCount(), threads);
}

// One watcher's slot stops another watcher whose own slot waits until that
// stop has returned: a stop that waited for the other thread would never
// return (the wait below gives up after its deadline, and the test fails).
class CrossStopper : public sigslot::has_slots<Policy>
{
public:
    CrossStopper(tovenar::UartixWatcher& stopping, tovenar::UartixWatcher& stopped)
        : m_stopped(stopped)
    {
        stopping.portAppeared.connect(this, &CrossStopper::onStoppingSide);
        stopped.portAppeared.connect(this, &CrossStopper::onStoppedSide);
    }
    ~CrossStopper() override { disconnect_all(); }
    void onStoppingSide(const SerialPortInfo&)
    {
        // Stopped before its slot runs, the other side would emit nothing.
        if (!waitFor([&] { return stoppedSideEntered.load(); }))
            return;
        m_stopped.stop();
        stopReturned = true;
    }
    void onStoppedSide(const SerialPortInfo&)
    {
        stoppedSideEntered = true;
        sawStopReturn = waitFor([&] { return stopReturned.load(); });
    }
    std::atomic<bool> stoppedSideEntered{false};
    std::atomic<bool> stopReturned{false};
    std::atomic<bool> sawStopReturn{false};

private:
    tovenar::UartixWatcher& m_stopped;
};

TEST(Watcher, StopFromAnotherWatchersSlotDoesNotWaitForItsThread)
{
    tovenar::UartixWatcher stopping;
    tovenar::UartixWatcher stopped;
    CrossStopper slots(stopping, stopped);
    ASSERT_TRUE(stopped.start());
    ASSERT_TRUE(stopping.start());
    testsupport::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(waitFor([&] { return slots.stopReturned.load(); }, 30.0));
    EXPECT_TRUE(waitFor([&] { return slots.sawStopReturn.load(); }, 30.0));
    EXPECT_FALSE(stopped.isRunning());
}

// Counts the rescans of a backend watcher.
// Counts the rescans of a backend watcher; while held, the watcher's thread
// waits in the slot until it is let go.
class RescanCounter : public sigslot::has_slots<Policy>
{
public:
    explicit RescanCounter(UartixWatcherUnixBase& watcher)
    {
        watcher.rescanned.connect(this, &RescanCounter::onRescanned);
    }
    ~RescanCounter() override { disconnect_all(); }
    void onRescanned()
    {
        ++count;
        if (!hold.load() || (holdOnlyIf && !holdOnlyIf()))
            return;
        held = true;
        waitFor([&] { return !hold.load(); });
        held = false;
    }
    std::atomic<int> count{0};
    std::atomic<bool> hold{false};
    std::atomic<bool> held{false};
    // Set before the watcher starts: a rescan is held only once this is true.
    std::function<bool()> holdOnlyIf;
};

TEST(WatcherFolders, AnEntryInAWatchedFolderOrInOneMadeLaterBringsARescan)
{
    testsupport::TempTree tree;
    ASSERT_TRUE(tree.ok());
    ASSERT_TRUE(tree.dir("tty") && tree.dir("dev") && tree.dir("pts") && tree.dir("links"));
    UartixWatcherUnixBase watcher(tree.path("tty"), tree.path("dev"), tree.path("pts"));
    RescanCounter rescans(watcher);
    watcher.watchFolder(tree.path("links"));
    // Not there yet: its parent is watched until it is.
    watcher.watchFolder(tree.path("later/by-id"));
    ASSERT_TRUE(watcher.start());
    EXPECT_EQ(rescans.count.load(), 0);

    struct Step
    {
        const char* what;
        std::function<bool()> act;
    };
    const std::vector<Step> steps = {
        {"link made in a watched folder", [&] { return tree.link("/dev/null", "links/port"); }},
        {"link removed", [&] { return ::unlink(tree.path("links/port").c_str()) == 0; }},
        {"missing folder's parent made", [&] { return tree.dir("later"); }},
        {"missing folder made", [&] { return tree.dir("later/by-id"); }},
        {"link made in the folder made last", [&] { return tree.link("/dev/null", "later/by-id/x"); }},
        {"entry made in the pts folder", [&] { return tree.file("pts/7"); }},
    };
    for (const Step& step : steps)
    {
        // Each step's events are handled before the next one starts.
        const int seen = rescans.count.load();
        ASSERT_TRUE(step.act()) << step.what;
        EXPECT_TRUE(waitFor([&] { return rescans.count.load() > seen; })) << step.what;
    }
    // The fake pts entry is a port of the scan (a rescan for another
    // process's uevent may have been the one counted last).
    EXPECT_TRUE(waitFor([&] { return contains(watcher.portInfos(), tree.path("pts") + "/7"); }));
}

// An entry removed and made again under the same name while the watcher's
// thread is busy: both scans list the name, yet it is another port now (a
// pseudo-terminal number taken again, an adapter replugged), so it is
// reported gone and back, not left out.
TEST(WatcherFolders, AnEntryRemovedAndMadeAgainBetweenScansIsReportedGoneAndBack)
{
    testsupport::TempTree tree;
    ASSERT_TRUE(tree.ok());
    ASSERT_TRUE(tree.dir("tty") && tree.dir("dev") && tree.dir("pts"));
    UartixWatcherUnixBase watcher(tree.path("tty"), tree.path("dev"), tree.path("pts"));
    Recorder record(watcher);
    RescanCounter rescans(watcher);
    const std::string port = tree.path("pts") + "/7";
    // A rescan for some other event (a kernel uevent of another process)
    // may come first; the one to hold is that of the scan listing the port.
    rescans.holdOnlyIf = [&] { return record.appeared(port); };
    ASSERT_TRUE(watcher.start());

    rescans.hold = true;
    ASSERT_TRUE(tree.file("pts/7"));
    ASSERT_TRUE(waitFor([&] { return rescans.held.load(); }));
    EXPECT_TRUE(record.appeared(port));
    ASSERT_EQ(::unlink(port.c_str()), 0);
    ASSERT_TRUE(tree.file("pts/7"));
    rescans.hold = false;

    // Appeared, gone, appeared again.
    ASSERT_TRUE(waitFor([&] { return record.reports() == 3; }));
    EXPECT_TRUE(record.disappeared(port));
    EXPECT_TRUE(contains(watcher.portInfos(), port));
}

// Entries made while the watcher's thread is held, more than one round of
// its loop reads (a round reads a bounded number of buffers, so that a
// stream of events cannot keep it from rescanning): the records left over
// are read in the next round, which rescans again.
TEST(WatcherFolders, ABurstLongerThanARoundIsReadInSeveralRoundsEachWithItsRescan)
{
    // 32-byte records for these names: 384 KiB, past 64 reads of 4 KiB.
    constexpr int kEntries = 12000;
    std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
    int queueable = 0;
    if (!(limit >> queueable) || queueable < kEntries)
        GTEST_SKIP() << "inotify queues fewer than " << kEntries << " events here";
    testsupport::TempTree tree;
    ASSERT_TRUE(tree.ok());
    ASSERT_TRUE(tree.dir("tty") && tree.dir("dev") && tree.dir("pts") && tree.dir("burst"));
    UartixWatcherUnixBase watcher(tree.path("tty"), tree.path("dev"), tree.path("pts"));
    watcher.watchFolder(tree.path("burst"));
    RescanCounter rescans(watcher);
    ASSERT_TRUE(watcher.start());

    rescans.hold = true;
    watcher.rescanNow();
    ASSERT_TRUE(waitFor([&] { return rescans.held.load(); }));
    for (int i = 0; i < kEntries; ++i)
        ASSERT_TRUE(tree.file("burst/e" + std::to_string(10000 + i), "")) << i;
    const int held = rescans.count.load();
    rescans.hold = false;
    EXPECT_TRUE(waitFor([&] { return rescans.count.load() >= held + 2; }))
        << "the whole burst was read in one round";
}

// One USB adapter in a fake sysfs tree: ttyUSB3 behind an FTDI interface.
bool addUsbPort(const testsupport::TempTree& tree)
{
    const std::string device = "hw/devices/usb1/1-2";
    const std::string iface = device + "/1-2:1.0";
    return tree.dirs("hw/bus/usb") && tree.dirs("hw/drivers/ftdi_sio") && tree.dirs(iface) &&
           tree.link(tree.path("hw/bus/usb"), device + "/subsystem") &&
           tree.file(device + "/idVendor", "0403\n") && tree.file(device + "/idProduct", "6001\n") &&
           tree.link(tree.path("hw/bus/usb"), iface + "/subsystem") &&
           tree.link(tree.path("hw/drivers/ftdi_sio"), iface + "/driver") &&
           tree.file(iface + "/bInterfaceNumber", "00\n") && tree.dir("tty/ttyUSB3") &&
           tree.link(tree.path(iface), "tty/ttyUSB3/device");
}

bool removeUsbPort(const testsupport::TempTree& tree)
{
    return ::unlink(tree.path("tty/ttyUSB3/device").c_str()) == 0 &&
           ::rmdir(tree.path("tty/ttyUSB3").c_str()) == 0;
}

// A uevent of the tty subsystem for ptmx, a tty that is no serial port.
bool triggerTtyUevent()
{
    const int fd = ::open("/sys/class/tty/ptmx/uevent", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, "change", 6) == 6;
    ::close(fd);
    return written;
}

TEST(WatcherKernelEvents, ATtyUeventMakesItRescanTheFakeTree)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "writing a tty's uevent file in sysfs needs root";
    testsupport::TempTree tree;
    ASSERT_TRUE(tree.ok());
    ASSERT_TRUE(tree.dir("tty") && tree.dir("dev") && tree.dir("pts"));
    UartixWatcherUnixBase watcher(tree.path("tty"), tree.path("dev"), tree.path("pts"));
    Recorder record(watcher);
    ASSERT_TRUE(watcher.start());
    if (!watcher.hasKernelEvents())
        GTEST_SKIP() << "the kernel's uevent socket cannot be opened here";

    // Nothing watched changes with the tree: only the uevent can tell.
    ASSERT_TRUE(addUsbPort(tree));
    ASSERT_TRUE(triggerTtyUevent());
    ASSERT_TRUE(waitFor([&] { return record.appeared("/dev/ttyUSB3"); }));
    SerialPortInfo info;
    ASSERT_TRUE(record.appeared("/dev/ttyUSB3", info));
    EXPECT_EQ(info.kind, tovenar::UsbPort);
    EXPECT_EQ(info.vendorId, 0x0403);
    EXPECT_EQ(info.productId, 0x6001);
    EXPECT_EQ(info.driver, "ftdi_sio");

    ASSERT_TRUE(removeUsbPort(tree));
    ASSERT_TRUE(triggerTtyUevent());
    ASSERT_TRUE(waitFor([&] { return record.disappeared("/dev/ttyUSB3"); }));
    EXPECT_TRUE(watcher.portInfos().empty());
}


// Ports of a fake sysfs tree one of whose files can be made a FIFO, so
// that the scan blocks in opening it until the test opens it for writing:
// the scan's steps are then the test's to release, one entry at a time.
struct SlowFile
{
    const char* title; // the step of the scan that reads the file
    // Makes port @p i (the folders they share with the first); its slow
    // file is left out.
    std::function<bool(const testsupport::TempTree&, int)> add;
    // The file of port @p i that is made a FIFO.
    std::function<std::string(int)> file;
};

const std::vector<SlowFile>& slowFiles()
{
    static const std::vector<SlowFile> table = {
        // A serial8250 tty is probed through its sysfs "type".
        {"probe",
         [](const testsupport::TempTree& tree, int i) {
             const std::string port = "hw/p" + std::to_string(i);
             const std::string tty = "tty/ttyS" + std::to_string(i);
             return (i > 0 || tree.dirs("hw/drivers/serial8250")) && tree.dirs(port) &&
                    tree.link(tree.path("hw/drivers/serial8250"), port + "/driver") &&
                    tree.dir(tty) && tree.link(tree.path(port), tty + "/device");
         },
         [](int i) { return "tty/ttyS" + std::to_string(i) + "/type"; }},
        // A USB tty's identity is read from its device's attributes.
        {"identity",
         [](const testsupport::TempTree& tree, int i) {
             const std::string device = "hw/devices/usb1/1-" + std::to_string(i);
             const std::string iface = device + "/1-" + std::to_string(i) + ":1.0";
             const std::string tty = "tty/ttyUSB" + std::to_string(i);
             return (i > 0 || (tree.dirs("hw/bus/usb") && tree.dirs("hw/drivers/ftdi_sio"))) &&
                    tree.dirs(iface) && tree.link(tree.path("hw/bus/usb"), device + "/subsystem") &&
                    tree.file(device + "/idVendor", "0403\n") &&
                    tree.link(tree.path("hw/bus/usb"), iface + "/subsystem") &&
                    tree.link(tree.path("hw/drivers/ftdi_sio"), iface + "/driver") &&
                    tree.dir(tty) && tree.link(tree.path(iface), tty + "/device");
         },
         [](int i) { return "hw/devices/usb1/1-" + std::to_string(i) + "/serial"; }},
    };
    return table;
}

void PrintTo(const SlowFile& slow, std::ostream* out)
{
    *out << slow.title;
}

// Lets one scan step through: opens for writing, and closes at once, a FIFO
// of @p paths that a reader is waiting on. False when none has one.
bool releaseOne(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
        {
            ::close(fd);
            return true;
        }
    }
    return false;
}

class SlowScan : public ::testing::TestWithParam<SlowFile>
{
};

TEST_P(SlowScan, StopEndsTheScanUnderWayBeforeItsNextEntry)
{
    const SlowFile& slow = GetParam();
    constexpr int kPorts = 6;
    testsupport::TempTree tree;
    ASSERT_TRUE(tree.ok());
    ASSERT_TRUE(tree.dir("tty") && tree.dir("dev") && tree.dir("pts"));
    std::vector<std::string> fifos;
    for (int i = 0; i < kPorts; ++i)
    {
        ASSERT_TRUE(slow.add(tree, i)) << i;
        fifos.push_back(tree.path(slow.file(i)));
    }
    UartixWatcherUnixBase watcher(tree.path("tty"), tree.path("dev"), tree.path("pts"));
    ASSERT_TRUE(watcher.start());
    for (const std::string& fifo : fifos)
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;

    // The rescan blocks on the first entry's FIFO; letting it through shows
    // the scan is under way, and it blocks on the next one.
    watcher.rescanNow();
    ASSERT_TRUE(waitFor([&] { return releaseOne(fifos); }));

    std::atomic<bool> stopCalled{false};
    std::atomic<bool> stopReturned{false};
    std::thread stopper([&] {
        stopCalled = true;
        watcher.stop();
        stopReturned = true;
    });
    // A scan that looks at the stop before each entry needs at most the
    // entry it is on let through (two, should a release slip in just
    // before the stop is asked); one that goes on needs every FIFO left.
    // Nothing is let through before the stopper runs, which on a loaded
    // machine can be long after it was made.
    int releases = 0;
    waitFor([&] {
        if (stopReturned.load())
            return true;
        if (stopCalled.load() && releaseOne(fifos))
            ++releases;
        return false;
    });
    stopper.join();
    EXPECT_TRUE(stopReturned.load());
    EXPECT_LE(releases, 2) << "the scan went on through the entries after the stop";
    EXPECT_FALSE(watcher.isRunning());
}

INSTANTIATE_TEST_SUITE_P(Watcher, SlowScan, ::testing::ValuesIn(slowFiles()),
                         testsupport::TitleOfParam());

// A network namespace of the test's own. Uevents injected in it reach only
// the uevent sockets made in it, so a flood of them disturbs no other
// process on the machine, yet the watcher takes them for the kernel's.
class PrivateNetNamespace
{
public:
    PrivateNetNamespace()
    {
        // On a thread of its own: the test's thread keeps its namespace.
        std::thread([this] {
            if (::unshare(CLONE_NEWNET) == 0)
                m_fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        }).join();
    }
    ~PrivateNetNamespace()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    PrivateNetNamespace(const PrivateNetNamespace&) = delete;
    PrivateNetNamespace& operator=(const PrivateNetNamespace&) = delete;

    bool ok() const { return m_fd >= 0; }
    /// Moves the calling thread into the namespace.
    bool enter() const { return ::setns(m_fd, CLONE_NEWNET) == 0; }
    /// Runs @p body on a thread inside the namespace; false if it could not enter.
    bool runInside(const std::function<void()>& body) const
    {
        bool entered = false;
        std::thread([&] {
            entered = enter();
            if (entered)
                body();
        }).join();
        return entered;
    }

private:
    int m_fd = -1;
};

// A tty uevent as the kernel words one, for ptmx (no serial port), with
// many short properties before its subsystem: about as long as the kernel
// takes (2 KiB), so that reading one costs the watcher more than sending it
// costs the kernel.
std::string ptmxChange()
{
    std::vector<std::string> fields = {"change@/devices/virtual/tty/ptmx", "ACTION=change",
                                       "DEVPATH=/devices/virtual/tty/ptmx"};
    for (int i = 0; i < 300; ++i)
        fields.push_back("P" + std::to_string(100 + i) + "=");
    for (const char* field : {"SUBSYSTEM=tty", "MAJOR=5", "MINOR=2", "DEVNAME=ptmx"})
        fields.push_back(field);
    std::string text;
    for (const std::string& field : fields)
        text += field + '\0';
    return text;
}

// Hands uevents to the kernel of the namespace the socket is made in, which
// sends each one on to the namespace's listeners as its own (this needs
// CAP_SYS_ADMIN there).
class UeventInjector
{
public:
    UeventInjector() : m_fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT))
    {
        const std::string body = ptmxChange();
        m_message.resize(NLMSG_LENGTH(body.size()));
        nlmsghdr header;
        std::memset(&header, 0, sizeof header);
        header.nlmsg_len = static_cast<uint32_t>(m_message.size());
        header.nlmsg_type = NLMSG_MIN_TYPE;
        header.nlmsg_flags = NLM_F_REQUEST;
        std::memcpy(m_message.data(), &header, sizeof header);
        std::memcpy(m_message.data() + NLMSG_HDRLEN, body.data(), body.size());
    }
    ~UeventInjector()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    UeventInjector(const UeventInjector&) = delete;
    UeventInjector& operator=(const UeventInjector&) = delete;

    bool send() const
    {
        sockaddr_nl kernel;
        std::memset(&kernel, 0, sizeof kernel);
        kernel.nl_family = AF_NETLINK;
        return m_fd >= 0 &&
               ::sendto(m_fd, m_message.data(), m_message.size(), 0,
                        reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel) == static_cast<ssize_t>(m_message.size());
    }

private:
    const int m_fd;
    std::vector<char> m_message;
};

// The uevent socket of this process bound to the kernel's group (the
// watcher's: the injectors bind to none); -1 when there is none.
int ueventListener()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int found = -1;
    while (const dirent* entry = ::readdir(dir))
    {
        const int fd = std::atoi(entry->d_name);
        int domain = 0;
        int protocol = 0;
        socklen_t length = sizeof domain;
        sockaddr_nl address;
        socklen_t addressLength = sizeof address;
        std::memset(&address, 0, sizeof address);
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
            domain == AF_NETLINK &&
            ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 &&
            protocol == NETLINK_KOBJECT_UEVENT &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
            (address.nl_groups & 1) != 0)
            found = fd;
    }
    ::closedir(dir);
    return found;
}

// Threads that make and close pseudo-terminals and threads that inject tty
// uevents in @p ns, until end() or until each has made its bounded count or
// run its bounded time. The injectors keep the socket given to feed() full
// short of overrunning: an overrun socket gets nothing more until it is read
// empty, so a blind flood reaches a reader in bursts with gaps between,
// where this one leaves it a uevent to read at every read.
class Flood
{
public:
    static constexpr long kPtysPerThread = 200000;
    static constexpr long kUeventsPerThread = 2000000;
    static constexpr double kSeconds = 20.0;
    static constexpr int kInjectors = 3;
    // Room left in the socket for the uevents of injectors that looked at
    // once (one takes about 4.3 KiB of it).
    static constexpr uint32_t kHeadroom = (kInjectors + 1) * 8192;

    Flood(const PrivateNetNamespace& ns, int ptyThreads)
    {
        for (int i = 0; i < ptyThreads; ++i)
            m_threads.emplace_back([this] {
                for (long made = 0; made < kPtysPerThread && !halted(); ++made)
                {
                    int master = -1;
                    int slave = -1;
                    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
                        break;
                    ::close(slave);
                    ::close(master);
                    ++m_ptys;
                }
                endedAlone();
            });
        for (int i = 0; i < kInjectors; ++i)
            m_threads.emplace_back([this, &ns] {
                if (ns.enter())
                    inject();
                endedAlone();
            });
    }
    ~Flood() { end(); }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    void end()
    {
        m_halt = true;
        for (std::thread& thread : m_threads)
            if (thread.joinable())
                thread.join();
    }

    /// The uevent socket to keep full from now on, -1 for none.
    void feed(int listener) { m_listener = listener; }
    long ptys() const { return m_ptys.load(); }
    long uevents() const { return m_uevents.load(); }
    /// Some thread has ended before end(): on its count, its time or an error.
    bool thinned() const { return m_thinned.load(); }

private:
    void inject()
    {
        const UeventInjector injector;
        for (long sent = 0; sent < kUeventsPerThread && !halted();)
        {
            uint32_t memory[SK_MEMINFO_VARS];
            socklen_t length = sizeof memory;
            const int listener = m_listener.load();
            if (listener < 0 ||
                ::getsockopt(listener, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 ||
                memory[SK_MEMINFO_RMEM_ALLOC] + kHeadroom > memory[SK_MEMINFO_RCVBUF])
            {
                std::this_thread::yield();
                continue;
            }
            if (!injector.send())
                return;
            ++sent;
            ++m_uevents;
        }
    }

    void endedAlone()
    {
        if (!m_halt.load())
            m_thinned = true;
    }

    bool halted() const
    {
        return m_halt.load() || std::chrono::steady_clock::now() > m_deadline;
    }

    const std::chrono::steady_clock::time_point m_deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(kSeconds));
    std::atomic<bool> m_halt{false};
    std::atomic<bool> m_thinned{false};
    std::atomic<long> m_ptys{0};
    std::atomic<long> m_uevents{0};
    std::atomic<int> m_listener{-1};
    std::vector<std::thread> m_threads;
};

// Calls @p watcher.stop() on a thread of its own and waits a deadline far
// above what a stop takes when it looks at its flag between steps, far below
// one that waits for the flood to end. The seconds it took, or a negative
// number when it had not returned by the deadline; @p flood is ended then,
// so that the stop returns and the thread is joined.
double timedStop(UartixWatcherUnixBase& watcher, Flood& flood, bool& floodStillOn)
{
    std::atomic<bool> returned{false};
    double seconds = 0;
    std::thread stopper([&] {
        const auto begin = std::chrono::steady_clock::now();
        watcher.stop();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        floodStillOn = !flood.thinned();
        returned = true;
    });
    const bool inTime = waitFor([&] { return returned.load(); }, 3.0);
    if (!inTime)
        flood.end();
    stopper.join();
    return inTime ? seconds : -seconds;
}

TEST(WatcherFlood, StopEndsTheWatcherAndItStartsAgainWhileEventsKeepComing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "injecting uevents needs CAP_SYS_ADMIN";
    PrivateNetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespace can be made here";
    const int threads = testsupport::threadBaseline();

    UartixWatcherUnixBase watcher;
    Recorder record(watcher);
    RescanCounter rescans(watcher);
    {
        Flood flood(ns, 4);
        // Each run: started in the flood, it rescans between events and
        // sees a new port of its own; then stopped in the flood.
        for (int run = 0; run < 4; ++run)
        {
            bool started = false;
            ASSERT_TRUE(ns.runInside([&] { started = watcher.start(); }));
            ASSERT_TRUE(started) << run;
            ASSERT_TRUE(watcher.hasKernelEvents()) << run;
            flood.feed(ueventListener());
            const int seen = rescans.count.load();
            ASSERT_TRUE(waitFor([&] { return flood.ptys() > 1000 && flood.uevents() > 10000; }, 30.0));
            ASSERT_TRUE(waitFor([&] { return rescans.count.load() >= seen + 3; }, 30.0)) << run;
            {
                testsupport::PtyPair pty;
                ASSERT_TRUE(pty.ok());
                ASSERT_TRUE(waitFor([&] { return record.appeared(pty.slavePath()); }, 30.0))
                    << run << " " << pty.slavePath();
            }

            bool floodStillOn = false;
            const double took = timedStop(watcher, flood, floodStillOn);
            std::printf("stop() %d in the flood took %.3f s\n", run, took < 0 ? -took : took);
            EXPECT_GE(took, 0.0) << "stop() " << run << " had not returned in time";
            EXPECT_TRUE(floodStillOn) << "the flood ended before stop() " << run << " did";
            EXPECT_FALSE(watcher.isRunning());
            if (took < 0)
                break;
        }
    }
    EXPECT_TRUE(waitFor([&] { return testsupport::threadCount() == threads; }));
}

} // namespace
