// Reconnection on a real re-plug while the port is held lost, in the ways a
// user names a port: the adapter's ttyUSB name, a by-id style link (made
// and re-pointed here, as udev would), and a CDC-ACM board whose gadget is
// reloaded; then the adapter coming back under another name, coming back
// held by another program for a while, and another adapter given its name
// while it is away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

/// Sets @p port up for @p name with reconnection on, counted in @p events.
void withReconnection(Uartix& port, const std::string& name, Events& events)
{
    port.init(name, 115200, ParityNone, DataBits8, StopOne, FlowNone, 65536);
    port.setOperateMode(SynchronousOperate);
    port.setAutoReconnect(true);
    port.deviceLost.connect(&events, &Events::onLost);
    port.deviceRestored.connect(&events, &Events::onRestored);
}

/// Sends @p text from @p from and reads it at @p to; what arrived.
std::string carried(Uartix& from, Uartix& to, const std::string& text)
{
    if (from.writeData(text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size()))
        return "(the write failed)";
    std::string got;
    char buf[256];
    int n;
    while (got.size() < text.size() && (n = to.readDataWithTimeout(buf, sizeof buf, 10000)) > 0)
        got.append(buf, static_cast<std::size_t>(n));
    return got;
}

std::string portsNow()
{
    std::string s;
    for (const SerialPortInfo& p : UartixInfo::availablePortInfos())
        s += " " + p.portName;
    return s;
}

/// Opens @p name with reconnection on, has @p unplug and @p replug done,
/// and checks deviceRestored, the name the port has then (@p restoredAs;
/// empty: @p name), then bytes both ways through @p far (nullptr: the far
/// end echoes).
void restoredAfterReplug(const std::string& name, const std::function<bool()>& unplug,
                         const std::function<bool()>& replug, const char* far,
                         const std::string& restoredAs = std::string())
{
    Uartix port;
    Events events;
    withReconnection(port, name, events);
    ASSERT_TRUE(port.open()) << port.getLastError();
    ASSERT_TRUE(unplug());
    ASSERT_TRUE(guest::waitFor([&] { return events.lost.load() == 1; }));
    ASSERT_TRUE(replug());
    const bool restored = guest::waitFor([&] { return events.restored.load() == 1; }, 20);
    EXPECT_TRUE(restored) << "ports now:" << portsNow();
    if (!restored)
        return;
    EXPECT_EQ(port.getPortName(), restoredAs.empty() ? name : restoredAs);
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
        const std::string text = direction == 0 ? "down the line" : "up the line";
        EXPECT_EQ(direction == 0 ? carried(port, peer, text) : carried(peer, port, text), text);
    }
}

