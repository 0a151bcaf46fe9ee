// Network ports against a real ser2net that serves a pseudo-terminal of the
// test: rfc2217:// and socket:// names, both through the same cases where
// they share behaviour. Plus the name parser, connect failures, and a
// server that never answers the Telnet negotiation.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>

#include <atomic>
#include <functional>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetworkAddress.h"
#include "Ser2Net.h"
#include "Termios2.h"
#include "TestSupport.h"
#include "Uartix/SerialPort.h"
#include "Uartix/SerialPortUnixBase.h"

using namespace tovenar;
using testsupport::PtyPair;
using testsupport::Ser2Net;
using testsupport::StderrCapture;
using testsupport::waitFor;
using uartix_detail::NetworkAddress;

namespace
{
// While armed with a loopback port number, the sends on a socket connected
// to that port are interrupted.
std::atomic<int> g_interruptedPeerPort{0};
testsupport::WriteInterrupter g_interrupter;

int peerPortOf(int fd)
{
    sockaddr_storage peer;
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return -1;
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    return -1;
}
} // namespace

extern "C" ssize_t send(int fd, const void* data, size_t size, int flags)
{
    using Real = ssize_t (*)(int, const void*, size_t, int);
    static const Real real = testsupport::nextSymbol<Real>("send");
    const int port = g_interruptedPeerPort.load();
    if (port != 0 && peerPortOf(fd) == port && !g_interrupter.pass(size))
        return -1;
    return real(fd, data, size, flags);
}

namespace testsupport
{
// A case's mode by the scheme that the port uses, rather than a number.
void PrintTo(Ser2Net::Mode mode, std::ostream* os)
{
    *os << (mode == Ser2Net::Telnet ? "Rfc2217" : "Socket");
}
} // namespace testsupport

