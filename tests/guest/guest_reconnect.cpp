// Reconnection on a real re-plug while the port is held lost, in the three
// ways a user names a port: the adapter's ttyUSB name, a by-id style link
// (made and re-pointed here, as udev would), and a CDC-ACM board whose
// gadget is reloaded. Run only when the harness is asked to
// (UARTIX_GUEST_RECONNECT=1): the kernel keeps a lost descriptor's minor,
// so these need the lost session to let go of it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "GuestSupport.h"
#include "Uartix/SerialPort.h"

using namespace tovenar;

namespace
{

struct Events : sigslot::has_slots<sigslot::multi_threaded_local>
{
    std::atomic<int> lost{0};
    std::atomic<int> restored{0};
    void onLost() { lost.fetch_add(1); }
    void onRestored() { restored.fetch_add(1); }
};

/// Opens @p name with reconnection on, has @p unplug and @p replug done,
/// and checks deviceRestored, then bytes both ways through @p far
/// (nullptr: the far end echoes).
void restoredAfterReplug(const std::string& name, const std::function<bool()>& unplug,
                         const std::function<bool()>& replug, const char* far)
{
    Uartix port;
    port.init(name, 115200, ParityNone, DataBits8, StopOne, FlowNone, 65536);
    port.setOperateMode(SynchronousOperate);
    port.setAutoReconnect(true);
    Events events;
    port.deviceLost.connect(&events, &Events::onLost);
    port.deviceRestored.connect(&events, &Events::onRestored);
    ASSERT_TRUE(port.open()) << port.getLastError();
    ASSERT_TRUE(unplug());
    ASSERT_TRUE(guest::waitFor([&] { return events.lost.load() == 1; }));
    ASSERT_TRUE(replug());
    const bool restored = guest::waitFor([&] { return events.restored.load() == 1; }, 20);
    EXPECT_TRUE(restored) << "ports now:" << [] {
        std::string s;
        for (const SerialPortInfo& p : UartixInfo::availablePortInfos())
            s += " " + p.portName;
        return s;
    }();
    if (!restored)
        return;
    Uartix other;
    if (far != nullptr)
    {
        other.init(far, 9600, ParityNone, DataBits8, StopOne, FlowNone, 65536); // a gadget tty keeps 9600
        other.setOperateMode(SynchronousOperate);
        ASSERT_TRUE(other.open());
    }
    Uartix& peer = far != nullptr ? other : port;
    for (int direction = 0; direction < (far != nullptr ? 2 : 1); ++direction)
    {
        Uartix& from = direction == 0 ? port : peer;
        Uartix& to = direction == 0 ? peer : port;
        const std::string text = direction == 0 ? "down the line" : "up the line";
        ASSERT_EQ(from.writeData(text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
        std::string got;
        char buf[256];
        int n;
        while (got.size() < text.size() && (n = to.readDataWithTimeout(buf, sizeof buf, 10000)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(got, text);
    }
}

class RealReconnect : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A case before may have left the adapter under another name.
        if (guest::ftdiPort() != guest::kFtdi)
        {
            if (!guest::ftdiPort().empty())
                guest::unplugFtdi();
            ASSERT_TRUE(guest::replugFtdi());
        }
        ASSERT_EQ(guest::ftdiPort(), guest::kFtdi);
    }
    void TearDown() override
    {
        if (guest::ftdiPort().empty())
            guest::replugFtdi();
        ::unlink(link.c_str());
        if (guest::exists("/sys/module/g_serial"))
            guest::unplugGadget();
    }
    const std::string link = "/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_" + guest::ftdiSerial() +
                             "-if00-port0";
};

} // namespace

TEST_F(RealReconnect, TheAdaptersTtyUsbNameComesBack)
{
    restoredAfterReplug(guest::kFtdi, [] { return guest::unplugFtdi(); },
                        [] { return guest::replugFtdi(); }, nullptr);
}

TEST_F(RealReconnect, AByIdLinkRePointedAtTheReturn)
{
    guest::run("mkdir -p /dev/serial/by-id");
    ASSERT_EQ(::symlink("../../ttyUSB0", link.c_str()), 0);
    restoredAfterReplug(
        link, [] { return guest::unplugFtdi(); },
        [&] {
            if (!guest::replugFtdi())
                return false;
            // What udev would do: the link follows the adapter to its new name.
            const std::string now = guest::ftdiPort();
            const std::string target = "../../" + now.substr(now.rfind('/') + 1);
            const std::string fresh = link + ".new";
            return ::symlink(target.c_str(), fresh.c_str()) == 0 &&
                   ::rename(fresh.c_str(), link.c_str()) == 0;
        },
        nullptr);
}

TEST_F(RealReconnect, ACdcAcmBoardWhoseGadgetIsReloaded)
{
    ASSERT_TRUE(guest::plugGadget());
    ASSERT_TRUE(guest::exists("/dev/ttyACM0"));
    restoredAfterReplug("/dev/ttyACM0", [] { return guest::unplugGadget(); },
                        [] { return guest::plugGadget(); }, "/dev/ttyGS0");
}