/// A descriptor closed when it goes out of scope.
struct Descriptor
{
    int fd;
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() { release(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    void release()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

/// This program run again as a port with reconnection on, in a process of
/// its own (guest::reconnectingPort), so that it can be stopped and let go
/// on; its report lines are read here. Killed if still running at the end.
class ReconnectingPort
{
public:
    explicit ReconnectingPort(const char* path)
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::dup2(ends[1], STDOUT_FILENO);
            ::execl("/proc/self/exe", "uartix_guest_tests", "--reconnecting", path,
                    static_cast<char*>(nullptr));
            ::_exit(3);
        }
        ::close(ends[1]);
        m_lines = ends[0];
    }
    ~ReconnectingPort()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_lines >= 0)
            ::close(m_lines);
    }
    ReconnectingPort(const ReconnectingPort&) = delete;
    ReconnectingPort& operator=(const ReconnectingPort&) = delete;

    pid_t pid() const { return m_pid; }

    /// Its next report line, waited for up to @p seconds; empty if none came.
    std::string line(double seconds)
    {
        std::string text;
        const bool whole = guest::waitFor(
            [&] {
                pollfd p{m_lines, POLLIN, 0};
                char c;
                while (::poll(&p, 1, 0) == 1 && ::read(m_lines, &c, 1) == 1)
                {
                    if (c == '\n')
                        return true;
                    text += c;
                }
                return false;
            },
            seconds);
        return whole ? text : std::string();
    }

    bool stop()
    {
        int status = 0;
        return ::kill(m_pid, SIGSTOP) == 0 && ::waitpid(m_pid, &status, WUNTRACED) == m_pid &&
               WIFSTOPPED(status);
    }

    bool resume() { return ::kill(m_pid, SIGCONT) == 0; }

    /// Its exit status once it has ended by itself within @p seconds; -1 otherwise.
    int exitStatus(double seconds)
    {
        int status = 0;
        if (!guest::waitFor([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, seconds))
            return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_lines = -1;
};

/// How many of the open events waiting on @p inotifyFd (a folder's watch)
/// name @p name.
int opensOf(int inotifyFd, const std::string& name)
{
    int count = 0;
    alignas(inotify_event) char events[8192];
    ssize_t n;
    while ((n = ::read(inotifyFd, events, sizeof events)) > 0)
    {
        for (ssize_t at = 0; at < n;)
        {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->len > 0 && name == event->name)
                ++count;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return count;
}

class RealReconnect : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(guest::ftdiUnderItsOwnName()) << guest::ftdiPort();
    }
    void TearDown() override
    {
        if (!guest::otherFtdiPort().empty())
            guest::unplugOtherFtdi();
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

int guest::reconnectingPort(const char* path)
{
    Uartix port;
    Events events;
    withReconnection(port, path, events);
    const auto say = [](const std::string& text) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    };
    if (!port.open())
    {
        say("open failed: error " + std::to_string(port.getLastError()));
        return 1;
    }
    say("open");
    if (!waitFor([&] { return events.lost.load() == 1; }, 120))
        return 1;
    say("lost");
    if (!waitFor([&] { return events.restored.load() == 1; }, 120))
        return 1;
    say("restored " + port.getPortName());
    say("echo " + carried(port, port, "held and let go")); // the far end echoes
    return 0;
}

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

TEST_F(RealReconnect, TheAdapterBackUnderAnotherNameIsFoundByItsIdentity)
{
    // A descriptor still open on the gone adapter keeps its minor, so the
    // kernel gives the re-plugged one the next name.
    Descriptor old(::open(guest::kFtdi, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(old.fd, 0);
    const std::string other = "/dev/ttyUSB1";
    restoredAfterReplug(
        guest::kFtdi, [] { return guest::unplugFtdi(); },
        [&] {
            if (!guest::replugFtdi())
                return false;
            EXPECT_EQ(guest::ftdiPort(), other) << "the kernel gave the old name again";
            return guest::ftdiPort() == other;
        },
        nullptr, other);
}

TEST_F(RealReconnect, ADeviceBackButHeldIsTakenOnceItsHolderLetsGo)
{
    ReconnectingPort port(guest::kFtdi);
    ASSERT_GT(port.pid(), 0);
    ASSERT_EQ(port.line(30), "open");
    ASSERT_TRUE(guest::unplugFtdi());
    ASSERT_EQ(port.line(30), "lost");
    // Stopped over the re-plug, the port first sees the adapter once this
    // process holds it, as another program that got there first would.
    ASSERT_TRUE(port.stop());
    ASSERT_TRUE(guest::replugFtdi());
    const std::string back = guest::ftdiPort();
    Descriptor holder(::open(back.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(holder.fd, 0);
    ASSERT_EQ(::flock(holder.fd, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::ioctl(holder.fd, TIOCEXCL), 0);
    Descriptor opens(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(opens.fd, back.c_str(), IN_OPEN), 0);
    ASSERT_TRUE(port.resume());
    // The port looks at the device (an open of its node) and finds it held.
    ASSERT_TRUE(guest::waitFor([&] {
        char events[4096];
        return ::read(opens.fd, events, sizeof events) > 0;
    })) << "the port never looked at " << back;
    // The holder keeps it a while: the events of the re-plug are all spent
    // by then, and the port must not have taken it meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(port.line(0), "");
    holder.release(); // no event follows the release
    ASSERT_EQ(port.line(30), "restored " + back);
    EXPECT_EQ(port.line(30), "echo held and let go");
    EXPECT_EQ(port.exitStatus(30), 0);
}

TEST_F(RealReconnect, AnotherAdapterGivenTheOldNameIsLeftAlone)
{
    Uartix port;
    Events events;
    port.init(guest::kFtdi, 57600, ParityEven, DataBits7, StopOne, FlowNone, 65536);
    port.setOperateMode(SynchronousOperate);
    port.setAutoReconnect(true);
    port.deviceLost.connect(&events, &Events::onLost);
    port.deviceRestored.connect(&events, &Events::onRestored);
    ASSERT_TRUE(port.open()) << port.getLastError();
    ASSERT_TRUE(guest::unplugFtdi());
    ASSERT_TRUE(guest::waitFor([&] { return events.lost.load() == 1; }));
    // Every open of a node in /dev, from before the other adapter's exists.
    Descriptor opens(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(opens.fd, "/dev", IN_OPEN), 0);
    // The lost descriptor is let go at once, so the kernel gives the name to
    // the next adapter plugged in.
    ASSERT_TRUE(guest::plugOtherFtdi());
    ASSERT_EQ(guest::otherFtdiPort(), guest::kFtdi);

    // Nothing announces a device that is refused: the port is given a while
    // in which a wrong take would have come long since.
    EXPECT_FALSE(guest::waitFor([&] { return events.restored.load() > 0; }, 5));
    EXPECT_TRUE(port.isWaitingForDevice());
    const std::string text = "meant for the first adapter";
    EXPECT_EQ(port.writeData(text), -1);
    EXPECT_EQ(opensOf(opens.fd, "ttyUSB0"), 0) << "the port opened the other adapter";
    {
        // What the other adapter's far end has had, asked down its own line.
        Uartix other(guest::kFtdi);
        other.setOperateMode(SynchronousOperate);
        ASSERT_TRUE(other.open()) << other.getLastError();
        guest::cue("other-ftdi-tell");
        std::string told;
        EXPECT_EQ(other.readLine(told, 20000), 0);
        EXPECT_EQ(told, "got 0\n");
    }

    // The first adapter comes back, under the next name.
    ASSERT_TRUE(guest::replugFtdi());
    const std::string back = guest::ftdiPort();
    ASSERT_EQ(back, "/dev/ttyUSB1");
    ASSERT_TRUE(guest::waitFor([&] { return events.restored.load() == 1; }, 20))
        << "ports now:" << portsNow();
    EXPECT_EQ(port.getPortName(), back);
    EXPECT_EQ(port.getActualBaudRate(), 57600);
    Descriptor side(::open(back.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(side.fd, 0);
    termios line{};
    ASSERT_EQ(::tcgetattr(side.fd, &line), 0);
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
    EXPECT_EQ(line.c_cflag & (PARENB | PARODD | CSTOPB), static_cast<tcflag_t>(PARENB));
    // Its far end echoes, the other's does not: this is the first adapter.
    EXPECT_EQ(carried(port, port, text), text);
}