namespace
{

// ---- port names ----------------------------------------------------------

struct GoodName
{
    const char* name;
    NetworkAddress::Protocol protocol;
    const char* host;
    const char* port;
    int timeoutMs;
};

const GoodName kGoodNames[] = {
    {"rfc2217://127.0.0.1:2217", NetworkAddress::Rfc2217, "127.0.0.1", "2217",
     NetworkAddress::kDefaultConnectTimeoutMs},
    {"socket://localhost:4000", NetworkAddress::RawSocket, "localhost", "4000",
     NetworkAddress::kDefaultConnectTimeoutMs},
    {"rfc2217://[::1]:7000", NetworkAddress::Rfc2217, "::1", "7000",
     NetworkAddress::kDefaultConnectTimeoutMs},
    {"socket://bench-7.lab:65535?timeout=250", NetworkAddress::RawSocket, "bench-7.lab", "65535", 250},
};

TEST(NetworkAddress, ParsesHostPortAndOptions)
{
    for (const GoodName& good : kGoodNames)
    {
        SCOPED_TRACE(good.name);
        EXPECT_TRUE(NetworkAddress::isNetworkName(good.name));
        NetworkAddress address;
        std::string error;
        ASSERT_TRUE(address.parse(good.name, error)) << error;
        EXPECT_EQ(address.protocol(), good.protocol);
        EXPECT_EQ(address.host(), good.host);
        EXPECT_EQ(address.port(), good.port);
        EXPECT_EQ(address.connectTimeoutMs(), good.timeoutMs);
    }
}

TEST(NetworkAddress, RefusesMalformedNames)
{
    for (const char* bad : {"rfc2217://", "rfc2217://host", "socket://:80", "socket://host:0",
                            "socket://host:65536", "socket://host:12ab", "rfc2217://::1:80",
                            "rfc2217://[::1]80", "socket://h:1?timeout=0", "socket://h:1?speed=3",
                            "socket://h:1?timeout="})
    {
        SCOPED_TRACE(bad);
        NetworkAddress address;
        std::string error;
        EXPECT_FALSE(address.parse(bad, error));
        EXPECT_FALSE(error.empty());
    }
    for (const char* device : {"/dev/ttyUSB0", "rfc2217:/x:1", "tcp://h:1", ""})
        EXPECT_FALSE(NetworkAddress::isNetworkName(device)) << device;
}

// ---- connect failures ------------------------------------------------------

/// Opens @p name; the open's result, error code, errno and standard error.
struct OpenAttempt
{
    bool opened;
    int error;
    int systemError;
    std::string message;
};

OpenAttempt attemptOpen(const std::string& name)
{
    UartixUnixBase port(name);
    StderrCapture capture;
    errno = 0;
    const bool opened = port.openPort();
    const int systemError = errno;
    OpenAttempt attempt{opened, port.getLastError(), systemError, capture.text()};
    port.closePort();
    return attempt;
}

TEST(NetworkConnectFailure, RefusedGivesOpenErrorAndOneLine)
{
    const int free = testsupport::freeLoopbackPort();
    ASSERT_GT(free, 0);
    for (const char* scheme : {"rfc2217", "socket"})
    {
        const std::string name = std::string(scheme) + "://127.0.0.1:" + std::to_string(free);
        SCOPED_TRACE(name);
        const OpenAttempt attempt = attemptOpen(name);
        EXPECT_FALSE(attempt.opened);
        EXPECT_EQ(attempt.error, OpenError);
        EXPECT_EQ(attempt.systemError, ECONNREFUSED);
        EXPECT_EQ(attempt.message,
                  "open port error: Unable to open " + name + ": " + std::strerror(ECONNREFUSED) + "\n");
    }
}

TEST(NetworkConnectFailure, MalformedNameGivesOpenError)
{
    const OpenAttempt attempt = attemptOpen("socket://127.0.0.1:notaport");
    EXPECT_FALSE(attempt.opened);
    EXPECT_EQ(attempt.error, OpenError);
    EXPECT_EQ(attempt.message.rfind("open port error: Unable to open socket://127.0.0.1:notaport: ", 0), 0u)
        << attempt.message;
}

int unknownHostChild()
{
    // A network namespace of its own has no route out: the lookup fails
    // here and no query leaves the machine.
    if (::unshare(CLONE_NEWNET) != 0)
        return 77;
    const OpenAttempt attempt = attemptOpen("rfc2217://uartix-no-such-host.invalid:2217");
    if (attempt.opened || attempt.error != OpenError)
        return 1;
    const std::string prefix =
        "open port error: Unable to open rfc2217://uartix-no-such-host.invalid:2217: cannot resolve ";
    if (attempt.message.rfind(prefix, 0) != 0 || attempt.message.back() != '\n' ||
        attempt.message.find('\n') != attempt.message.size() - 1)
        return 2;
    return 0;
}

TEST(NetworkConnectFailure, UnknownHostGivesOpenErrorAndOneLine)
{
    const int code = testsupport::exitCodeOfChild(&unknownHostChild);
    if (code == 77)
        GTEST_SKIP() << "no network namespace of our own (not root?)";
    EXPECT_EQ(code, 0);
}

// ---- servers that do not answer --------------------------------------------

/// A loopback listener that never accepts. With @p fillBacklog its queue is
/// full, so that a further connect waits for an answer that never comes.
class SilentListener
{
public:
    explicit SilentListener(bool fillBacklog)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int port = testsupport::bindLoopback(m_fd);
        if (port < 0 || ::listen(m_fd, fillBacklog ? 0 : 8) != 0)
            return;
        m_port = port;
        if (fillBacklog)
        {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(port));
            m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                m_port = -1;
        }
    }
    ~SilentListener()
    {
        if (m_filler >= 0)
            ::close(m_filler);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    bool ok() const { return m_port > 0; }
    std::string url(const char* scheme, const std::string& options = std::string()) const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port) +
               (options.empty() ? "" : "?" + options);
    }

private:
    int m_fd = -1;
    int m_filler = -1;
    int m_port = -1;
};

