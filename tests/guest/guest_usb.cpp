// USB adapters of the guest: QEMU's FTDI adapter (ftdi_sio) and a CDC-ACM
// board made with the gadget loop (g_serial on dummy_hcd, cdc_acm on the
// host side): their identity from the real sysfs tree, bytes both ways, low
// latency, and a real unplug while open, in both read modes, with the
// watcher seeing the adapter go and come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GuestSupport.h"
#include "Uartix/SerialPort.h"
#include "Uartix/SerialPortInfo.h"
#include "Uartix/SerialPortWatcher.h"

using namespace tovenar;

namespace
{

struct LossCounter : sigslot::has_slots<sigslot::multi_threaded_local>
{
    std::atomic<int> lost{0};
    void onLost() { lost.fetch_add(1); }
};

/// The gadget board, plugged for the length of a test.
class Gadget : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(guest::plugGadget());
        ASSERT_TRUE(guest::exists("/dev/ttyACM0"));
    }
    void TearDown() override
    {
        if (guest::exists("/sys/module/g_serial"))
            guest::unplugGadget();
        guest::waitFor([] { return !guest::exists("/dev/ttyACM0"); });
    }
};

/// Puts the FTDI adapter back after a test that unplugged it.
class FtdiUnplug : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (guest::ftdiPort().empty())
        {
            EXPECT_TRUE(guest::replugFtdi(how));
        }
        // The lost session held ttyUSB0's minor; with the port closed the
        // adapter comes back under the same name.
        EXPECT_TRUE(guest::waitFor([] { return guest::exists(guest::kFtdi); }));
    }
    guest::Unplug how = guest::Unplug::HotPlug;
};

