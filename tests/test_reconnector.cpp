// The reconnector on its own: a lost device that comes back under another
// name with the same USB identity (a fake sysfs tree), one whose identity
// does not say which adapter it is, another adapter given the old name
// while the lost one is away, and a device that is back but busy, whose
// release brings no event.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/Reconnector.h"
#include "TestSupport.h"

using testsupport::waitFor;
using uartix_detail::ReconnectTarget;
using uartix_detail::Reconnector;

namespace
{

// A port that only records what the reconnector asks of it.
class FakePort : public ReconnectTarget
{
public:
    explicit FakePort(const std::string& path) : m_path(path) {}

    std::string reconnectPath() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_lookups;
        return m_path;
    }

    Reopened reopen(const std::string& path) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tried.push_back(path);
        Reopened answer = ReopenedNot;
        const auto found = m_answers.find(path);
        if (found != m_answers.end())
            answer = found->second;
        if (answer == ReopenedBusy && m_busyLeft > 0 && --m_busyLeft == 0)
            m_answers[path] = ReopenedOpen; // its holder let go, silently
        if (answer == ReopenedOpen)
            m_path = path;
        return answer;
    }

    void restored() override { ++m_restored; }

    void answer(const std::string& path, Reopened how, int busyTimes = 0)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers[path] = how;
        m_busyLeft = busyTimes;
    }
    int tries(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(std::count(m_tried.begin(), m_tried.end(), path));
    }
    int lookups()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lookups;
    }
    std::string path()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_path;
    }
    int restoredCount() const { return m_restored.load(); }

private:
    std::mutex m_mutex;
    std::string m_path;
    std::vector<std::string> m_tried;
    std::map<std::string, Reopened> m_answers;
    int m_busyLeft = 0;
    int m_lookups = 0;
    std::atomic<int> m_restored{0};
};

// A USB adapter's tty in the fake tree, with the identity given.
bool addUsbTty(const testsupport::TempTree& tree, const std::string& tty, const std::string& usb,
               const std::string& serial)
{
    const std::string device = "hw/devices/usb1/" + usb;
    const std::string iface = device + "/" + usb + ":1.0";
    return tree.dirs(iface) && tree.link(tree.path("hw/bus/usb"), device + "/subsystem") &&
           tree.file(device + "/idVendor", "0403\n") && tree.file(device + "/idProduct", "6001\n") &&
           (serial.empty() || tree.file(device + "/serial", serial + "\n")) &&
           tree.link(tree.path("hw/bus/usb"), iface + "/subsystem") &&
           tree.link(tree.path("hw/drivers/ftdi_sio"), iface + "/driver") &&
           tree.file(iface + "/bInterfaceNumber", "00\n") && tree.dir("tty/" + tty) &&
           tree.link(tree.path(iface), "tty/" + tty + "/device");
}

bool removeTty(const testsupport::TempTree& tree, const std::string& tty)
{
    return ::unlink(tree.path("tty/" + tty + "/device").c_str()) == 0 &&
           ::rmdir(tree.path("tty/" + tty).c_str()) == 0;
}

/// A fake tree whose ttyUSB0 is a USB adapter with serial @p serial (none
/// for an empty one), named by a path of the machine's /dev that does not
/// exist here, whose kernel name the tree answers for.
bool treeWithAdapter(testsupport::TempTree& tree, const char* serial)
{
    return ::access("/dev/ttyUSB0", F_OK) != 0 && tree.ok() && tree.dirs("hw/bus/usb") &&
           tree.dirs("hw/drivers/ftdi_sio") && tree.dir("tty") && tree.dir("dev") && tree.dir("pts") &&
           addUsbTty(tree, "ttyUSB0", "1-2", serial);
}

struct IdentityCase
{
    const char* title;
    const char* lostSerial; // of the adapter that was open
    const char* backSerial; // of the one that appears as ttyUSB1
    bool reopenedThere;
    bool lostPathTried; // the empty old name is still tried (by path)
};

class ReconnectByIdentity : public ::testing::TestWithParam<IdentityCase>
{
};

} // namespace

TEST_P(ReconnectByIdentity, AnotherNameIsTakenOnlyForTheSameAdapter)
{
    const IdentityCase& c = GetParam();
    testsupport::TempTree tree;
    ASSERT_TRUE(treeWithAdapter(tree, c.lostSerial));
    const std::string lostPath = "/dev/ttyUSB0";
    const std::string backPath = "/dev/ttyUSB1";

    FakePort port(lostPath);
    port.answer(backPath, ReconnectTarget::ReopenedOpen);
    Reconnector reconnector(port, tree.path("tty"), tree.path("dev"), tree.path("pts"));
    reconnector.setEnabled(true);
    reconnector.opened(lostPath); // the identity is read now

    // Unplugged; back on the next free name.
    ASSERT_TRUE(removeTty(tree, "ttyUSB0"));
    ASSERT_TRUE(addUsbTty(tree, "ttyUSB1", "1-3", c.backSerial));
    reconnector.lost();
    ASSERT_TRUE(waitFor([&] { return reconnector.isWaiting() || port.restoredCount() > 0; }));
    if (c.reopenedThere)
    {
        ASSERT_TRUE(waitFor([&] { return port.restoredCount() == 1; }));
        EXPECT_EQ(port.path(), backPath);
        EXPECT_FALSE(reconnector.isWaiting());
    }
    else
    {
        // The arming and one rescan at least have looked at the port's own
        // path, and found it still gone (or, with an identity noted, nothing
        // there that has it).
        ASSERT_TRUE(waitFor([&] {
            return port.lookups() >= 2 && (!c.lostPathTried || port.tries(lostPath) >= 1);
        }));
        if (!c.lostPathTried)
        {
            EXPECT_EQ(port.tries(lostPath), 0);
        }
        EXPECT_EQ(port.tries(backPath), 0);
        EXPECT_EQ(port.restoredCount(), 0);
        EXPECT_TRUE(reconnector.isWaiting());
    }
    reconnector.endWait();
    reconnector.stop();
}