/// Opens @p port on a thread of its own, so that a hang fails the test
/// instead of stalling it.
class BackgroundOpen
{
public:
    explicit BackgroundOpen(UartixUnixBase& port)
        : m_thread([this, &port] {
              m_result = port.openPort();
              m_done = true;
          })
    {
    }
    ~BackgroundOpen() { m_thread.join(); }
    BackgroundOpen(const BackgroundOpen&) = delete;
    BackgroundOpen& operator=(const BackgroundOpen&) = delete;

    bool finished(double seconds) { return waitFor([&] { return m_done.load(); }, seconds); }
    bool result() const { return m_result.load(); }

private:
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_result{false};
    std::thread m_thread;
};

TEST(NetworkSilentServer, UnansweredNegotiationStillOpens)
{
    SilentListener listener(false);
    ASSERT_TRUE(listener.ok());
    UartixUnixBase port(listener.url("rfc2217"));
    {
        BackgroundOpen open(port);
        const bool finished = open.finished(30.0);
        if (!finished)
            port.closePort(); // lets the open end, so the test can report
        ASSERT_TRUE(finished) << "open() waited for an answer that never comes";
        EXPECT_TRUE(open.result());
    }
    EXPECT_TRUE(port.isOpened());
    EXPECT_EQ(port.writeData("abc", 3), 3);
    port.closePort();
}

TEST(NetworkSilentServer, CloseEndsAConnectThatNobodyAnswers)
{
    SilentListener listener(true);
    ASSERT_TRUE(listener.ok());
    for (const char* scheme : {"rfc2217", "socket"})
    {
        SCOPED_TRACE(scheme);
        // Only the close can end this connect in time.
        const std::string name = listener.url(scheme, "timeout=600000");
        UartixUnixBase port(name);
        StderrCapture capture;
        {
            BackgroundOpen open(port);
            EXPECT_FALSE(open.finished(0.2)); // still connecting
            // Again until it ends: a close that came before the connect began has nothing to end.
            ASSERT_TRUE(waitFor([&] {
                port.closePort();
                return open.finished(0.05);
            }, 30.0));
            EXPECT_FALSE(open.result());
        }
        EXPECT_EQ(capture.text(), "open port error: Unable to open " + name + ": closed while connecting\n");
        EXPECT_EQ(port.getLastError(), OpenError);
        EXPECT_FALSE(port.isOpened());
    }
}

TEST(NetworkSilentServer, ConnectTimeoutGivesOpenError)
{
    SilentListener listener(true);
    ASSERT_TRUE(listener.ok());
    const std::string name = listener.url("socket", "timeout=100");
    const OpenAttempt attempt = attemptOpen(name);
    EXPECT_FALSE(attempt.opened);
    EXPECT_EQ(attempt.error, OpenError);
    EXPECT_EQ(attempt.systemError, ETIMEDOUT);
    EXPECT_EQ(attempt.message, "open port error: Unable to open " + name + ": " + std::strerror(ETIMEDOUT) + "\n");
}

// ---- a scripted COM-port server ---------------------------------------------

/// Accepts one client, agrees to COM-PORT-OPTION and records everything the
/// client sends; the test sends what the server says. For the parts of the
/// protocol that a pseudo-terminal behind ser2net cannot show (modem
/// lines, flow-control suspension).
class ScriptedComPortServer
{
public:
    ScriptedComPortServer()
    {
        m_thread = std::thread([this] { serve(); });
    }
    ~ScriptedComPortServer()
    {
        m_stop = true;
        m_thread.join();
        if (m_client >= 0)
            ::close(m_client);
    }
    ScriptedComPortServer(const ScriptedComPortServer&) = delete;
    ScriptedComPortServer& operator=(const ScriptedComPortServer&) = delete;

    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(m_listener.port()); }

    bool saw(const std::string& bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received.find(bytes) != std::string::npos;
    }

    void say(const std::string& bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_toSend += bytes;
    }

