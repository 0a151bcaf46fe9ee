// The server side: a pty served to this library's own rfc2217:// and
// socket:// ports and to bare sockets that misbehave. Bytes arrive exact
// both ways, a client's line settings reach the pty, a slow client holds
// a flow-controlled line back, and what a client sends is bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "server/ComPortControl.h"
#include "network/TelnetCodec.h"
#include "TestSupport.h"
#include "Uartix/SerialPort.h"
#include "Uartix/SerialPortServer.h"

using namespace tovenar;
using uartix_detail::ComPortControl;
using uartix_detail::TelnetCodec;
using testsupport::PtyPair;
using testsupport::waitFor;

namespace
{

// Every byte value, 0xFF included, in a sequence that shows a byte lost
// or moved.
std::string stream(std::size_t size, unsigned int seed)
{
    std::string bytes(size, '\0');
    for (char& byte : bytes)
    {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<char>(seed >> 16);
    }
    return bytes;
}

int connectTo(int port, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// Reads from @p fd until @p count bytes came, the peer closed or a
/// generous deadline passed.
std::string receive(int fd, std::size_t count, double seconds = 60.0)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline)
    {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char block[65536];
        const ssize_t n = ::read(fd, block, std::min(sizeof block, count - got.size()));
        if (n <= 0)
            break;
        got.append(block, static_cast<std::size_t>(n));
    }
    return got;
}

/// Reads from @p fd until what came ends with @p tail (or a generous
/// deadline passed).
std::string receiveUntilTail(int fd, const std::string& tail)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline &&
           (got.size() < tail.size() || got.compare(got.size() - tail.size(), tail.size(), tail) != 0))
        got += receive(fd, 65536, 0.05);
    return got;
}

/// Writes all of @p bytes to @p fd on a thread of its own, as fast as the
/// far end takes them; stops when it goes, so that a test that fails
/// never waits on a writer nobody drains.
class Writer
{
public:
    Writer(int fd, const std::string& bytes)
        : m_thread([this, fd, &bytes] {
              ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
              std::size_t sent = 0;
              while (sent < bytes.size() && !m_stop.load())
              {
                  pollfd p = {fd, POLLOUT, 0};
                  if (::poll(&p, 1, 50) != 1)
                      continue;
                  const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
                  if (n < 0 && errno != EAGAIN && errno != EINTR)
                      break;
                  if (n > 0)
                      sent += static_cast<std::size_t>(n);
                  m_sent = sent;
              }
              m_done = true;
          })
    {
    }
    ~Writer()
    {
        m_stop = true;
        m_thread.join();
    }
    std::size_t sent() const { return m_sent.load(); }
    /// Waits, with a generous deadline, until the writer wrote all or failed.
    bool finish() { return waitFor([this] { return m_done.load(); }, 90.0); }

private:
    std::atomic<std::size_t> m_sent{0};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

/// A pty served on a free loopback port.
struct Served
{
    explicit Served(FlowControl flow = FlowHardware, bool raw = false, unsigned int maxClients = 1,
                    bool kickOld = false, ReceiveDriver driver = ReceiveDriver::OwnThread)
    {
        UartixSettings line;
        line.portName = pty.slavePath();
        line.baudRate = 115200;
        line.flowControl = flow;
        line.receiveDriver = driver;
        server.setPortSettings(line);
        server.setRawMode(raw);
        server.setMaxClients(maxClients);
        server.setKickOldClient(kickOld);
        started = pty.ok() && server.setListenAddress("0") && server.start();
    }
    std::string url(bool raw) const
    {
        return std::string(raw ? "socket://" : "rfc2217://") + "127.0.0.1:" + std::to_string(server.getListenPort());
    }

    PtyPair pty;
    UartixServer server;
    bool started = false;
};

std::string readExactly(Uartix& port, std::size_t count)
{
    std::string got;
    char block[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline)
    {
        const int n = port.readDataWithTimeout(block, sizeof block, 200);
        if (n > 0)
            got.append(block, static_cast<std::size_t>(n));
    }
    return got;
}

struct StreamCase
{
    const char* name;
    bool raw;
    std::size_t size;
    FlowControl flow;
};

class ServedStream : public ::testing::TestWithParam<StreamCase>
{
};

} // namespace

