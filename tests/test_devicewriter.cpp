// The served port's writing side alone: a purge of the data clients wrote
// leaves the other jobs queued, the replay of the lines on a device that
// came back among them. The line calls go to a stand-in that answers for
// the modem lines as a UART does (a pty has none) and counts them.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "TestSupport.h"
#include "network/TelnetCodec.h"
#include "server/ComPortControl.h"
#include "server/DeviceWriter.h"
#include "Uartix/SerialPort.h"

using namespace tovenar;
using uartix_detail::ComPortControl;
using uartix_detail::DeviceWriter;
using uartix_detail::TelnetCodec;

namespace
{

std::atomic<int> g_dtrDowns{0};

int standInIoctl(int fd, unsigned long request, void* arg)
{
    if (request == TIOCMBIS || request == TIOCMBIC)
    {
        if (request == TIOCMBIC && arg != nullptr && (*static_cast<int*>(arg) & TIOCM_DTR))
            g_dtrDowns.fetch_add(1);
        return 0;
    }
    return testsupport::realIoctl(fd, request, arg);
}

} // namespace

UARTIX_TEST_IOCTL_STAND_IN(standInIoctl)

// A device back from a loss has its lines replayed after what was queued
// before; a client's purge of the transmit buffer at that moment drops the
// data, not the replay.
TEST(DeviceWriter, PurgeDropsTheDataAndKeepsTheReplay)
{
    testsupport::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Uartix port(pty.slavePath());
    ASSERT_TRUE(port.open());
    ComPortControl control(port);
    // The client's wish, kept for the replay.
    const std::string answer = control.apply(TelnetCodec::kSetControl, std::string(1, TelnetCodec::kDtrOff));
    ASSERT_EQ(answer, TelnetCodec::command(TelnetCodec::kSetControl + TelnetCodec::kServerOffset, TelnetCodec::kDtrOff));
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    {
        DeviceWriter writer(port, control, wake);
        // Queued before the thread runs, so that the purge finds them all.
        writer.pushData(1, "before", 6);
        writer.pushReplay();
        writer.pushData(1, "after", 5);
        writer.dropQueuedData();
        EXPECT_EQ(writer.queuedBytes(), 0u);
        // Jobs run in order: once this has come, the replay had its turn.
        writer.pushData(1, "end", 3);
        g_dtrDowns = 0;
        ASSERT_TRUE(writer.start());
        EXPECT_EQ(pty.receive(3, 30.0), "end") << "purged data reached the device";
        EXPECT_EQ(g_dtrDowns.load(), 1) << "the replay was dropped with the data";
        writer.stop();
    }
    ::close(wake);
}
