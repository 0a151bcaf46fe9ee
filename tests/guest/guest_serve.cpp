// The server on real drivers: a client's SET-BAUDRATE, sent as raw bytes
// on a plain socket, reaches the 16550's divisor latch; and the FTDI
// adapter, served to this library's own rfc2217:// client, is unplugged
// and re-plugged through QMP (back as another ttyUSB) while the client
// stays connected, with bytes both ways once it is back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "GuestSupport.h"
#include "Uartix/SerialPort.h"
#include "Uartix/SerialPortServer.h"

using namespace tovenar;

namespace
{

constexpr unsigned char kIac = 255, kSb = 250, kSe = 240, kWill = 251, kComPort = 44;
constexpr unsigned char kSetBaudRate = 1, kServerOffset = 100;

/// The guest boots with its loopback down; the server listens on it.
bool loopbackUp()
{
    return guest::run("ip link set lo up") == 0;
}

/// A server of @p path on a free loopback port, RFC 2217, started.
bool startServer(UartixServer& server, const std::string& path, int baud = 9600)
{
    UartixSettings line;
    line.portName = path;
    line.baudRate = baud;
    server.setPortSettings(line);
    return loopbackUp() && server.start();
}

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// Reads from @p fd until the server's answer to SET-BAUDRATE has come,
/// for up to @p seconds; the rate it carries, -1 if none came.
long long baudAnswer(int fd, double seconds)
{
    std::string got;
    const std::string head = {static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(kComPort),
                              static_cast<char>(kSetBaudRate + kServerOffset)};
    long long rate = -1;
    guest::waitFor(
        [&] {
            pollfd p{fd, POLLIN, 0};
            char block[512];
            while (::poll(&p, 1, 0) == 1)
            {
                const ssize_t n = ::recv(fd, block, sizeof block, 0);
                if (n <= 0)
                    return true;
                got.append(block, static_cast<std::size_t>(n));
            }
            // Rates whose bytes hold no 0xFF: no unescaping needed here.
            const std::size_t at = got.find(head);
            if (at == std::string::npos || got.size() < at + head.size() + 6)
                return false;
            rate = 0;
            for (std::size_t i = 0; i < 4; ++i)
                rate = rate << 8 | static_cast<unsigned char>(got[at + head.size() + i]);
            return true;
        },
        seconds);
    return rate;
}

struct RateCase
{
    int rate;
    int divisor; // 115200 / rate, as the chip's clock gives it
};

} // namespace

// The client speaks RFC 2217 as bytes on a socket, nothing of this library
// between it and the server; the rate asked for is in the chip afterwards,
// and the answer tells the rate the chip took.
TEST(Serve16550, AClientsSetBaudRateReachesTheDivisor)
{
    UartixServer server;
    ASSERT_TRUE(startServer(server, guest::kEchoUart)) << server.getLastErrorString();
    ASSERT_EQ(guest::readDivisor(guest::kEchoUartIo), 12); // 115200 / 9600, as it opened
    const int fd = connectTo(server.getListenPort());
    ASSERT_GE(fd, 0);
    const std::string will = {static_cast<char>(kIac), static_cast<char>(kWill), static_cast<char>(kComPort)};
    ASSERT_EQ(::send(fd, will.data(), will.size(), MSG_NOSIGNAL), static_cast<ssize_t>(will.size()));
    for (const RateCase c : {RateCase{19200, 6}, RateCase{57600, 2}, RateCase{16457, 7}, RateCase{115200, 1}})
    {
        const std::uint32_t r = static_cast<std::uint32_t>(c.rate);
        const std::string request = {static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(kComPort),
                                     static_cast<char>(kSetBaudRate), static_cast<char>(r >> 24),
                                     static_cast<char>(r >> 16), static_cast<char>(r >> 8), static_cast<char>(r),
                                     static_cast<char>(kIac), static_cast<char>(kSe)};
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        EXPECT_EQ(baudAnswer(fd, 30), c.rate) << "asked " << c.rate;
        EXPECT_EQ(guest::readDivisor(guest::kEchoUartIo), c.divisor) << "asked " << c.rate;
    }
    ::close(fd);
    server.stop();
}

class ServeFtdi : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(guest::ftdiUnderItsOwnName()) << guest::ftdiPort();
    }
    void TearDown() override
    {
        if (old >= 0)
            ::close(old);
        // The adapter back under its own name for the cases after.
        if (guest::ftdiPort() != guest::kFtdi)
        {
            if (!guest::ftdiPort().empty())
                guest::unplugFtdi();
            guest::replugFtdi();
        }
    }
    int old = -1; // a descriptor on the adapter's first name, which keeps it taken
};

// The adapter goes while a client is connected and comes back as another
// ttyUSB (a descriptor left on the old one keeps its name taken): the
// client's connection is held throughout, and the far end's echo of what
// the client sends reaches the client again soon after the return.
TEST_F(ServeFtdi, TheClientIsHeldOverAReplugAndBytesFlowAgain)
{
    old = ::open(guest::kFtdi, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(old, 0);
    UartixServer server;
    ASSERT_TRUE(startServer(server, guest::kFtdi, 115200)) << server.getLastErrorString();
    Uartix client("rfc2217://127.0.0.1:" + std::to_string(server.getListenPort()));
    client.setOperateMode(SynchronousOperate);
    client.setBaudRate(115200);
    ASSERT_TRUE(client.open()) << client.getLastErrorString();
    ASSERT_TRUE(guest::waitFor([&] { return server.getClientCount() == 1; }));

    // Each probe is numbered, so that an echo cut by the unplug is never
    // taken for a whole one.
    int probes = 0;
    std::string heard;
    const auto echoed = [&](double seconds) {
        const std::string probe = "<probe " + std::to_string(++probes) + ">";
        if (client.writeData(probe.data(), static_cast<int>(probe.size())) != static_cast<int>(probe.size()))
            return false;
        char block[256];
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (std::chrono::steady_clock::now() < until)
        {
            const int n = client.readDataWithTimeout(block, sizeof block, 20);
            if (n > 0)
                heard.append(block, static_cast<std::size_t>(n));
            if (heard.find(probe) != std::string::npos)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(echoed(10)) << "heard: " << heard;

    ASSERT_TRUE(guest::unplugFtdi());
    // The return falls between the cue (QEMU still to plug the adapter in,
    // the kernel to enumerate it) and the adapter being listed; both are
    // given.
    const auto cued = std::chrono::steady_clock::now();
    ASSERT_TRUE(guest::replugFtdi());
    const auto back = std::chrono::steady_clock::now();
    EXPECT_EQ(guest::ftdiPort(), "/dev/ttyUSB1") << "the kernel gave the old name again";
    bool flowing = false;
    while (!flowing && std::chrono::steady_clock::now() - back < std::chrono::seconds(30))
        flowing = echoed(0.1);
    const auto now = std::chrono::steady_clock::now();
    if (flowing)
        std::printf("serve: bytes both ways %.3f s after the adapter was listed again, %.3f s after the "
                    "re-plug cue (%d probes)\n",
                    std::chrono::duration<double>(now - back).count(),
                    std::chrono::duration<double>(now - cued).count(), probes);
    EXPECT_TRUE(flowing) << "heard: " << heard;
    EXPECT_EQ(server.getDeviceReturnCount(), 1u);
    EXPECT_EQ(server.getClientCount(), 1u);
    EXPECT_EQ(server.getAcceptedCount(), 1u) << "the client had to connect again";
    EXPECT_TRUE(client.isOpened());
    client.close();
    server.stop();
}
