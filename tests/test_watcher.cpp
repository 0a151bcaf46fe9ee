// The port watcher: pseudo-terminals that this test opens and closes, a real
// kernel uevent that makes it rescan a fake sysfs tree, extra watched
// folders, and stopping from its own slot.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
        EXPECT_TRUE(contains(watcher.portInfos(), path));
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

} // namespace