private:
    class Listener
    {
    public:
        Listener() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
        {
            const int port = testsupport::bindLoopback(m_fd);
            if (port > 0 && ::listen(m_fd, 1) == 0)
                m_port = port;
        }
        ~Listener() { ::close(m_fd); }
        Listener(const Listener&) = delete;
        Listener& operator=(const Listener&) = delete;
        int fd() const { return m_fd; }
        int port() const { return m_port; }

    private:
        int m_fd;
        int m_port = -1;
    };

    void serve()
    {
        const std::string willComPort = {'\xff', '\xfb', 44};
        bool agreed = false;
        while (!m_stop.load())
        {
            pollfd p = {m_client >= 0 ? m_client : m_listener.fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) > 0)
            {
                if (m_client < 0)
                {
                    m_client = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                }
                else
                {
                    char buffer[4096];
                    const ssize_t n = ::read(m_client, buffer, sizeof buffer);
                    if (n > 0)
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_received.append(buffer, static_cast<size_t>(n));
                        if (!agreed && m_received.find(willComPort) != std::string::npos)
                        {
                            agreed = true;
                            m_toSend += std::string{'\xff', '\xfd', 44};
                        }
                    }
                }
            }
            std::string out;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                out.swap(m_toSend);
            }
            if (!out.empty() && m_client >= 0 && ::send(m_client, out.data(), out.size(), MSG_NOSIGNAL) < 0)
                break;
        }
    }

    Listener m_listener;
    int m_client = -1;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::string m_received;
    std::string m_toSend;
    std::thread m_thread;
};

std::string comPort(std::initializer_list<int> body)
{
    std::string out = {'\xff', '\xfa', 44};
    for (int b : body)
        out += static_cast<char>(b);
    return out + std::string{'\xff', '\xf0'};
}

TEST(NetworkComPortControl, SettingsModemLinesAndFlowSuspension)
{
    ScriptedComPortServer server;
    UartixUnixBase port(server.url());
    port.setBaudRate(115200);
    port.setParity(ParityEven);
    port.setDataBits(DataBits7);
    port.setStopBits(StopTwo);
    port.setFlowControl(FlowHardware);
    ASSERT_TRUE(port.openPort());
    // The line, as asked; this server answers none of it and the open went on.
    for (const std::string& command :
         {comPort({1, 0, 1, 0xC2, 0}), comPort({2, 7}), comPort({3, 3}), comPort({4, 2}), comPort({5, 3})})
        EXPECT_TRUE(server.saw(command));

    const struct
    {
        void (UartixUnixBase::*call)(bool);
        bool on;
        int value;
    } lines[] = {{&UartixUnixBase::setDtr, true, 8}, {&UartixUnixBase::setDtr, false, 9},
                 {&UartixUnixBase::setRts, true, 11}, {&UartixUnixBase::setRts, false, 12}};
    for (const auto& line : lines)
    {
        (port.*line.call)(line.on);
        EXPECT_TRUE(waitFor([&] { return server.saw(comPort({5, line.value})); })) << line.value;
    }
    // Break through SET-CONTROL: on (5), then off (6) once the time is up.
    EXPECT_TRUE(port.sendBreak(20));
    EXPECT_TRUE(waitFor([&] { return server.saw(comPort({5, 5})) && server.saw(comPort({5, 6})); }));
    // Modem lines as the server notifies them; none notified yet: unsupported.
    port.clearError();
    EXPECT_EQ(port.getModemLines(), -1);
    EXPECT_EQ(port.getLastError(), UnsupportedOperationError);
    server.say(comPort({107, 0x30}));
    EXPECT_TRUE(waitFor([&] { return port.getModemLines() == (ModemLineCts | ModemLineDsr); }));

    // Suspended: data waits (a marker byte behind the suspension shows it
    // was read); resumed: it goes out.
    server.say(comPort({108}) + "S");
    char got = 0;
    ASSERT_TRUE(waitFor([&] { return port.readData(&got, 1) == 1; }));
    EXPECT_EQ(got, 'S');
    std::atomic<int> written{-2};
    std::thread writer([&] { written = port.writeData("held\xff", 5); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(server.saw("held"));
    server.say(comPort({109}));
    EXPECT_TRUE(waitFor([&] { return server.saw(std::string("held\xff\xff", 6)); }));
    writer.join();
    EXPECT_EQ(written.load(), 5);
    port.closePort();
}

// ---- through ser2net -------------------------------------------------------

class ThroughSer2Net : public ::testing::TestWithParam<Ser2Net::Mode>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        server.reset(new Ser2Net(pty.slavePath(), GetParam()));
        ASSERT_TRUE(server->ok()) << "ser2net did not start (installed through scripts/deps.sh?)";
        port.reset(new UartixUnixBase(server->url()));
    }

    void TearDown() override
    {
        port.reset();
        server.reset();
    }

    bool rfc2217() const { return GetParam() == Ser2Net::Telnet; }

    /// A byte through the port and out on the line: ser2net opens and sets
    /// up the device when a client connects, and flushes it as it does, so
    /// bytes sent before it has are not the port's to receive.
    ::testing::AssertionResult lineIsServed(const std::function<int(const void*, int)>& write)
    {
        if (write("\x01", 1) != 1)
            return ::testing::AssertionFailure() << "the port did not write";
        const std::string got = pty.receive(1);
        if (got != "\x01")
            return ::testing::AssertionFailure() << "the line got '" << got << "'";
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult lineIsServed()
    {
        return lineIsServed([&](const void* data, int size) { return port->writeData(data, size); });
    }

    /// What the port reads in synchronous mode until @p count bytes came.
    std::string readFromPort(size_t count)
    {
        std::string got;
        std::vector<char> block(65536);
        while (got.size() < count)
        {
            const int n = port->readDataWithTimeout(block.data(), static_cast<int>(block.size()), 10000);
            if (n <= 0)
                break;
            got.append(block.data(), static_cast<size_t>(n));
        }
        return got;
    }

    PtyPair pty;
    std::unique_ptr<Ser2Net> server;
    std::unique_ptr<UartixUnixBase> port;
};

/// @p size bytes cycling through all 256 values, shifted a little each round
/// so that a lost or doubled block shows as a wrong byte, not just a count.
std::string everyByteValue(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i + i / 256) & 0xFF);
    return bytes;
}