// This library's own client ports, one per mode: every byte value, both
// ways at once, exact. 0xFF crosses Telnet doubled and comes out single.
TEST_P(ServedStream, LibraryClientMovesBytesExactBothWays)
{
    const StreamCase c = GetParam();
    Served served(c.flow, c.raw);
    ASSERT_TRUE(served.started) << served.server.getLastErrorString();
    Uartix client;
    client.init(served.url(c.raw), 115200, ParityNone, DataBits8, StopOne, c.flow, 65536);
    ASSERT_TRUE(client.open()) << client.getLastErrorString();
    ASSERT_TRUE(waitFor([&] { return served.server.getClientCount() == 1; }));

    const std::string down = stream(c.size, 1);
    const std::string up = stream(c.size, 2);
    std::string atPty;
    std::thread ptyReader([&] { atPty = served.pty.receive(up.size(), 90.0); });
    {
        Writer fromPty(served.pty.master(), down);
        std::thread fromClient([&] { EXPECT_EQ(client.writeData(up.data(), static_cast<int>(up.size())),
                                               static_cast<int>(up.size())); });
        const std::string atClient = readExactly(client, down.size());
        fromClient.join();
        EXPECT_TRUE(atClient == down) << "client got " << atClient.size() << " of " << down.size();
    }
    ptyReader.join();
    EXPECT_TRUE(atPty == up) << "pty got " << atPty.size() << " of " << up.size();
    EXPECT_EQ(served.server.getDroppedByteCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ServedStream,
                         // Without flow control nothing is lost either while
                         // the client keeps up: the loop empties the port's
                         // read buffer after each pass. The stream is no more
                         // than the client's read buffer and the TCP window
                         // hold, so a client held up by a loaded machine is
                         // still keeping up.
                         ::testing::Values(StreamCase{"Rfc2217_1MiB", false, 1 << 20, FlowHardware},
                                           StreamCase{"Raw_1MiB", true, 1 << 20, FlowHardware},
                                           StreamCase{"Rfc2217_8MiB", false, 8 << 20, FlowHardware},
                                           StreamCase{"RawNoFlowControl_128KiB", true, 128 << 10, FlowNone},
                                           StreamCase{"Rfc2217NoFlowControl_128KiB", false, 128 << 10, FlowNone}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

namespace
{

struct LineCase
{
    int baud;
    Parity parity;
    DataBits dataBits;
    StopBits stopBits;
    FlowControl flow;
};

} // namespace

// What an rfc2217:// client opens with, and what it changes later with
// reconfigure(), is what the pty behind the server holds.
TEST(SerialPortServer, ClientLineSettingsReachThePty)
{
    Served served(FlowNone);
    ASSERT_TRUE(served.started) << served.server.getLastErrorString();
    const LineCase cases[] = {
        {9600, ParityNone, DataBits8, StopOne, FlowNone},
        {19200, ParityEven, DataBits7, StopTwo, FlowHardware},
        {57600, ParityOdd, DataBits6, StopOne, FlowSoftware},
        {115200, ParitySpace, DataBits5, StopTwo, FlowNone},
        {230400, ParityNone, DataBits8, StopOne, FlowHardware},
    };
    Uartix client;
    client.init(served.url(false), cases[0].baud, cases[0].parity, cases[0].dataBits, cases[0].stopBits,
                cases[0].flow, 4096);
    ASSERT_TRUE(client.open()) << client.getLastErrorString();
    for (const LineCase& c : cases)
    {
        SCOPED_TRACE(c.baud);
        client.setBaudRate(c.baud);
        client.setParity(c.parity);
        client.setDataBits(c.dataBits);
        client.setStopBits(c.stopBits);
        client.setFlowControl(c.flow);
        ASSERT_TRUE(client.reconfigure()) << client.getLastErrorString();
        termios t{};
        // The answers come once the server applied the settings; the pty
        // is looked at until it shows them. A pty keeps the rate, stop
        // bits and handshake; it forces 8 bits without parity, which the
        // answers' test below covers on the port.
        const speed_t speeds[] = {B9600, B19200, B57600, B115200, B230400};
        const int bauds[] = {9600, 19200, 57600, 115200, 230400};
        speed_t speed = B0;
        for (int i = 0; i < 5; ++i)
            speed = bauds[i] == c.baud ? speeds[i] : speed;
        EXPECT_TRUE(waitFor([&] {
            tcgetattr(served.pty.slave(), &t);
            return cfgetospeed(&t) == speed;
        }));
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stopBits == StopTwo);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.flow == FlowHardware);
        EXPECT_EQ((t.c_iflag & IXON) != 0, c.flow == FlowSoftware);
    }
}

// Each COM-PORT request is answered with what the port holds afterwards:
// the value taken, the old one where the device refused, the current one
// for a query.
TEST(SerialPortServer, RequestsAreAnsweredWithWhatThePortTook)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Uartix port;
    port.init(pty.slavePath(), 9600, ParityNone, DataBits8, StopOne, FlowNone, 4096);
    ASSERT_TRUE(port.open());
    ComPortControl control(port);
    auto answerOf = [](unsigned char command, const std::string& value) {
        return TelnetCodec::command(static_cast<unsigned char>(command + TelnetCodec::kServerOffset), value);
    };
    const std::string rate38400("\x00\x00\x96\x00", 4);
    const std::string rate0("\x00\x00\x00\x00", 4);
    struct Case
    {
        unsigned char command;
        std::string payload;
        std::string answer;
    } cases[] = {
        {TelnetCodec::kSetBaudRate, rate38400, rate38400},
        {TelnetCodec::kSetBaudRate, rate0, rate38400},          // a query
        {TelnetCodec::kSetDataSize, "\x07", "\x07"},
        {TelnetCodec::kSetDataSize, std::string(1, '\0'), "\x07"}, // a query
        {TelnetCodec::kSetDataSize, "\x09", "\x07"},            // no such size
        {TelnetCodec::kSetParity, "\x03", "\x03"},              // even
        {TelnetCodec::kSetParity, "\x04", "\x03"},              // mark: refused, even kept
        {TelnetCodec::kSetStopSize, "\x02", "\x02"},
        {TelnetCodec::kSetStopSize, "\x03", "\x02"},            // one and a half: refused
        {TelnetCodec::kSetControl, "\x03", "\x03"},             // RTS/CTS
        {TelnetCodec::kSetControl, std::string(1, '\0'), "\x03"},
        {TelnetCodec::kSetControl, "\x09", "\x09"},             // DTR off: a pty keeps the wish
        {TelnetCodec::kSetControl, "\x07", "\x09"},
        {TelnetCodec::kPurgeData, "\x03", "\x03"},
        {0, "", "uartix"},                                      // SIGNATURE
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.command));
        EXPECT_EQ(control.apply(c.command, c.payload), answerOf(c.command, c.answer));
    }
    EXPECT_EQ(port.getBaudRate(), 38400);
    EXPECT_EQ(port.getDataBits(), DataBits7);
    EXPECT_EQ(port.getParity(), ParityEven);
    EXPECT_EQ(port.getStopBits(), StopTwo);
    EXPECT_EQ(port.getFlowControl(), FlowHardware);
    termios t{};
    tcgetattr(pty.slave(), &t);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
    EXPECT_TRUE((t.c_cflag & CSTOPB) && (t.c_cflag & CRTSCTS));
}