INSTANTIATE_TEST_SUITE_P(Reconnector, ReconnectByIdentity,
                         ::testing::Values(IdentityCase{"SameSerial", "A12345", "A12345", true, false},
                                           IdentityCase{"OtherSerial", "A12345", "B67890", false, false},
                                           IdentityCase{"NoSerial", "", "", false, true}),
                         [](const ::testing::TestParamInfo<IdentityCase>& info) {
                             return std::string(info.param.title);
                         });

namespace
{

struct OldNameCase
{
    const char* title;
    const char* lostSerial;    // of the adapter that was open
    const char* oldNameSerial; // of the one given the old name while it is away
    bool taken;                // the newcomer under the old name is taken
};

class ReconnectUnderTheOldName : public ::testing::TestWithParam<OldNameCase>
{
};

} // namespace

TEST_P(ReconnectUnderTheOldName, TheOldNameIsTakenOnlyForTheSameAdapter)
{
    const OldNameCase& c = GetParam();
    testsupport::TempTree tree;
    ASSERT_TRUE(treeWithAdapter(tree, c.lostSerial));
    const std::string lostPath = "/dev/ttyUSB0";
    const std::string backPath = "/dev/ttyUSB1";

    FakePort port(lostPath);
    // Whatever is there opens: only the identity can refuse it.
    port.answer(lostPath, ReconnectTarget::ReopenedOpen);
    port.answer(backPath, ReconnectTarget::ReopenedOpen);
    Reconnector reconnector(port, tree.path("tty"), tree.path("dev"), tree.path("pts"));
    reconnector.setEnabled(true);
    reconnector.opened(lostPath);

    // Unplugged, and another adapter plugged in on another USB port is
    // given the name that was freed.
    ASSERT_TRUE(removeTty(tree, "ttyUSB0"));
    ASSERT_TRUE(addUsbTty(tree, "ttyUSB0", "1-4", c.oldNameSerial));
    reconnector.lost();
    if (c.taken)
    {
        ASSERT_TRUE(waitFor([&] { return port.restoredCount() == 1; }));
        EXPECT_EQ(port.path(), lostPath);
        EXPECT_FALSE(reconnector.isWaiting());
        reconnector.stop();
        return;
    }
    // The arming and a rescan have looked, and left the newcomer alone.
    ASSERT_TRUE(waitFor([&] { return port.lookups() >= 2 && reconnector.isWaiting(); }));
    EXPECT_EQ(port.tries(lostPath), 0);
    EXPECT_EQ(port.restoredCount(), 0);

    // The adapter that was lost comes back under the next name.
    ASSERT_TRUE(addUsbTty(tree, "ttyUSB1", "1-3", c.lostSerial));
    ASSERT_TRUE(tree.file("pts/0", "")); // an event for the watcher
    ASSERT_TRUE(waitFor([&] { return port.restoredCount() == 1; }));
    EXPECT_EQ(port.path(), backPath);
    EXPECT_EQ(port.tries(lostPath), 0);
    EXPECT_FALSE(reconnector.isWaiting());
    reconnector.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Reconnector, ReconnectUnderTheOldName,
    ::testing::Values(OldNameCase{"AnotherAdapter", "A12345", "B67890", false},
                      OldNameCase{"TheSameAdapter", "A12345", "A12345", true},
                      OldNameCase{"NoSerialNoted", "", "", true}),
    [](const ::testing::TestParamInfo<OldNameCase>& info) { return std::string(info.param.title); });

TEST(Reconnector, ABusyDeviceIsTriedAgainWithoutAnyEvent)
{
    testsupport::TempTree tree;
    ASSERT_TRUE(tree.ok() && tree.dir("tty") && tree.dir("dev") && tree.dir("pts"));
    const std::string path = tree.path("dev/port");
    FakePort port(path);
    // Back at once, but held by another program for three more looks.
    port.answer(path, ReconnectTarget::ReopenedBusy, 3);
    Reconnector reconnector(port, tree.path("tty"), tree.path("dev"), tree.path("pts"));
    reconnector.setEnabled(true);
    reconnector.opened(path);
    reconnector.lost();
    ASSERT_TRUE(waitFor([&] { return port.restoredCount() == 1; }));
    EXPECT_GE(port.tries(path), 4);
    EXPECT_FALSE(reconnector.isWaiting());
    reconnector.stop();
}

TEST(Reconnector, NothingIsWaitedForWhenOffOrClosed)
{
    testsupport::TempTree tree;
    ASSERT_TRUE(tree.ok() && tree.dir("tty") && tree.dir("dev") && tree.dir("pts"));
    const std::string path = tree.path("dev/port");
    FakePort port(path);
    port.answer(path, ReconnectTarget::ReopenedOpen);
    Reconnector reconnector(port, tree.path("tty"), tree.path("dev"), tree.path("pts"));
    reconnector.opened(path);
    reconnector.lost(); // not enabled
    reconnector.setEnabled(true);
    reconnector.endWait(); // the application closed the port
    reconnector.lost();
    const int threads = testsupport::threadCount();
    EXPECT_EQ(port.lookups(), 0);
    EXPECT_FALSE(reconnector.isWaiting());
    EXPECT_EQ(port.restoredCount(), 0);
    EXPECT_EQ(testsupport::threadCount(), threads);
}