/// Index of the first byte where @p got differs from @p want, or npos.
size_t firstDifference(const std::string& got, const std::string& want)
{
    const size_t common = std::min(got.size(), want.size());
    for (size_t i = 0; i < common; ++i)
        if (got[i] != want[i])
            return i;
    return got.size() == want.size() ? std::string::npos : common;
}

TEST_P(ThroughSer2Net, EveryByteValuePassesBothWays)
{
    port->setOperateMode(SynchronousOperate);
    ASSERT_TRUE(port->openPort());
    ASSERT_TRUE(lineIsServed());
    const std::string pattern = everyByteValue(3u << 20);

    // To the line.
    std::atomic<int> written{-2};
    std::thread writer([&] { written = port->writeData(pattern.data(), static_cast<int>(pattern.size())); });
    const std::string onLine = pty.receive(pattern.size(), 60.0);
    writer.join();
    EXPECT_EQ(written.load(), static_cast<int>(pattern.size()));
    EXPECT_EQ(firstDifference(onLine, pattern), std::string::npos) << "got " << onLine.size();

    // From the line.
    std::thread feeder([&] {
        size_t sent = 0;
        while (sent < pattern.size())
        {
            const ssize_t n = ::write(pty.master(), pattern.data() + sent,
                                      std::min<size_t>(4096, pattern.size() - sent));
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
        }
    });
    const std::string fromLine = readFromPort(pattern.size());
    feeder.join();
    EXPECT_EQ(firstDifference(fromLine, pattern), std::string::npos) << "got " << fromLine.size();
}