// A client that does not read: on a line with flow control the device is
// held back and every byte arrives once the client reads; without it the
// newest bytes arrive and the rest are counted.
TEST(SerialPortServer, SlowClientHoldsFlowControlledLineBack)
{
    for (FlowControl flow : {FlowHardware, FlowNone})
    {
        SCOPED_TRACE(flow);
        Served served(flow, true);
        ASSERT_TRUE(served.started) << served.server.getLastErrorString();
        const int fd = connectTo(served.server.getListenPort(), 4096);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(waitFor([&] { return served.server.getClientCount() == 1; }));
        const std::string sent = stream(8 << 20, 3);
        std::string got;
        {
            Writer fromPty(served.pty.master(), sent);
            if (flow == FlowHardware)
            {
                // The client's queue on the server fills: the socket took
                // all it would, and the pty's writer waits.
                EXPECT_TRUE(waitFor([&] {
                    return served.server.getMostClientBufferedBytes() >= UartixServer::kClientBufferBytes / 2;
                }, 60.0));
                EXPECT_LT(fromPty.sent(), sent.size());
            }
            else
            {
                // Nothing holds the device back: it sends more than the
                // socket's buffers and the queues hold.
                EXPECT_TRUE(waitFor([&] { return fromPty.sent() == sent.size(); }, 60.0));
            }
            if (flow == FlowHardware)
                got = receive(fd, sent.size(), 90.0);
            else
                got = receiveUntilTail(fd, sent.substr(sent.size() - 1024));
        }
        EXPECT_LE(served.server.getMostClientBufferedBytes(), UartixServer::kClientBufferBytes);
        if (flow == FlowHardware)
        {
            EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
            EXPECT_EQ(served.server.getDroppedByteCount(), 0u);
        }
        else
        {
            ASSERT_LT(got.size(), sent.size());
            EXPECT_GT(served.server.getDroppedByteCount(), 0u);
            const std::size_t tail = 1024;
            ASSERT_GE(got.size(), tail);
            EXPECT_EQ(got.substr(got.size() - tail), sent.substr(sent.size() - tail));
        }
        ::close(fd);
    }
}

// The server reads its port on its own loop: a served port with a client
// costs the loop and the device's writer, and no receive thread besides.
TEST(SerialPortServer, ServedPortCostsTwoThreads)
{
    const int before = testsupport::threadBaseline();
    Served served(FlowNone, true);
    ASSERT_TRUE(served.started) << served.server.getLastErrorString();
    const int fd = connectTo(served.server.getListenPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitFor([&] { return served.server.getClientCount() == 1; }));
    // Bytes both ways first, so that whatever starts on first use has started.
    ASSERT_EQ(::write(fd, "ping", 4), 4);
    EXPECT_EQ(served.pty.receive(4, 30.0), "ping");
    ASSERT_TRUE(served.pty.send("pong"));
    EXPECT_EQ(receive(fd, 4, 30.0), "pong");
    EXPECT_EQ(testsupport::threadCount() - before, 2);
    ::close(fd);
}

