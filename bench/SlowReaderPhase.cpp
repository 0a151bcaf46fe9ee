// The slow-reader phase: the application pauses after open() while the far
// end sends as fast as the wire lets it, then reads as fast as it can. On
// wires that can hold the sender back (a socket:// port to a local TCP
// sender, a pseudo-terminal opened with RTS/CTS flow control) every byte
// must arrive, in order, with nothing counted as dropped:
// slowreader_<socket|pty_rtscts>_received (bytes), _dropped (bytes), _mbps
// (after the pause).

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Options.h"
#include "Pattern.h"
#include "Phases.h"
#include "Pty.h"
#include "Results.h"
#include "Support.h"
#include "Uartix/SerialPort.h"

namespace bench
{
namespace
{

constexpr double kPauseSeconds = 0.7;

/// A listening socket on 127.0.0.1 that sends the pattern to its one client.
class TcpSender
{
public:
    explicit TcpSender(std::uint64_t total) : m_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 1) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this, total] {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0)
                return;
            writePatternBounded(client, total, m_stop, wallSeconds() + 120.0);
            // Held open until the reader is done: its end is not the point.
            while (!m_stop.load())
                sleepSeconds(0.005);
            ::close(client);
        });
    }
    ~TcpSender()
    {
        m_stop = true;
        if (m_thread.joinable())
        {
            ::shutdown(m_listener, SHUT_RDWR); // an accept still waiting ends
            m_thread.join();
        }
        if (m_listener >= 0)
            ::close(m_listener);
    }
    TcpSender(const TcpSender&) = delete;
    TcpSender& operator=(const TcpSender&) = delete;

    bool ok() const { return m_port > 0; }
    std::string url() const { return "socket://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_listener;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void runOne(const std::string& kind, const std::string& name, tovenar::FlowControl flow,
            std::uint64_t total, const std::function<void(std::atomic<bool>&)>& send)
{
    tovenar::Uartix port;
    port.init(name, 115200, tovenar::ParityNone, tovenar::DataBits8, tovenar::StopOne, flow, kSmallRing);
    if (!port.open())
    {
        fail("slowreader_" + kind + ": open failed: " + std::to_string(port.getLastError()));
        return;
    }
    std::atomic<bool> stop{false};
    std::thread sender([&] { send(stop); });
    sleepSeconds(kPauseSeconds); // the application is busy elsewhere

    std::vector<char> block(port.getReadBufferCapacity());
    SequenceCheck check;
    std::uint64_t received = 0;
    const double start = wallSeconds();
    double lastByte = start;
    while (received < total && wallSeconds() - lastByte < 10.0)
    {
        if (!port.waitForReadyRead(200))
            continue;
        const int n = port.readAllData(block.data());
        if (n <= 0)
            continue;
        check.feed(block.data(), n);
        received += static_cast<std::uint64_t>(n);
        lastByte = wallSeconds();
    }
    const double seconds = wallSeconds() - start;
    const unsigned long long dropped = port.getDroppedByteCount();
    stop = true;
    sender.join();
    port.close();

    report("uartix", "slowreader_" + kind + "_received", static_cast<double>(received), "bytes");
    report("uartix", "slowreader_" + kind + "_dropped", static_cast<double>(dropped), "bytes");
    if (seconds > 0.0)
        report("uartix", "slowreader_" + kind + "_mbps", static_cast<double>(received) / seconds / 1e6, "MB/s");
    if (received != total || dropped != 0 || !check.intact())
        fail("slowreader_" + kind + ": " + std::to_string(received) + " of " + std::to_string(total) +
             " bytes, " + std::to_string(dropped) + " dropped" + (check.intact() ? "" : ", out of order"));
}

} // namespace

void slowReaderPhase(const Options& opt)
{
    const std::uint64_t total = opt.quick ? 8ull << 20 : 64ull << 20;
    {
        TcpSender server(total);
        if (!server.ok())
            fail("slowreader_socket: no loopback listener");
        else
            runOne("socket", server.url(), tovenar::FlowNone, total, [](std::atomic<bool>&) {});
    }
    Pty pty;
    if (!pty.open())
    {
        fail("slowreader_pty_rtscts: no pseudo-terminal");
        return;
    }
    ::fcntl(pty.master(), F_SETFL, ::fcntl(pty.master(), F_GETFL) | O_NONBLOCK);
    runOne("pty_rtscts", pty.path(), tovenar::FlowHardware, total, [&](std::atomic<bool>& stop) {
        writePatternBounded(pty.master(), total, stop, wallSeconds() + 120.0);
    });
}

} // namespace bench