// A send that fails with EINTR, before the first byte of a call or in its
// middle, is tried again: the whole block arrives once, in order (0xFF
// included, which an rfc2217:// port sends doubled).
TEST_P(ThroughSer2Net, SendsFailingWithEintrAreTriedAgain)
{
    ASSERT_TRUE(port->openPort());
    ASSERT_TRUE(lineIsServed());
    const std::string sent = everyByteValue(3000);
    g_interrupter.reset();
    g_interruptedPeerPort = server->port();
    const int written = port->writeData(sent.data(), static_cast<int>(sent.size()));
    g_interruptedPeerPort = 0;
    EXPECT_GE(g_interrupter.interruptions(), 2) << "the sends were not interrupted";
    EXPECT_EQ(written, static_cast<int>(sent.size()));
    // Only what was reported written is waited for: a failure costs no wait.
    const std::string onLine = pty.receive(written > 0 ? static_cast<size_t>(written) : 0, 10.0);
    EXPECT_EQ(firstDifference(onLine, sent), std::string::npos) << "got " << onLine.size();
    EXPECT_EQ(port->getLastError(), NoError);
}

TEST_P(ThroughSer2Net, ReadReadyAtOnceAndAfterAQuietInterval)
{
    // The facade owns its backend; it gets the same port name.
    for (unsigned int interval : {0u, 50u})
    {
        SCOPED_TRACE(interval);
        Uartix facade(server->url());
        std::atomic<int> emissions{0};
        std::mutex mutex;
        std::string received;
        sigslot::connection c = facade.readReady.connect([&] {
            std::lock_guard<std::mutex> lock(mutex);
            char buffer[256];
            int n;
            while ((n = facade.readData(buffer, sizeof buffer)) > 0)
                received.append(buffer, static_cast<size_t>(n));
            ++emissions;
        });
        facade.setReadIntervalTimeout(interval);
        ASSERT_TRUE(facade.open());
        ASSERT_TRUE(lineIsServed([&](const void* data, int size) { return facade.writeData(data, size); }));
        ASSERT_TRUE(pty.send("ping\xff"));
        EXPECT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return received == "ping\xff";
        }));
        EXPECT_GE(emissions.load(), 1);
        facade.close();
    }
}

struct LineCase
{
    int baudRate;
    StopBits stopbits;
};

TEST_P(ThroughSer2Net, LineSettingsReachTheLineOnlyThroughRfc2217)
{
    // A standard rate and one without a speed constant.
    for (const LineCase& line : {LineCase{57600, StopTwo}, LineCase{250000, StopOne}, LineCase{19200, StopTwo}})
    {
        SCOPED_TRACE(line.baudRate);
        port->setBaudRate(line.baudRate);
        port->setStopBits(line.stopbits);
        ASSERT_TRUE(port->openPort());
        ASSERT_TRUE(lineIsServed());
        uartix_detail::termios2 ext{};
        auto readBack = [&] {
            return ::ioctl(pty.slave(), uartix_detail::kTcgets2, &ext) == 0;
        };
        if (rfc2217())
        {
            ASSERT_TRUE(readBack());
            EXPECT_EQ(ext.c_ospeed, static_cast<uint32_t>(line.baudRate));
            EXPECT_EQ((ext.c_cflag & CSTOPB) != 0, line.stopbits == StopTwo);
        }
        else
        {
            // The server's own configuration holds: 9600 8N1.
            ASSERT_TRUE(readBack());
            EXPECT_EQ(ext.c_ospeed, 9600u);
            EXPECT_EQ(ext.c_cflag & CSTOPB, 0u);
        }
        port->closePort();
    }
}

TEST_P(ThroughSer2Net, StoppedServerIsALostConnectionThatCostsNothing)
{
    std::atomic<int> lost{0};
    sigslot::connection c = port->deviceLost.connect([&] { ++lost; });
    ASSERT_TRUE(port->openPort());
    ASSERT_TRUE(lineIsServed());
    std::atomic<bool> streaming{true};
    std::thread feeder([&] {
        while (streaming.load())
            pty.offer(std::string(512, 'x'));
    });
    ASSERT_TRUE(waitFor([&] { return port->isReadyToAnnounce(false); }));
    server->stop();
    EXPECT_TRUE(waitFor([&] { return lost.load() == 1; }));
    streaming = false;
    feeder.join();
    EXPECT_EQ(port->getLastError(), ResourceError);
    EXPECT_TRUE(port->isOpened());

    const double cpuBefore = testsupport::cpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(testsupport::cpuSeconds() - cpuBefore, 0.15); // an idle thread, not a loop
    EXPECT_EQ(lost.load(), 1);
    EXPECT_EQ(port->writeData("x", 1), -1);
    port->closePort();
    EXPECT_FALSE(port->isThreadRunning());
}