// A client's lone bytes go to the device at once while nothing waits for
// it, but never past what does: a client sending single bytes between
// longer pieces to a device read in bursts gets them to it in order.
TEST(SerialPortServer, SmallWritesKeepTheirOrderBehindTheQueue)
{
    Served served(FlowNone, true);
    ASSERT_TRUE(served.started) << served.server.getLastErrorString();
    const int fd = connectTo(served.server.getListenPort());
    ASSERT_GE(fd, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ASSERT_TRUE(waitFor([&] { return served.server.getClientCount() == 1; }));
    const std::string sent = stream(512 << 10, 5);
    std::string atPty;
    std::thread reader([&] {
        // Bursts with pauses, so that the writer's queue fills and empties
        // again and again while small pieces arrive.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (atPty.size() < sent.size() && std::chrono::steady_clock::now() < deadline)
        {
            atPty += served.pty.receive(std::min<std::size_t>(8192, sent.size() - atPty.size()), 0.05);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    // Single bytes between pieces of up to 600, one send each.
    std::size_t at = 0;
    for (unsigned int seed = 7; at < sent.size();)
    {
        seed = seed * 1103515245u + 12345u;
        const std::size_t size = (seed >> 16) % 2 == 0 ? 1 : 1 + (seed >> 17) % 600;
        const std::size_t piece = std::min<std::size_t>(size, sent.size() - at);
        const ssize_t n = ::send(fd, sent.data() + at, piece, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        at += static_cast<std::size_t>(n);
        // A pause, so that the server reads many pieces on their own (the
        // order is checked whatever it reads at once).
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    reader.join();
    EXPECT_EQ(at, sent.size());
    EXPECT_TRUE(atPty == sent) << "pty got " << atPty.size() << " of " << sent.size();
    ::close(fd);
}

// On the shared receive loop the port's passes run on a pool thread, so
// its read buffer holds at least a client's queue: a client that does not
// read gets, once it does, the newest kClientBufferBytes of a line without
// flow control whole, and the rest is counted.
TEST(SerialPortServer, SharedLoopKeepsAClientQueueOfTheNewestBytes)
{
    Served served(FlowNone, true, 1, false, ReceiveDriver::SharedLoop);
    ASSERT_TRUE(served.started) << served.server.getLastErrorString();
    const int fd = connectTo(served.server.getListenPort(), 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitFor([&] { return served.server.getClientCount() == 1; }));
    const std::string sent = stream(8 << 20, 4);
    std::string got;
    {
        Writer fromPty(served.pty.master(), sent);
        EXPECT_TRUE(waitFor([&] { return fromPty.sent() == sent.size(); }, 60.0));
        got = receiveUntilTail(fd, sent.substr(sent.size() - 1024));
    }
    ASSERT_LT(got.size(), sent.size());
    EXPECT_GT(served.server.getDroppedByteCount(), 0u);
    const std::size_t tail = UartixServer::kClientBufferBytes;
    ASSERT_GE(got.size(), tail);
    EXPECT_TRUE(got.compare(got.size() - tail, tail, sent, sent.size() - tail, tail) == 0);
    ::close(fd);
}

namespace
{

/// Sends @p unit again and again without reading, until the server stops
/// taking it (a second without progress) or @p most bytes went.
std::size_t floodUnread(int fd, const std::string& unit, std::size_t most)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string block;
    while (block.size() < 65536)
        block += unit;
    std::size_t sent = 0;
    while (sent < most)
    {
        pollfd p = {fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) != 1)
            break; // held back by the TCP window: the server stopped reading
        const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n < 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

/// A fresh client still gets the device's bytes and the device the client's.
void expectServed(Served& served)
{
    ASSERT_TRUE(waitFor([&] { return served.server.getClientCount() == 0; }, 30.0));
    const int fd = connectTo(served.server.getListenPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitFor([&] { return served.server.getClientCount() == 1; }, 30.0));
    const std::string ping = "ping";
    ASSERT_EQ(::write(fd, ping.data(), ping.size()), 4);
    EXPECT_EQ(served.pty.receive(4, 30.0), ping);
    ASSERT_TRUE(served.pty.send("pong"));
    // The Telnet greeting comes first; the device's bytes after it.
    const std::string got = receiveUntilTail(fd, "pong");
    EXPECT_GE(got.size(), 4u);
    EXPECT_EQ(got.substr(got.size() - std::min<std::size_t>(got.size(), 4)), "pong");
    ::close(fd);
}

} // namespace

// Requests sent and never read: option negotiation and COM-PORT requests,
// each of which owes an answer. The server stops reading such a client
// once its queue is full, so the queues stay within their bounds, and it
// serves the next client as before.
TEST(SerialPortServer, FloodOfRequestsNeverReadStaysBounded)
{
    std::string options;
    for (int option = 0; option < 256; ++option)
        for (unsigned char verb : {TelnetCodec::kDo, TelnetCodec::kWill, TelnetCodec::kDont, TelnetCodec::kWont})
            options += {static_cast<char>(TelnetCodec::kIac), static_cast<char>(verb), static_cast<char>(option)};
    const std::string requests = TelnetCodec::command(0, std::string()) + // SIGNATURE
                                 TelnetCodec::command(TelnetCodec::kSetLineStateMask, 0xFF) +
                                 TelnetCodec::baudRate(0);
    // Modem-state polls are answered by the loop itself, not the writer.
    const std::string polls = std::string({static_cast<char>(TelnetCodec::kIac), static_cast<char>(TelnetCodec::kWill),
                                           static_cast<char>(TelnetCodec::kComPort)}) +
                              TelnetCodec::command(TelnetCodec::kNotifyModemState, std::string());
    for (const std::string& unit : {options, requests, polls})
    {
        Served served(FlowNone);
        ASSERT_TRUE(served.started) << served.server.getLastErrorString();
        const int fd = connectTo(served.server.getListenPort(), 4096);
        ASSERT_GE(fd, 0);
        const std::size_t sent = floodUnread(fd, unit, 256u << 20);
        EXPECT_LT(sent, 256u << 20) << "the server read everything";
        EXPECT_LE(served.server.getMostClientBufferedBytes(), 2 * UartixServer::kClientBufferBytes);
        EXPECT_GE(served.server.getMostClientBufferedBytes(), UartixServer::kClientBufferBytes / 2);
        EXPECT_LE(served.server.getMostDeviceQueuedBytes(), UartixServer::kDeviceQueueBytes);
        ::close(fd);
        expectServed(served);
    }
}

// A subnegotiation that never ends is read and forgotten as it comes;
// the data after its end reaches the device.
TEST(SerialPortServer, EndlessSubnegotiationIsReadAndForgotten)
{
    Served served(FlowNone);
    ASSERT_TRUE(served.started) << served.server.getLastErrorString();
    const int fd = connectTo(served.server.getListenPort());
    ASSERT_GE(fd, 0);
    const std::string open = {static_cast<char>(TelnetCodec::kIac), static_cast<char>(TelnetCodec::kSb),
                              static_cast<char>(TelnetCodec::kComPort), static_cast<char>(TelnetCodec::kSetBaudRate)};
    const std::string body(16u << 20, 'x');
    const std::string close = {static_cast<char>(TelnetCodec::kIac), static_cast<char>(TelnetCodec::kSe)};
    const std::string all = open + body + close + "after";
    {
        // The server drains the socket as fast as it comes: the writer ends.
        Writer writer(fd, all);
        EXPECT_TRUE(writer.finish());
        EXPECT_EQ(writer.sent(), all.size());
    }
    EXPECT_EQ(served.pty.receive(5, 60.0), "after");
    EXPECT_LE(served.server.getMostClientBufferedBytes(), 2 * UartixServer::kClientBufferBytes);
    ::close(fd);
}

// A thousand clients come and go: the server keeps no descriptor, thread
// or connection of theirs, and serves the next one.
TEST(SerialPortServer, ThousandConnectsCostNothing)
{
    Served served(FlowNone);
    ASSERT_TRUE(served.started) << served.server.getLastErrorString();
    expectServed(served);
    ASSERT_TRUE(waitFor([&] { return served.server.getClientCount() == 0; }));
    const int descriptors = testsupport::openDescriptors();
    const int threads = testsupport::threadCount();
    const unsigned long long before = served.server.getAcceptedCount();
    for (int i = 0; i < 1000; ++i)
    {
        const int fd = connectTo(served.server.getListenPort());
        ASSERT_GE(fd, 0);
        if (i % 2 == 0)
            ::shutdown(fd, SHUT_WR); // half-closed first, then gone
        ::close(fd);
    }
    EXPECT_TRUE(waitFor([&] {
        return served.server.getAcceptedCount() == before + 1000 && served.server.getClientCount() == 0;
    }, 60.0));
    EXPECT_EQ(testsupport::openDescriptors(), descriptors);
    EXPECT_EQ(testsupport::threadCount(), threads);
    expectServed(served);
}

// One client at a time by default: a second is turned away. With
// kick-old the newcomer takes over; with a higher limit both are in and
// both get every byte.
TEST(SerialPortServer, ClientLimitTurnsAwayKicksOrShares)
{
    struct Case
    {
        unsigned int maxClients;
        bool kickOld;
        bool firstKept;
        bool secondKept;
    } cases[] = {{1, false, true, false}, {1, true, false, true}, {2, false, true, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.maxClients * 10 + c.kickOld);
        Served served(FlowNone, true, c.maxClients, c.kickOld);
        ASSERT_TRUE(served.started) << served.server.getLastErrorString();
        const int first = connectTo(served.server.getListenPort());
        ASSERT_TRUE(waitFor([&] { return served.server.getClientCount() == 1; }));
        const int second = connectTo(served.server.getListenPort());
        ASSERT_TRUE(waitFor([&] { return served.server.getAcceptedCount() == 2; }));
        ASSERT_TRUE(waitFor([&] { return served.server.getClientCount() == (c.firstKept && c.secondKept ? 2u : 1u); }));
        ASSERT_TRUE(served.pty.send("news"));
        for (const auto& [fd, kept] : {std::pair<int, bool>{first, c.firstKept}, {second, c.secondKept}})
        {
            // A client let go sees the end of its stream, not the news.
            const std::string got = receive(fd, 4, 30.0);
            EXPECT_EQ(got, kept ? "news" : "");
        }
        ::close(first);
        ::close(second);
    }
}

// pyserial's rfc2217:// client, written by others: its settings reach
// the pty, its DTR, RTS, break and purges are answered as it expects (it
// fails on a wrong or missing answer), and 2 MiB cross exact each way.
TEST(SerialPortServer, PyserialClientConfiguresAndMovesBytesExact)
{
    Served served(FlowNone);
    ASSERT_TRUE(served.started) << served.server.getLastErrorString();
    const std::size_t size = 2 << 20;
    testsupport::ChildProcess::Options options;
    options.deadlineSeconds = 90.0;
    options.closeInChild = {served.pty.master(), served.pty.slave()};
    testsupport::ChildProcess client({"/usr/bin/python3", UARTIX_PYSERIAL_CLIENT,
                                      std::to_string(served.server.getListenPort()), std::to_string(size)},
                                     options);
    ASSERT_TRUE(client.started());
    std::string line;
    ASSERT_TRUE(client.nextLine(line)) << client.err();
    ASSERT_EQ(line, "configured") << client.err();
    termios t{};
    tcgetattr(served.pty.slave(), &t);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600));
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_cflag & CRTSCTS);

    ASSERT_TRUE(client.send("go\n"));
    ASSERT_TRUE(client.nextLine(line)) << client.err();
    ASSERT_EQ(line, "moving") << client.err();
    ASSERT_TRUE(waitFor([&] {
        tcgetattr(served.pty.slave(), &t);
        return cfgetospeed(&t) == B115200 && !(t.c_cflag & CSTOPB);
    }));
    const std::string down = stream(size, 1);
    const std::string up = stream(size, 2);
    std::string atPty;
    {
        Writer fromPty(served.pty.master(), down);
        atPty = served.pty.receive(up.size(), 90.0);
        EXPECT_TRUE(fromPty.finish());
    }
    EXPECT_TRUE(atPty == up) << "pty got " << atPty.size() << " of " << up.size();
    ASSERT_TRUE(client.nextLine(line)) << client.err();
    EXPECT_EQ(line, "ok") << client.err();
    client.send("\n");
    EXPECT_EQ(client.finish(), 0) << client.err();
}

// The device goes and another comes back behind the served link: the
// client's connection is held throughout and told of the carrier going
// and coming, the settings it asked for are on the new device, and bytes
// flow both ways again.
TEST(SerialPortServer, ClientsOutliveTheDevice)
{
    testsupport::TempTree tree;
    ASSERT_TRUE(tree.ok() && tree.dir("links") && tree.dir("staging"));
    std::unique_ptr<PtyPair> first(new PtyPair);
    PtyPair second;
    ASSERT_TRUE(first->ok() && second.ok());
    ASSERT_TRUE(tree.link(first->slavePath(), "links/port"));
    UartixServer server;
    UartixSettings line;
    line.portName = tree.path("links/port");
    server.setPortSettings(line);
    ASSERT_TRUE(server.setListenAddress("0") && server.start()) << server.getLastErrorString();
    Uartix client;
    client.init("rfc2217://127.0.0.1:" + std::to_string(server.getListenPort()), 57600, ParityNone, DataBits8,
                StopTwo, FlowNone, 4096);
    ASSERT_TRUE(client.open()) << client.getLastErrorString();
    ASSERT_TRUE(waitFor([&] { return server.getClientCount() == 1; }));
    // NOTIFY-MODEMSTATE: the carrier is on while the device is there (a
    // pty has no modem lines), off while it is lost, on again after.
    auto carrier = [&] { return client.getModemLines() >= 0 && (client.getModemLines() & ModemLineDcd) != 0; };
    EXPECT_TRUE(waitFor(carrier));

    first->closeMaster(); // the line hangs up: the device is lost
    EXPECT_TRUE(waitFor([&] { return !carrier(); }));
    ASSERT_TRUE(tree.link(second.slavePath(), "staging/port") &&
                ::rename(tree.path("staging/port").c_str(), tree.path("links/port").c_str()) == 0);
    ASSERT_TRUE(waitFor([&] { return server.getDeviceReturnCount() == 1; }, 30.0));
    EXPECT_EQ(server.getClientCount(), 1u);
    EXPECT_TRUE(waitFor(carrier));
    termios t{};
    tcgetattr(second.slave(), &t);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600));
    EXPECT_TRUE(t.c_cflag & CSTOPB);

    ASSERT_EQ(client.writeData("back", 4), 4);
    EXPECT_EQ(second.receive(4, 30.0), "back");
    ASSERT_TRUE(second.send("again"));
    EXPECT_EQ(readExactly(client, 5), "again");
    first.reset();
}

// Started before its device exists: a client connects and sets its line,
// answered from what will be applied; once the device appears behind the
// path it is opened with those settings and bytes flow.
TEST(SerialPortServer, DeviceAbsentAtStartIsOpenedWhenItAppears)
{
    testsupport::TempTree tree;
    ASSERT_TRUE(tree.ok() && tree.dir("links"));
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    UartixServer server;
    UartixSettings line;
    line.portName = tree.path("links/port");
    server.setPortSettings(line);
    ASSERT_TRUE(server.setListenAddress("0") && server.start()) << server.getLastErrorString();
    EXPECT_FALSE(server.isDeviceOpen());
    Uartix client;
    client.init("rfc2217://127.0.0.1:" + std::to_string(server.getListenPort()), 57600, ParityNone, DataBits8,
                StopTwo, FlowHardware, 4096);
    ASSERT_TRUE(client.open()) << client.getLastErrorString();

    ASSERT_TRUE(tree.link(pty.slavePath(), "links/port"));
    ASSERT_TRUE(waitFor([&] { return server.isDeviceOpen(); }, 30.0));
    termios t{};
    ASSERT_TRUE(waitFor([&] {
        tcgetattr(pty.slave(), &t);
        return cfgetospeed(&t) == B57600;
    }));
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
    ASSERT_EQ(client.writeData("late", 4), 4);
    EXPECT_EQ(pty.receive(4, 30.0), "late");
    ASSERT_TRUE(pty.send("hello"));
    EXPECT_EQ(readExactly(client, 5), "hello");

    // With no client and no port event, a link that appears is found too.
    PtyPair quiet;
    ASSERT_TRUE(quiet.ok());
    UartixServer unwatched;
    line.portName = tree.path("links/quiet");
    unwatched.setPortSettings(line);
    ASSERT_TRUE(unwatched.setListenAddress("0") && unwatched.start()) << unwatched.getLastErrorString();
    ASSERT_TRUE(tree.link(quiet.slavePath(), "links/quiet"));
    EXPECT_TRUE(waitFor([&] { return unwatched.isDeviceOpen(); }, 30.0));

    // Another open error is a failure of start(), as before.
    UartixServer refused;
    line.portName = "/dev/null";
    refused.setPortSettings(line);
    EXPECT_FALSE(refused.start());
    EXPECT_NE(refused.getLastError(), NoError);
    EXPECT_FALSE(refused.isRunning());
}

// gensio's gensiot as the client, another implementation no one here
// wrote: its escapes set the rate, parity, data size, stop bits and
// handshake over RFC 2217, which reach the pty; then a second gensiot,
// its escapes off so every byte value passes, moves 1 MiB exact each way
// on the line as the first one left it.
TEST(SerialPortServer, GensiotClientConfiguresAndMovesBytesExact)
{
    Served served(FlowNone);
    ASSERT_TRUE(served.started) << served.server.getLastErrorString();
    testsupport::ChildProcess::Options options;
    options.deadlineSeconds = 90.0;
    options.closeInChild = {served.pty.master(), served.pty.slave()};
    const std::string to = "telnet(rfc2217),tcp,127.0.0.1," + std::to_string(served.server.getListenPort());
    {
        testsupport::ChildProcess setter({"/usr/bin/gensiot", "-e", "0x1c", to}, options);
        ASSERT_TRUE(setter.started());
        ASSERT_TRUE(waitFor([&] { return served.server.getClientCount() == 1; }));
        const std::string e(1, 0x1c);
        ASSERT_TRUE(setter.send(e + "s57600\n" + e + "e" + e + "7" + e + "2" + e + "r"));
        termios t{};
        EXPECT_TRUE(waitFor([&] {
            tcgetattr(served.pty.slave(), &t);
            return cfgetospeed(&t) == B57600 && (t.c_cflag & CSTOPB) && (t.c_cflag & CRTSCTS);
        }, 30.0));
        ASSERT_TRUE(setter.send(e + "q"));
        EXPECT_EQ(setter.finish(), 0) << setter.err();
    }
    ASSERT_TRUE(waitFor([&] { return served.server.getClientCount() == 0; }));

    testsupport::ChildProcess client({"/usr/bin/gensiot", "-e", "-1", to}, options);
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(waitFor([&] { return served.server.getClientCount() == 1; }));
    // What the device sent before the client was in is not the client's;
    // a marker from the device starts the stream.
    ASSERT_TRUE(served.pty.send("SYNC"));
    ASSERT_TRUE(waitFor([&] { return client.out().find("SYNC") != std::string::npos; }, 30.0)) << client.out();
    const std::size_t start = client.out().find("SYNC") + 4;
    const std::size_t size = 1 << 20;
    const std::string down = stream(size, 1);
    const std::string up = stream(size, 2);
    std::string atPty;
    {
        std::thread toClient([&] { EXPECT_TRUE(client.send(up)); });
        Writer fromPty(served.pty.master(), down);
        atPty = served.pty.receive(up.size(), 90.0);
        toClient.join();
        EXPECT_TRUE(fromPty.finish());
    }
    EXPECT_TRUE(atPty == up) << "pty got " << atPty.size() << " of " << up.size();
    EXPECT_TRUE(waitFor([&] { return client.out().size() >= start + size; }, 90.0));
    EXPECT_TRUE(client.out().substr(start) == down) << client.out().size() - start << " of " << size;
    termios t{};
    tcgetattr(served.pty.slave(), &t);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600)); // kept between clients
}