std::string pattern(std::size_t size, unsigned seed)
{
    std::string s(size, '\0');
    unsigned x = seed;
    for (char& c : s)
    {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

/// Sends @p data on @p from and reads it on @p to (synchronous mode), whole.
std::string passThrough(Uartix& from, Uartix& to, const std::string& data)
{
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        while (got.size() < data.size())
        {
            const int n = to.readDataWithTimeout(buf, sizeof buf, 20000);
            if (n <= 0)
                return;
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    const int written = from.writeData(data.data(), static_cast<int>(data.size()));
    reader.join();
    EXPECT_EQ(written, static_cast<int>(data.size()));
    return got;
}

/// Opens @p path in @p mode, has the device pulled by @p unplug, and checks
/// what the application sees: deviceLost once, ResourceError, a read
/// waiting at the moment returns -1, a write under way returns, no CPU
/// spent afterwards, and close() at once.
void unplugWhileOpen(const std::string& path, OperateMode mode, const std::function<bool()>& unplug)
{
    Uartix port;
    port.init(path, 115200, ParityNone, DataBits8, StopOne, FlowNone, 65536);
    port.setOperateMode(mode);
    LossCounter loss;
    port.deviceLost.connect(&loss, &LossCounter::onLost);
    ASSERT_TRUE(port.open()) << port.getLastError();

    // A reader waiting for bytes (synchronous mode reads the device
    // itself; asynchronous mode waits on the ring) and a large write, both
    // under way at the unplug.
    std::atomic<bool> readerDone{false};
    std::atomic<int> lastRead{0};
    std::thread reader([&] {
        char buf[4096];
        int n;
        // A synchronous readData() blocks on the device itself.
        while ((n = mode == SynchronousOperate ? port.readData(buf, sizeof buf)
                                               : port.readDataWithTimeout(buf, sizeof buf, 60000)) > 0)
        {
        }
        lastRead = n;
        readerDone = true;
    });
    const std::string big = pattern(8 << 20, 7);
    std::atomic<bool> writerDone{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        written = port.writeData(big.data(), static_cast<int>(big.size()));
        writerDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(writerDone.load()) << "the write ended before the unplug; make it longer";

    // The reader and the writer use the port: they are joined on every way out.
    const bool unplugged = unplug();
    EXPECT_TRUE(unplugged);
    if (!unplugged)
    {
        port.close(); // ends the read and the write under way
        reader.join();
        writer.join();
        return;
    }
    EXPECT_TRUE(guest::waitFor([&] { return loss.lost.load() >= 1; }));
    EXPECT_TRUE(guest::waitFor([&] { return readerDone.load() && writerDone.load(); }));
    EXPECT_EQ(lastRead.load(), -1);
    EXPECT_LT(written.load(), static_cast<int>(big.size()));
    EXPECT_EQ(port.getLastError() == ResourceError || port.getLastError() == WriteError, true)
        << port.getLastError();
    char byte;
    EXPECT_EQ(port.readData(&byte, 1), mode == SynchronousOperate ? -1 : 0);
    if (mode == SynchronousOperate)
    {
        EXPECT_EQ(port.getLastError(), ResourceError);
    }
    EXPECT_EQ(port.writeData("x", 1), -1);
    EXPECT_TRUE(port.isOpened());

    // Idle once lost: a busy loop would spend the second.
    const double cpuBefore = guest::cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(guest::cpuSeconds() - cpuBefore, 0.3);
    EXPECT_EQ(loss.lost.load(), 1);

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        port.close();
        closed = true;
    });
    EXPECT_TRUE(guest::waitFor([&] { return closed.load(); }, 10));
    closer.join();
    reader.join();
    writer.join();
    EXPECT_FALSE(port.isOpened());
}

} // namespace

TEST(Ftdi, IdentityComesFromTheRealSysfsTree)
{
    const auto ports = guest::portsOf(guest::kFtdiVendor, guest::kFtdiProduct, guest::ftdiSerial());
    ASSERT_EQ(ports.size(), 1u);
    const SerialPortInfo& p = ports[0];
    EXPECT_EQ(p.portName, guest::kFtdi);
    EXPECT_EQ(p.kind, UsbPort);
    EXPECT_EQ(p.serialNumber, guest::ftdiSerial());
    EXPECT_EQ(p.manufacturer, "QEMU");
    EXPECT_EQ(p.product, "QEMU USB SERIAL");
    EXPECT_EQ(p.driver, "ftdi_sio");
    EXPECT_EQ(p.interfaceNumber, 0);
    EXPECT_EQ(p.location, "1-1");
    EXPECT_TRUE(p.description.empty());
    EXPECT_TRUE(p.byIdPath.empty()); // no udev in the guest
}

TEST(Ftdi, BytesGoBothWaysExact)
{
    Uartix port;
    port.init(guest::kFtdi, 115200, ParityNone, DataBits8, StopOne, FlowNone, 1 << 20);
    port.setOperateMode(SynchronousOperate);
    ASSERT_TRUE(port.open());
    const std::string data = pattern(64 * 1024, 3);
    // The far end echoes. (No drainOutput() here: QEMU's adapter never
    // reports its transmitter empty in the status bytes, so a drain that
    // waits for it would wait for ever.)
    EXPECT_EQ(passThrough(port, port, data), data);
}

TEST(Ftdi, LowLatencySetsTheAdaptersLatencyTimer)
{
    const std::string timer = "/sys/class/tty/ttyUSB0/device/latency_timer";
    Uartix port(guest::kFtdi);
    ASSERT_TRUE(port.open());
    const std::string before = guest::readFile(timer);
    ASSERT_FALSE(before.empty());
    ASSERT_NE(before, "1");
    ASSERT_TRUE(port.setLowLatency(true));
    EXPECT_EQ(guest::readFile(timer), "1");
    ASSERT_TRUE(port.setLowLatency(false));
    EXPECT_EQ(guest::readFile(timer), before);
    Rs485Settings on;
    on.enabled = true;
    EXPECT_FALSE(port.setRs485(on));
    EXPECT_EQ(port.getLastError(), UnsupportedOperationError);
}

TEST_F(FtdiUnplug, AsynchronousPortSeesTheLossOnce)
{
    how = guest::Unplug::Pull;
    guest::quietFtdi(); // the reader waits for bytes that never come
    unplugWhileOpen(guest::kFtdi, AsynchronousOperate, [] { return guest::unplugFtdi(guest::Unplug::Pull); });
}

TEST_F(FtdiUnplug, SynchronousPortSeesTheLossOnce)
{
    how = guest::Unplug::Pull;
    guest::quietFtdi(); // the reader waits for bytes that never come
    unplugWhileOpen(guest::kFtdi, SynchronousOperate, [] { return guest::unplugFtdi(guest::Unplug::Pull); });
}

TEST_F(FtdiUnplug, TheWatcherSeesTheAdapterGoAndComeBack)
{
    struct Seen : sigslot::has_slots<sigslot::multi_threaded_local>
    {
        std::mutex mutex;
        std::vector<std::string> events;
        void appeared(const SerialPortInfo& p)
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back("+" + p.portName + " " + p.serialNumber);
        }
        void gone(const SerialPortInfo& p)
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back("-" + p.portName + " " + p.serialNumber);
        }
        std::vector<std::string> now()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return events;
        }
    } seen;
    UartixWatcher watcher;
    watcher.portAppeared.connect(&seen, &Seen::appeared);
    watcher.portDisappeared.connect(&seen, &Seen::gone);
    ASSERT_TRUE(watcher.start());
    const std::string name = std::string(guest::kFtdi) + " " + guest::ftdiSerial();
    ASSERT_TRUE(guest::unplugFtdi());
    EXPECT_TRUE(guest::waitFor([&] { return seen.now().size() >= 1; }));
    ASSERT_TRUE(guest::replugFtdi());
    EXPECT_TRUE(guest::waitFor([&] { return seen.now().size() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // nothing more follows
    EXPECT_EQ(seen.now(), (std::vector<std::string>{"-" + name, "+" + name}));
    watcher.stop();
}

TEST_F(Gadget, IdentityComesFromTheRealSysfsTree)
{
    const auto ports = guest::portsOf(guest::kGadgetVendor, guest::kGadgetProduct, guest::kGadgetSerial);
    ASSERT_EQ(ports.size(), 1u);
    const SerialPortInfo& p = ports[0];
    EXPECT_EQ(p.portName, "/dev/ttyACM0");
    EXPECT_EQ(p.kind, UsbPort);
    EXPECT_EQ(p.manufacturer, guest::kGadgetManufacturer);
    EXPECT_EQ(p.product, guest::kGadgetProductName);
    EXPECT_EQ(p.driver, "cdc_acm");
    EXPECT_EQ(p.interfaceNumber, 0);
    // Port 1 of bus 3: the xHCI controller has buses 1 and 2, the dummy
    // controller that carries the gadget comes next.
    EXPECT_EQ(p.location, "3-1");
    EXPECT_TRUE(p.byIdPath.empty());
    // The gadget side is no USB device of this machine's buses.
    const auto all = UartixInfo::availablePortInfos();
    auto gs = std::find_if(all.begin(), all.end(),
                           [](const SerialPortInfo& i) { return i.portName == "/dev/ttyGS0"; });
    if (gs != all.end())
    {
        EXPECT_EQ(gs->vendorId, NoUsbId);
    }
}

TEST_F(Gadget, BytesGoBothWaysExact)
{
    Uartix host, board;
    host.init("/dev/ttyACM0", 115200, ParityNone, DataBits8, StopOne, FlowNone, 1 << 20);
    // The gadget's tty has no rate of its own: the kernel keeps 9600 on it
    // whatever is asked, so any other rate is refused there.
    board.init("/dev/ttyGS0", 9600, ParityNone, DataBits8, StopOne, FlowNone, 1 << 20);
    host.setOperateMode(SynchronousOperate);
    board.setOperateMode(SynchronousOperate);
    ASSERT_TRUE(host.open()) << host.getLastError();
    ASSERT_TRUE(board.open()) << board.getLastError();
    const std::string down = pattern(64 * 1024, 11), up = pattern(64 * 1024, 12);
    EXPECT_EQ(passThrough(host, board, down), down);
    EXPECT_EQ(passThrough(board, host, up), up);
}

TEST_F(Gadget, AsynchronousPortSeesTheUnplugOnce)
{
    unplugWhileOpen("/dev/ttyACM0", AsynchronousOperate, [] { return guest::unplugGadget(); });
}

TEST_F(Gadget, SynchronousPortSeesTheUnplugOnce)
{
    unplugWhileOpen("/dev/ttyACM0", SynchronousOperate, [] { return guest::unplugGadget(); });
}