/// A thread of a test that must end. join() waits for it with a deadline;
/// one still running then is left behind (detached) with a failure, and so
/// is one still joinable when this goes, so that a hang or a failed
/// assertion fails the test instead of ending the program. What such a
/// thread uses must outlive the test: hold it by shared_ptr. @p stop, when
/// given, asks the thread to end; join() calls it first.
class EndingThread
{
public:
    EndingThread(std::string name, std::function<void()> body, std::function<void()> stop = {})
        : m_name(std::move(name)), m_stop(std::move(stop)), m_done(std::make_shared<std::atomic<bool>>(false))
    {
        const std::shared_ptr<std::atomic<bool>> done = m_done;
        m_thread = std::thread([body, done] {
            body();
            *done = true;
        });
    }

    ~EndingThread()
    {
        if (m_thread.joinable())
            join();
    }

    EndingThread(const EndingThread&) = delete;
    EndingThread& operator=(const EndingThread&) = delete;

    /// True when the thread ended within @p seconds and was joined.
    bool join(double seconds = 20.0)
    {
        if (m_stop)
            m_stop();
        const std::shared_ptr<std::atomic<bool>> done = m_done;
        if (!waitFor([done] { return done->load(); }, seconds))
        {
            ADD_FAILURE() << m_name << " still runs after " << seconds << " s; left behind";
            m_thread.detach();
            return false;
        }
        m_thread.join();
        return true;
    }

private:
    std::string m_name;
    std::function<void()> m_stop;
    std::shared_ptr<std::atomic<bool>> m_done;
    std::thread m_thread;
};

TEST_P(ThroughSer2Net, CloseWhileStreamingBothWaysReturns)
{
    ASSERT_TRUE(port->openPort());
    ASSERT_TRUE(lineIsServed());
    // Shared with the threads, so that one left behind by a failure still
    // finds it.
    struct Streams
    {
        std::atomic<bool> streaming{true};
        std::atomic<bool> writing{false};
        std::atomic<int> written{-2};
        // The line is not read, and the block is larger than everything
        // between the port and the line can hold: the writer ends up
        // waiting for room.
        const std::string block = std::string(64u << 20, '\xff');
    };
    const std::shared_ptr<Streams> s = std::make_shared<Streams>();
    UartixUnixBase* const p = port.get();
    // Not left behind: offer() waits 10 ms at most.
    EndingThread feeder(
        "the feeder",
        [s, this] {
            while (s->streaming.load())
                pty.offer(std::string(512, '\xff'));
        },
        [s] { s->streaming = false; });
    EndingThread writer("writeData()", [s, p] {
        s->writing = true;
        s->written = p->writeData(s->block.data(), static_cast<int>(s->block.size()));
    });
    // No early return from here on: the close below is what ends the writer.
    EXPECT_TRUE(waitFor([&] { return p->isReadyToAnnounce(false) && s->writing.load(); }))
        << "the port was not streaming both ways";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EndingThread closer("closePort()", [p] { p->closePort(); });
    const bool closed = closer.join();
    const bool writeEnded = writer.join();
    feeder.join();
    if (!closed || !writeEnded)
    {
        // A call is still inside the port, and destroying the port would
        // wait for it: the port is left to the threads, not freed.
        port.release();
        return;
    }
    EXPECT_FALSE(port->isOpened());
    // Cut short by the close, with what went out so far.
    EXPECT_GE(s->written.load(), 0);
    EXPECT_LT(s->written.load(), static_cast<int>(s->block.size()));
}

INSTANTIATE_TEST_SUITE_P(Ser2Net, ThroughSer2Net, ::testing::Values(Ser2Net::Telnet, Ser2Net::Raw),
                         [](const ::testing::TestParamInfo<Ser2Net::Mode>& info) {
                             return ::testing::PrintToString(info.param);
                         });

} // namespace