// Between clients the device stays open and what it says meanwhile is
// discarded: the next client gets only what comes once it is in.
TEST(SerialPortServer, WhatCameBetweenClientsIsDiscarded)
{
    Served served(FlowNone, true);
    ASSERT_TRUE(served.started) << served.server.getLastErrorString();
    int fd = connectTo(served.server.getListenPort());
    ASSERT_TRUE(waitFor([&] { return served.server.getClientCount() == 1; }));
    ::close(fd);
    ASSERT_TRUE(waitFor([&] { return served.server.getClientCount() == 0; }));
    ASSERT_TRUE(served.pty.send("late reply"));
    // The server's port has taken it off the line.
    ASSERT_TRUE(waitFor([&] {
        int queued = -1;
        return ::ioctl(served.pty.slave(), FIONREAD, &queued) == 0 && queued == 0;
    }));
    fd = connectTo(served.server.getListenPort());
    ASSERT_TRUE(waitFor([&] { return served.server.getClientCount() == 1; }));
    ASSERT_TRUE(served.pty.send("fresh"));
    EXPECT_EQ(receive(fd, 5, 30.0), "fresh");
    ::close(fd);
}

// FLOWCONTROL-SUSPEND holds the device's bytes back from the client until
// FLOWCONTROL-RESUME; requests are still answered meanwhile.
TEST(SerialPortServer, SuspendHoldsTheDataUntilResume)
{
    Served served(FlowHardware);
    ASSERT_TRUE(served.started) << served.server.getLastErrorString();
    const int fd = connectTo(served.server.getListenPort());
    ASSERT_GE(fd, 0);
    const std::string suspend = TelnetCodec::command(TelnetCodec::kFlowControlSuspend, std::string());
    ASSERT_EQ(::write(fd, suspend.data(), suspend.size()), static_cast<ssize_t>(suspend.size()));
    // The suspend is in once its follower's answer is back.
    const std::string signature = TelnetCodec::command(0, std::string());
    const std::string answer = TelnetCodec::command(TelnetCodec::kServerOffset, std::string("uartix"));
    ASSERT_EQ(::write(fd, signature.data(), signature.size()), static_cast<ssize_t>(signature.size()));
    std::string got = receiveUntilTail(fd, answer);
    ASSERT_TRUE(served.pty.send("held"));
    ASSERT_TRUE(waitFor([&] {
        int queued = -1;
        return ::ioctl(served.pty.slave(), FIONREAD, &queued) == 0 && queued == 0;
    }));
    // A second request answered after the bytes came: they were not sent.
    ASSERT_EQ(::write(fd, signature.data(), signature.size()), static_cast<ssize_t>(signature.size()));
    got += receiveUntilTail(fd, answer);
    EXPECT_EQ(got.find("held"), std::string::npos);
    const std::string resume = TelnetCodec::command(TelnetCodec::kFlowControlResume, std::string());
    ASSERT_EQ(::write(fd, resume.data(), resume.size()), static_cast<ssize_t>(resume.size()));
    EXPECT_EQ(receiveUntilTail(fd, "held").substr(0, 4), "held");
    ::close(fd);
}

