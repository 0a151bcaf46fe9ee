// What the guest tests share: asking the host harness to act, waiting with
// a generous deadline, the UART's own registers, the USB gadget, and the
// ports of a given USB identity.
//
// The machine (see run_guest.py): ttyS0 is the console and is never opened
// here; ttyS1 is a 16550A whose far end is a Telnet socket (the host sends
// breaks into it); ttyS2 a 16550A whose far end echoes; ttyUSB0 QEMU's FTDI
// adapter, far end echoing; the CDC-ACM pair (ttyGS0 gadget side, ttyACM0
// host side) appears once a test loads g_serial. A second FTDI adapter, of
// another serial number, is plugged only when a test asks for it; its far
// end echoes nothing and counts the bytes it gets.
#ifndef UARTIX_TESTS_GUEST_GUESTSUPPORT_H
#define UARTIX_TESTS_GUEST_GUESTSUPPORT_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Uartix/SerialPortInfo.h"
#include "Uartix/SerialPort_global.h"

namespace guest
{

constexpr const char* kBreakUart = "/dev/ttyS1"; // Telnet far end: host-sent breaks
constexpr const char* kEchoUart = "/dev/ttyS2";  // far end echoes
constexpr unsigned kEchoUartIo = 0x3E8;          // its registers (COM3)
constexpr const char* kFtdi = "/dev/ttyUSB0";

constexpr int kFtdiVendor = 0x0403;
constexpr int kFtdiProduct = 0x6001;

// The identity the tests give the gadget.
constexpr int kGadgetVendor = 0x1209;
constexpr int kGadgetProduct = 0x5a17;
constexpr const char* kGadgetSerial = "UARTIX-ACM1";
constexpr const char* kGadgetManufacturer = "Tovenar";
constexpr const char* kGadgetProductName = "UartixGadget";

inline std::string ftdiSerial()
{
    const char* s = std::getenv("UARTIX_GUEST_FTDI_SERIAL");
    return s ? s : "UARTIX-FT1";
}

inline std::string otherFtdiSerial()
{
    const char* s = std::getenv("UARTIX_GUEST_OTHER_FTDI_SERIAL");
    return s ? s : "UARTIX-FT2";
}

/// Asks the host harness to act (it reads the console): "ftdi-unplug"
/// (returns once the harness has seen QEMU delete the device, which the
/// caller observes by its own means), "ftdi-replug", "break-ttyS1",
/// "other-ftdi-tell" (the second adapter's far end sends "got N\n" down its
/// line, N the bytes it has had from the guest).
inline void cue(const std::string& action)
{
    std::fflush(stdout);
    std::printf("\n@@uartix-cue %s\n", action.c_str());
    std::fflush(stdout);
}

/// Polls @p done until true or @p seconds have passed; its last value.
inline bool waitFor(const std::function<bool()>& done, double seconds = 30)
{
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

/// One register of a UART, read through /dev/port: what the hardware
/// holds, not what the kernel remembers asking for. -1 on failure.
inline int readIoPort(unsigned port)
{
    const int fd = ::open("/dev/port", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    unsigned char value = 0;
    const ssize_t n = ::pread(fd, &value, 1, port);
    ::close(fd);
    return n == 1 ? value : -1;
}

inline bool writeIoPort(unsigned port, unsigned char value)
{
    const int fd = ::open("/dev/port", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = ::pwrite(fd, &value, 1, port);
    ::close(fd);
    return n == 1;
}

/// The 16550's divisor latch (DLAB set for the moment of the read).
inline int readDivisor(unsigned io)
{
    const int lcr = readIoPort(io + 3);
    if (lcr < 0 || !writeIoPort(io + 3, static_cast<unsigned char>(lcr | 0x80)))
        return -1;
    const int low = readIoPort(io);
    const int high = readIoPort(io + 1);
    writeIoPort(io + 3, static_cast<unsigned char>(lcr));
    return low < 0 || high < 0 ? -1 : (high << 8) | low;
}

inline int run(const std::string& command)
{
    std::fflush(stdout);
    return std::system(command.c_str());
}

/// The ports whose USB identity is the one given.
inline std::vector<tovenar::SerialPortInfo> portsOf(int vendor, int product,
                                                    const std::string& serial)
{
    return tovenar::UartixInfo::findPortInfos(vendor, product, serial);
}

/// Loads g_serial with the tests' identity: a CDC-ACM board plugged into
/// the guest's own dummy host controller. True once both of its sides
/// exist (ttyACM0 unless a lost session still holds that name's minor).
inline bool plugGadget()
{
    const char* dir = std::getenv("UARTIX_GUEST_MODULES");
    char command[512];
    std::snprintf(command, sizeof command,
                  "insmod %s/g_serial.ko use_acm=1 idVendor=0x%04x idProduct=0x%04x "
                  "iSerialNumber=%s iManufacturer=%s iProduct=%s",
                  dir ? dir : "/lib/modules", kGadgetVendor, kGadgetProduct, kGadgetSerial,
                  kGadgetManufacturer, kGadgetProductName);
    if (run(command) != 0)
        return false;
    return waitFor([] {
        return exists("/dev/ttyGS0") &&
               !portsOf(kGadgetVendor, kGadgetProduct, kGadgetSerial).empty();
    });
}

/// Unplugs the gadget board; true once the module is gone.
inline bool unplugGadget()
{
    return run("rmmod g_serial") == 0;
}

/// The device name the FTDI adapter has now; empty while it is away.
inline std::string ftdiPort()
{
    const auto ports = portsOf(kFtdiVendor, kFtdiProduct, ftdiSerial());
    return ports.size() == 1 ? ports[0].portName : std::string();
}

/// The device name of the second FTDI adapter; empty while it is away.
inline std::string otherFtdiPort()
{
    const auto ports = portsOf(kFtdiVendor, kFtdiProduct, otherFtdiSerial());
    return ports.size() == 1 ? ports[0].portName : std::string();
}

/// Plugs the second FTDI adapter in; true once it is listed.
inline bool plugOtherFtdi()
{
    cue("other-ftdi-plug");
    return waitFor([] { return !otherFtdiPort().empty(); });
}

/// Takes it away again; true once it is gone.
inline bool unplugOtherFtdi()
{
    cue("other-ftdi-unplug");
    return waitFor([] { return otherFtdiPort().empty(); });
}

/// How the host takes the FTDI adapter away: a hot-unplug through QMP
/// (device_del, device_add), or a pull off the bus by closing its line,
/// which QEMU survives with bytes in flight.
enum class Unplug
{
    HotPlug,
    Pull
};

/// Asks the far end of the FTDI adapter to stop echoing, until the next
/// pull; a pull is safe for QEMU only with nothing coming in.
inline void quietFtdi()
{
    cue("ftdi-quiet");
}

/// Unplugs the FTDI adapter through the host; true once its device is gone.
inline bool unplugFtdi(Unplug how = Unplug::HotPlug)
{
    cue(how == Unplug::HotPlug ? "ftdi-unplug" : "ftdi-pull");
    return waitFor([&] { return !exists(kFtdi) && ftdiPort().empty(); });
}

/// Plugs it back; true once it is listed again.
inline bool replugFtdi(Unplug how = Unplug::HotPlug)
{
    cue(how == Unplug::HotPlug ? "ftdi-replug" : "ftdi-push");
    return waitFor([] { return !ftdiPort().empty(); });
}

/// The adapter under its first name, as a case before may have left it
/// under another; true once it is there.
inline bool ftdiUnderItsOwnName()
{
    if (ftdiPort() != kFtdi)
    {
        if (!ftdiPort().empty())
            unplugFtdi();
        if (!replugFtdi())
            return false;
    }
    return ftdiPort() == kFtdi;
}

/// The second-process mode --reconnecting PATH: opens PATH with
/// reconnection on and reports on standard output, a line each, "open",
/// "lost", "restored NAME" (the port's name then) and "echo TEXT" (what came
/// back through the far end's echo). Its exit status: 0 once all came.
int reconnectingPort(const char* path);

/// This process's CPU time in seconds.
inline double cpuSeconds()
{
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

} // namespace guest

#endif // UARTIX_TESTS_GUEST_GUESTSUPPORT_H