// A client that half-closes right after its last requests and data (as
// `nc -N` does at the end of its input) still gets every answer it is
// owed before the server closes it: the answers come from the device's
// writer after the end of its input has been read. Each request costs the
// writer a reconfiguration, so the end is read long before the last one.
TEST(SerialPortServer, HalfClosedClientGetsItsAnswersBeforeItGoes)
{
    Served served(FlowNone);
    ASSERT_TRUE(served.started) << served.server.getLastErrorString();
    const int fd = connectTo(served.server.getListenPort());
    ASSERT_GE(fd, 0);
    std::string requests;
    std::string answers;
    for (std::uint32_t rate : {1200u, 2400u, 4800u, 9600u, 19200u, 38400u, 57600u, 115200u})
    {
        requests += TelnetCodec::baudRate(rate);
        std::string answer = TelnetCodec::baudRate(rate);
        answer[3] = static_cast<char>(TelnetCodec::kSetBaudRate + TelnetCodec::kServerOffset);
        answers += answer;
    }
    const std::string signature = TelnetCodec::command(TelnetCodec::kServerOffset, std::string("uartix"));
    requests += TelnetCodec::command(0, std::string()) + "bye";
    ASSERT_EQ(::write(fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    // Everything until the server's close.
    const std::string got = receive(fd, 1u << 20, 60.0);
    EXPECT_NE(got.find(answers), std::string::npos) << "the rates' answers, in order";
    EXPECT_NE(got.find(signature), std::string::npos) << "the last answer";
    EXPECT_EQ(served.pty.receive(3, 30.0), "bye");
    EXPECT_TRUE(waitFor([&] { return served.server.getClientCount() == 0; }, 30.0)) << "the client was kept";
    ::close(fd);
    expectServed(served);
}

// Once a client agrees to COM-PORT-OPTION it is told the modem state
// without asking, and told again on each poll (a client's NOTIFY-MODEMSTATE):
// clients such as pyserial's read CTS and carrier from the last one. A pty
// has no modem lines, so the carrier is on while it is there.
TEST(SerialPortServer, ModemStateIsToldOnAgreementAndOnEachPoll)
{
    Served served(FlowNone);
    ASSERT_TRUE(served.started) << served.server.getLastErrorString();
    const int fd = connectTo(served.server.getListenPort());
    ASSERT_GE(fd, 0);
    const std::string notify =
        TelnetCodec::command(TelnetCodec::kNotifyModemState + TelnetCodec::kServerOffset, 0x80);
    const auto count = [&](const std::string& got) {
        int found = 0;
        for (std::size_t at = got.find(notify); at != std::string::npos; at = got.find(notify, at + 1))
            ++found;
        return found;
    };
    // The server's greeting asks for COM-PORT-OPTION; the client agrees.
    const std::string will = {static_cast<char>(TelnetCodec::kIac), static_cast<char>(TelnetCodec::kWill),
                              static_cast<char>(TelnetCodec::kComPort)};
    ASSERT_EQ(::write(fd, will.data(), will.size()), static_cast<ssize_t>(will.size()));
    std::string got = receiveUntilTail(fd, notify);
    EXPECT_EQ(count(got), 1) << "told once on agreement";
    const std::string poll = TelnetCodec::command(TelnetCodec::kNotifyModemState, std::string());
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_EQ(::write(fd, poll.data(), poll.size()), static_cast<ssize_t>(poll.size()));
        got += receiveUntilTail(fd, notify);
    }
    EXPECT_EQ(count(got), 3) << "and once on each poll";
    ::close(fd);
}

// A client that never reads, on RFC 2217, while the device sends nothing
// but 0xFF (each one doubled on the wire): its queue stays within the
// bound, the device is read throughout (a line without flow control keeps
// the newest bytes and counts the rest), and the next client is served.
TEST(SerialPortServer, ClientThatNeverReadsStaysBoundedUnderEscapes)
{
    Served served(FlowNone);
    ASSERT_TRUE(served.started) << served.server.getLastErrorString();
    const int fd = connectTo(served.server.getListenPort(), 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitFor([&] { return served.server.getClientCount() == 1; }));
    // The device sends until the client's queue on the server is full
    // (the socket's buffers took what they would).
    const std::string block(65536, '\xff');
    EXPECT_TRUE(waitFor([&] {
        served.pty.offer(block);
        return served.server.getMostClientBufferedBytes() >= UartixServer::kClientBufferBytes / 2;
    }, 60.0));
    // And the port still takes the device's bytes off the line.
    served.pty.offer(block);
    EXPECT_TRUE(waitFor([&] {
        int queued = -1;
        return ::ioctl(served.pty.slave(), FIONREAD, &queued) == 0 && queued == 0;
    }, 30.0)) << "the device was held back";
    EXPECT_TRUE(waitFor([&] { return served.server.getDroppedByteCount() > 0; }, 30.0));
    EXPECT_LE(served.server.getMostClientBufferedBytes(), UartixServer::kClientBufferBytes);
    ::close(fd);
    expectServed(served);
}
