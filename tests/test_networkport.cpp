// Network ports against a real ser2net that serves a pseudo-terminal of the
// test: rfc2217:// and socket:// names, both through the same cases where
// they share behaviour. Plus the name parser, connect failures, name
// lookups that never answer, and scripted servers that are silent, slow or
// hostile.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/NameLookup.h"
#include "network/NetworkAddress.h"
#include "network/NetworkPortOpener.h"
#include "network/NetworkTransport.h"
#include "ScriptedServer.h"
#include "Ser2Net.h"
#include "network/TelnetCodec.h"
#include "wire/Termios2.h"
#include "TestSupport.h"
#include "Uartix/SerialPort.h"
#include "Uartix/SerialPortUnixBase.h"

using namespace tovenar;
using testsupport::PtyPair;
using testsupport::ScriptedServer;
using testsupport::Ser2Net;
using testsupport::StderrCapture;
using testsupport::waitFor;
using uartix_detail::NameLookup;
using uartix_detail::NetworkAddress;
using uartix_detail::NetworkPortOpener;
using uartix_detail::NetworkTransport;
using uartix_detail::TelnetCodec;

// ---- a name service of the test's own ----------------------------------------
//
// The lookup is this executable's: names under .invalid never resolve (and
// no query leaves the machine), and kUnansweredHost is a name server that
// never answers, until a LookupGate lets it go. Numeric addresses and the
// rest go to the C library.

namespace
{

const char kUnansweredHost[] = "uartix-unanswered.test";

std::mutex lookupMutex;
std::condition_variable lookupChanged;
bool lookupsReleased = true;
int lookupsWaiting = 0;

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

/// Holds every lookup of kUnansweredHost while it lives; at its end lets
/// them go and waits until they have returned their answer (127.0.0.1),
/// which nobody may be waiting for any more.
class LookupGate
{
public:
    LookupGate()
    {
        std::lock_guard<std::mutex> lock(lookupMutex);
        lookupsReleased = false;
    }
    ~LookupGate() { release(); }
    LookupGate(const LookupGate&) = delete;
    LookupGate& operator=(const LookupGate&) = delete;

    /// Lets the held lookups go, and waits until they have returned.
    static void release()
    {
        std::unique_lock<std::mutex> lock(lookupMutex);
        lookupsReleased = true;
        lookupChanged.notify_all();
        lookupChanged.wait(lock, [] { return lookupsWaiting == 0; });
    }

    /// Lookups held now.
    static int waiting()
    {
        std::lock_guard<std::mutex> lock(lookupMutex);
        return lookupsWaiting;
    }
};

} // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** found)
{
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const Real real = testsupport::nextSymbol<Real>("getaddrinfo");
    const bool numericOnly = hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0;
    if (node == nullptr || numericOnly)
        return real(node, service, hints, found);
    if (endsWith(node, ".invalid"))
        return EAI_NONAME;
    if (std::string(node) == kUnansweredHost)
    {
        std::unique_lock<std::mutex> lock(lookupMutex);
        ++lookupsWaiting;
        lookupChanged.notify_all();
        lookupChanged.wait(lock, [] { return lookupsReleased; });
        const int result = real("127.0.0.1", service, hints, found);
        --lookupsWaiting;
        lookupChanged.notify_all();
        return result;
    }
    return real(node, service, hints, found);
}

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

const char* const kMalformedNames[] = {"rfc2217://", "rfc2217://host", "socket://:80", "socket://host:0",
                                       "socket://host:65536", "socket://host:12ab", "rfc2217://::1:80",
                                       "rfc2217://[::1]80", "socket://h:1?timeout=0", "socket://h:1?speed=3",
                                       "socket://h:1?timeout="};

TEST(NetworkAddress, RefusesMalformedNames)
{
    for (const char* bad : kMalformedNames)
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

TEST(NetworkConnectFailure, UnknownHostGivesOpenErrorAndOneLine)
{
    const OpenAttempt attempt = attemptOpen("rfc2217://uartix-no-such-host.invalid:2217");
    EXPECT_FALSE(attempt.opened);
    EXPECT_EQ(attempt.error, OpenError);
    EXPECT_EQ(attempt.message, std::string("open port error: Unable to open rfc2217://uartix-no-such-host.invalid:2217: "
                                           "cannot resolve uartix-no-such-host.invalid: ") +
                                   ::gai_strerror(EAI_NONAME) + "\n");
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

// ---- name lookups that never answer -----------------------------------------

TEST(NetworkNameLookup, OpenEndsWithinItsTimeout)
{
    const std::string name = std::string("socket://") + kUnansweredHost + ":2217?timeout=500";
    UartixUnixBase port(name);
    StderrCapture capture;
    {
        LookupGate gate;
        BackgroundOpen open(port);
        const bool finished = open.finished(20.0);
        if (!finished)
            LookupGate::release(); // lets the open end, so the test can report
        ASSERT_TRUE(finished) << "open() waits for a lookup beyond its timeout";
        EXPECT_FALSE(open.result());
    }
    EXPECT_EQ(capture.text(), "open port error: Unable to open " + name + ": cannot resolve " + kUnansweredHost +
                                  ": " + std::strerror(ETIMEDOUT) + "\n");
    EXPECT_EQ(port.getLastError(), OpenError);
    EXPECT_FALSE(port.isOpened());
}

TEST(NetworkNameLookup, CloseEndsAPendingLookupThatThenHoldsNothingOfThePort)
{
    const std::string name = std::string("rfc2217://") + kUnansweredHost + ":2217?timeout=600000";
    StderrCapture capture;
    {
        LookupGate gate;
        auto port = std::make_unique<UartixUnixBase>(name);
        {
            BackgroundOpen open(*port);
            ASSERT_TRUE(waitFor([] { return LookupGate::waiting() == 1; }));
            std::atomic<bool> closed{false};
            std::thread closer([&] {
                port->closePort();
                closed = true;
            });
            const bool ended = waitFor([&] { return closed.load() && open.finished(0.0); }, 20.0);
            if (!ended)
                LookupGate::release(); // lets a close that waits for the lookup end, so the test can report
            closer.join();
            ASSERT_TRUE(ended) << "close() did not end the lookup";
            EXPECT_FALSE(open.result());
        }
        EXPECT_EQ(port->getLastError(), OpenError);
        EXPECT_FALSE(port->isOpened());
        // The port goes before the lookup's answer comes, which nobody takes.
        port.reset();
    }
    EXPECT_EQ(LookupGate::waiting(), 0);
    EXPECT_EQ(capture.text(), "open port error: Unable to open " + name + ": closed while connecting\n");
}

// ---- every failed open, as the application sees it ---------------------------

struct FailedOpen
{
    std::string name;
    std::string reason;
    int systemError;
};

/// Network opens that fail, each for its own reason: the servers refuse,
/// wait or are not there, and the names are malformed. @p silent lends its
/// port to the connect that times out.
std::vector<FailedOpen> failedOpens(int freePort, const SilentListener& silent)
{
    const std::string refused = "127.0.0.1:" + std::to_string(freePort);
    const std::string longHost(100000, 'h');
    std::vector<FailedOpen> cases = {
        {"rfc2217://" + refused, std::strerror(ECONNREFUSED), ECONNREFUSED},
        {"socket://" + refused, std::strerror(ECONNREFUSED), ECONNREFUSED},
        {silent.url("socket", "timeout=100"), std::strerror(ETIMEDOUT), ETIMEDOUT},
        {std::string("socket://") + kUnansweredHost + ":1?timeout=100",
         std::string("cannot resolve ") + kUnansweredHost + ": " + std::strerror(ETIMEDOUT), ETIMEDOUT},
        {"rfc2217://uartix-no-such-host.invalid:2217",
         std::string("cannot resolve uartix-no-such-host.invalid: ") + ::gai_strerror(EAI_NONAME), EHOSTUNREACH},
        {"socket://" + longHost + ".invalid:2217",
         "cannot resolve " + longHost + ".invalid: " + ::gai_strerror(EAI_NONAME), EHOSTUNREACH},
    };
    for (const char* bad : kMalformedNames)
    {
        NetworkAddress address;
        std::string reason;
        address.parse(bad, reason);
        cases.push_back({bad, reason, EINVAL});
    }
    return cases;
}

/// Sets the diagnostic handler for its life, then brings the printing back.
class DiagnosticHandlerSet
{
public:
    explicit DiagnosticHandlerSet(std::function<void(const std::string&)> handler)
    {
        Uartix::setDiagnosticHandler(std::move(handler));
    }
    ~DiagnosticHandlerSet() { Uartix::setDiagnosticHandler(std::function<void(const std::string&)>()); }
    DiagnosticHandlerSet(const DiagnosticHandlerSet&) = delete;
    DiagnosticHandlerSet& operator=(const DiagnosticHandlerSet&) = delete;
};

class NetworkOpenFailure : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const int freePort = testsupport::freeLoopbackPort();
        ASSERT_GT(freePort, 0);
        ASSERT_TRUE(silent.ok());
        cases = failedOpens(freePort, silent);
    }

    SilentListener silent{true};
    LookupGate gate;
    std::vector<FailedOpen> cases;
};

TEST_F(NetworkOpenFailure, GoesThroughTheDiagnosticHandler)
{
    std::mutex mutex;
    std::vector<std::string> texts;
    {
        DiagnosticHandlerSet handler([&](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            texts.push_back(text);
        });
        for (const FailedOpen& failed : cases)
        {
            SCOPED_TRACE(failed.name.substr(0, 80));
            texts.clear();
            StderrCapture capture;
            Uartix port(failed.name);
            EXPECT_FALSE(port.open());
            EXPECT_EQ(capture.text().substr(0, 200), "");
            const std::string wanted = "open port error: Unable to open " + failed.name + ": " + failed.reason + "\n";
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(texts.size(), 1u);
            EXPECT_TRUE(texts.size() == 1 && texts[0] == wanted)
                << "got " << (texts.empty() ? std::string("nothing") : texts[0].substr(0, 200));
        }
    }
    // A handler that does nothing silences them.
    DiagnosticHandlerSet silence([](const std::string&) {});
    for (const FailedOpen& failed : cases)
    {
        SCOPED_TRACE(failed.name.substr(0, 80));
        StderrCapture capture;
        Uartix port(failed.name);
        EXPECT_FALSE(port.open());
        EXPECT_EQ(capture.text().substr(0, 200), "");
    }
}

TEST_F(NetworkOpenFailure, KeepsTheSystemError)
{
    DiagnosticHandlerSet silence([](const std::string&) {});
    for (const FailedOpen& failed : cases)
    {
        SCOPED_TRACE(failed.name.substr(0, 80));
        Uartix port(failed.name);
        EXPECT_FALSE(port.open());
        EXPECT_EQ(port.getLastError(), OpenError);
        EXPECT_EQ(port.getLastSystemError(), failed.systemError) << std::strerror(port.getLastSystemError());
    }
    // And an open that a close called off: at another port, which is a
    // lookup of its own rather than the one that timed out above.
    UartixUnixBase port(std::string("socket://") + kUnansweredHost + ":2?timeout=600000");
    {
        const int held = LookupGate::waiting(); // the lookup that timed out above may still be
        BackgroundOpen open(port);
        ASSERT_TRUE(waitFor([&] { return LookupGate::waiting() == held + 1; }));
        port.closePort();
        const bool finished = open.finished(20.0);
        if (!finished)
            LookupGate::release();
        ASSERT_TRUE(finished);
    }
    EXPECT_EQ(port.getLastError(), OpenError);
    EXPECT_EQ(port.getLastSystemError(), ECANCELED);
}

// ---- a real name server that never answers ---------------------------------
//
// In a forked child with a network and a mount namespace of its own, whose
// only name server is the test's on 127.0.0.1:53: it takes every query and
// answers none, so that the C library waits out the time-out of the
// resolv.conf below, as behind a dead name server.

const char kSilentResolvConf[] = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
constexpr int kNoNamespaces = 77; // the child's exit code when it could not isolate itself

/// Puts this process into namespaces of its own, with the loopback up and
/// the name service files above in place; "" or why not.
std::string isolateNameService()
{
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    // Private first, so that the mounts below stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
    const std::pair<const char*, std::string> files[] = {{"/etc/resolv.conf", kSilentResolvConf},
                                                         {"/etc/nsswitch.conf", "hosts: files dns\n"}};
    for (const auto& file : files)
    {
        char temp[] = "/tmp/uartix-names-XXXXXX";
        const int fd = ::mkstemp(temp);
        if (fd < 0)
            return std::string("mkstemp: ") + std::strerror(errno);
        const bool written = ::write(fd, file.second.data(), file.second.size()) ==
                             static_cast<ssize_t>(file.second.size());
        ::close(fd);
        const bool mounted = written && ::mount(temp, file.first, nullptr, MS_BIND, nullptr) == 0;
        const int error = errno;
        ::unlink(temp);
        if (!mounted)
            return std::string("bind over ") + file.first + ": " + std::strerror(error);
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    return up ? std::string() : std::string("loopback up: ") + std::strerror(error);
}

/// Takes every query on 127.0.0.1:53, by UDP and TCP, and answers none;
/// counts the address (A) queries for each name.
class SilentNameServer
{
public:
    SilentNameServer()
    {
        m_udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        m_tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_stop = ::eventfd(0, EFD_CLOEXEC);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(53);
        const auto* at = reinterpret_cast<const sockaddr*>(&address);
        // TCP connects are taken by the backlog and left unread.
        if (m_udp < 0 || m_tcp < 0 || m_stop < 0 || ::bind(m_udp, at, sizeof address) != 0 ||
            ::bind(m_tcp, at, sizeof address) != 0 || ::listen(m_tcp, 64) != 0)
            return;
        m_thread = std::thread([this] { serve(); });
    }
    ~SilentNameServer()
    {
        if (m_thread.joinable())
        {
            const std::uint64_t one = 1;
            EXPECT_EQ(::write(m_stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
            m_thread.join();
        }
        for (int fd : {m_udp, m_tcp, m_stop})
            if (fd >= 0)
                ::close(fd);
    }
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    bool ok() const { return m_thread.joinable(); }

    int queriesFor(const std::string& name) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_queries.find(name);
        return found == m_queries.end() ? 0 : found->second;
    }

    /// Distinct names asked for.
    std::size_t namesAsked() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queries.size();
    }

private:
    void serve()
    {
        for (;;)
        {
            pollfd fds[2] = {{m_udp, POLLIN, 0}, {m_stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents != 0)
                return;
            unsigned char packet[512];
            const ssize_t n = ::recv(m_udp, packet, sizeof packet, MSG_DONTWAIT);
            if (n > 0)
                count(packet, static_cast<std::size_t>(n));
        }
    }

    /// The question of a query: its name's labels after the 12-byte header,
    /// then the type.
    void count(const unsigned char* packet, std::size_t size)
    {
        std::string name;
        std::size_t at = 12;
        while (at < size && packet[at] != 0)
        {
            const std::size_t length = packet[at++];
            if (length > 63 || at + length > size)
                return;
            if (!name.empty())
                name += '.';
            name.append(reinterpret_cast<const char*>(packet + at), length);
            at += length;
        }
        if (at + 3 > size)
            return;
        const int type = packet[at + 1] << 8 | packet[at + 2];
        if (type != 1)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_queries[name];
    }

    int m_udp = -1;
    int m_tcp = -1;
    int m_stop = -1;
    mutable std::mutex m_mutex; // guards m_queries
    std::map<std::string, int> m_queries;
    std::thread m_thread;
};

/// Runs @p body in a forked child that isolateNameService() isolated, with
/// a SilentNameServer running. The child's failures print as they come and
/// fail this test; where no namespaces can be had, it is skipped.
void withSilentNameServer(const std::function<void(SilentNameServer&)>& body)
{
    int channel[2];
    ASSERT_EQ(::pipe2(channel, O_CLOEXEC), 0);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0)
    {
        ::close(channel[0]);
        const std::string whyNot = isolateNameService();
        if (!whyNot.empty())
        {
            const ssize_t written = ::write(channel[1], whyNot.data(), whyNot.size());
            (void)written;
            ::_exit(kNoNamespaces);
        }
        ::close(channel[1]);
        ::alarm(90); // a hang ends the child, and so the test, with a signal
        {
            SilentNameServer server;
            if (server.ok())
                body(server);
            else
                ADD_FAILURE() << "no name server on 127.0.0.1:53: " << std::strerror(errno);
        }
        std::fflush(stdout);
        // exit(), not _exit(): a sanitizer's report at exit sets the code.
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    ::close(channel[1]);
    std::string whyNot;
    char block[256];
    for (ssize_t n; (n = ::read(channel[0], block, sizeof block)) > 0;)
        whyNot.append(block, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == kNoNamespaces)
        GTEST_SKIP() << "no network and mount namespaces of the test's own here: " << whyNot;
    EXPECT_EQ(code, 0) << "the child's failures are printed above; codes over 128 are signals";
}

std::string lookupUrl(const char* scheme, const std::string& host, int port, int timeoutMs)
{
    return std::string(scheme) + "://" + host + ":" + std::to_string(port) + "?timeout=" + std::to_string(timeoutMs);
}

TEST(NetworkSilentNameServer, ManyOpensLeaveFewThreadsAndDescriptors)
{
    withSilentNameServer([](SilentNameServer&) {
        DiagnosticHandlerSet silence([](const std::string&) {});
        const int threadsBefore = testsupport::threadBaseline();
        const int descriptorsBefore = testsupport::openDescriptors();
        // 500 opens from 50 threads: every other one of one name, the rest
        // each of its own; the first of each scheme, the second of the other.
        constexpr int kOpeners = 50;
        constexpr int kOpensEach = 10;
        std::atomic<int> timedOut{0};
        std::vector<std::thread> openers;
        for (int t = 0; t < kOpeners; ++t)
            openers.emplace_back([t, &timedOut] {
                for (int k = 0; k < kOpensEach; ++k)
                {
                    const std::string host = k % 2 == 0 ? std::string("shared.uartix.test")
                                                        : "n" + std::to_string(t * kOpensEach + k) + ".uartix.test";
                    UartixUnixBase port(lookupUrl(k % 4 < 2 ? "socket" : "rfc2217", host, 4000, 300));
                    if (!port.openPort() && port.getLastSystemError() == ETIMEDOUT)
                        ++timedOut;
                }
            });
        for (std::thread& opener : openers)
            opener.join();
        EXPECT_EQ(timedOut.load(), kOpeners * kOpensEach);
        // Read while the lookups are still under way (the name server's
        // time-out is 30 s); the wait lets the openers leave /proc.
        waitFor([&] { return testsupport::threadCount() <= threadsBefore + 16; }, 5.0);
        const int threads = testsupport::threadCount();
        const int descriptors = testsupport::openDescriptors();
        EXPECT_LE(threads, threadsBefore + 16) << "threads went from " << threadsBefore << " to " << threads;
        EXPECT_LE(descriptors, descriptorsBefore + 32)
            << "descriptors went from " << descriptorsBefore << " to " << descriptors;
    });
}

TEST(NetworkSilentNameServer, OpensOfOneNameShareOneLookup)
{
    withSilentNameServer([](SilentNameServer& server) {
        DiagnosticHandlerSet silence([](const std::string&) {});
        const std::string host = "shared.uartix.test";
        UartixUnixBase first(lookupUrl("socket", host, 4000, 1500));
        UartixUnixBase second(lookupUrl("rfc2217", host, 4000, 1500));
        {
            BackgroundOpen one(first);
            ASSERT_TRUE(waitFor([&] { return server.queriesFor(host) == 1; }, 20.0));
            BackgroundOpen two(second);
            EXPECT_TRUE(one.finished(30.0));
            EXPECT_TRUE(two.finished(30.0));
        }
        EXPECT_EQ(first.getLastSystemError(), ETIMEDOUT);
        EXPECT_EQ(second.getLastSystemError(), ETIMEDOUT);
        // One that comes after those gave up, while the lookup is under way.
        UartixUnixBase third(lookupUrl("socket", host, 4000, 300));
        EXPECT_FALSE(third.openPort());
        EXPECT_EQ(third.getLastSystemError(), ETIMEDOUT);
        EXPECT_EQ(server.queriesFor(host), 1);
        // Another port of the host is a lookup of its own, which the server sees.
        UartixUnixBase otherPort(lookupUrl("socket", host, 4001, 300));
        EXPECT_FALSE(otherPort.openPort());
        EXPECT_TRUE(waitFor([&] { return server.queriesFor(host) == 2; }, 20.0)) << server.queriesFor(host);
    });
}

TEST(NetworkSilentNameServer, CloseEndsOneOpenOfASharedLookupAndNotTheOther)
{
    withSilentNameServer([](SilentNameServer& server) {
        DiagnosticHandlerSet silence([](const std::string&) {});
        const std::string host = "closed.uartix.test";
        UartixUnixBase first(lookupUrl("rfc2217", host, 4000, 600000));
        UartixUnixBase second(lookupUrl("socket", host, 4000, 600000));
        BackgroundOpen one(first);
        BackgroundOpen two(second);
        // Once the query is out, the first open waits for its lookup.
        EXPECT_TRUE(waitFor([&] { return server.queriesFor(host) == 1; }, 20.0));
        first.closePort();
        EXPECT_TRUE(one.finished(2.0)) << "close() did not end an open that waits for a lookup";
        EXPECT_FALSE(two.finished(1.0)) << "closing one port ended the other's open of the name";
        // Again until it ends: a close before the open began has nothing to end.
        EXPECT_TRUE(waitFor([&] {
            second.closePort();
            return two.finished(0.05);
        }, 20.0));
        EXPECT_EQ(first.getLastSystemError(), ECANCELED);
        EXPECT_EQ(second.getLastSystemError(), ECANCELED);
        EXPECT_EQ(server.queriesFor(host), 1);
    });
}

TEST(NetworkSilentNameServer, PendingNamesAndLookupThreadsAreBounded)
{
    withSilentNameServer([](SilentNameServer& server) {
        std::mutex mutex;
        std::vector<std::string> said;
        DiagnosticHandlerSet collect([&](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            said.push_back(text);
        });
        const int threadsBefore = testsupport::threadBaseline();
        std::vector<std::unique_ptr<UartixUnixBase>> ports;
        std::vector<std::unique_ptr<BackgroundOpen>> opens;
        auto hostOf = [](std::size_t i) { return "n" + std::to_string(i) + ".uartix.test"; };
        for (std::size_t i = 0; i < NameLookup::kMaxPendingNames; ++i)
        {
            ports.push_back(std::make_unique<UartixUnixBase>(lookupUrl("socket", hostOf(i), 4000, 600000)));
            opens.push_back(std::make_unique<BackgroundOpen>(*ports.back()));
        }
        EXPECT_TRUE(waitFor([] { return NameLookup::pendingNames() == NameLookup::kMaxPendingNames; }, 20.0))
            << NameLookup::pendingNames();
        // The lookup threads take as many names as there are threads.
        EXPECT_TRUE(waitFor([&] {
            return server.namesAsked() == static_cast<std::size_t>(NameLookup::kLookupThreads);
        }, 20.0)) << server.namesAsked();

        // One more name fails at once; a name that is pending is still joined.
        const std::string extraName = lookupUrl("socket", "extra.uartix.test", 4000, 600000);
        UartixUnixBase extra(extraName);
        UartixUnixBase again(lookupUrl("socket", hostOf(NameLookup::kMaxPendingNames - 1), 4000, 600000));
        {
            BackgroundOpen refused(extra);
            BackgroundOpen joined(again);
            EXPECT_TRUE(refused.finished(20.0)) << "an open beyond the pending names waited";
            EXPECT_FALSE(joined.finished(1.0)) << "an open of a pending name was refused";
            EXPECT_TRUE(waitFor([&] {
                extra.closePort();
                again.closePort();
                return refused.finished(0.0) && joined.finished(0.05);
            }, 20.0));
        }
        EXPECT_EQ(extra.getLastSystemError(), ETIMEDOUT);
        EXPECT_EQ(again.getLastSystemError(), ECANCELED);
        {
            std::lock_guard<std::mutex> lock(mutex);
            const std::string wanted = "open port error: Unable to open " + extraName +
                                       ": cannot resolve extra.uartix.test: too many names waiting for a lookup\n";
            EXPECT_EQ(std::count(said.begin(), said.end(), wanted), 1) << testing::PrintToString(said);
        }

        for (std::size_t i = 0; i < ports.size(); ++i)
            EXPECT_TRUE(waitFor([&] {
                ports[i]->closePort();
                return opens[i]->finished(0.05);
            }, 20.0));
        opens.clear();
        ports.clear();
        // Names that nobody waits for leave the queue unasked; those under
        // way stay until the name server gives up.
        EXPECT_EQ(NameLookup::pendingNames(), static_cast<std::size_t>(NameLookup::kLookupThreads));
        EXPECT_EQ(server.namesAsked(), static_cast<std::size_t>(NameLookup::kLookupThreads));
        waitFor([&] { return testsupport::threadCount() <= threadsBefore + NameLookup::kLookupThreads; }, 5.0);
        EXPECT_EQ(testsupport::threadCount(), threadsBefore + NameLookup::kLookupThreads);
    });
}

#if defined(__SANITIZE_THREAD__)
#define UARTIX_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UARTIX_UNDER_TSAN 1
#endif
#endif

#ifndef UARTIX_UNDER_TSAN
// For the child below: a loopback listener's port name, by host name.
std::string g_nameForChild;

int openByNameInChild()
{
    ::alarm(60);
    UartixUnixBase port(g_nameForChild);
    const bool opened = port.openPort();
    port.closePort();
    return opened ? 0 : 1;
}
#endif

TEST(NetworkNameLookup, ForkedChildLooksUpNamesOnThreadsOfItsOwn)
{
#ifdef UARTIX_UNDER_TSAN
    GTEST_SKIP() << "the thread sanitizer ends a child that starts threads after a fork with threads running";
#else
    SilentListener listener(false);
    ASSERT_TRUE(listener.ok());
    std::string name = listener.url("socket", "timeout=10000");
    name.replace(name.find("127.0.0.1"), 9, "localhost");
    // The parent's lookup thread is there, idle, when the process forks.
    UartixUnixBase port(name);
    ASSERT_TRUE(port.openPort());
    port.closePort();
    g_nameForChild = name;
    EXPECT_EQ(testsupport::exitCodeOfChild(openByNameInChild), 0) << "codes above 128 mean a signal";
#endif
}

// ---- servers that stream, flood and never read ------------------------------

const std::string kDoComPort = {'\xff', '\xfd', 44};

/// The server's side of the negotiation up to the answers: agrees to
/// COM-PORT-OPTION and reads the client's requests to the last.
bool awaitLineRequests(ScriptedServer& server, int client)
{
    return server.sendAll(client, kDoComPort) &&
           server.readUntil(client, TelnetCodec::command(TelnetCodec::kSetModemStateMask, 0xFF));
}

/// The answers to the five line settings, which end the client's wait.
std::string lineAnswers()
{
    std::string out;
    for (unsigned char command : {TelnetCodec::kSetBaudRate, TelnetCodec::kSetDataSize, TelnetCodec::kSetParity,
                                  TelnetCodec::kSetStopSize, TelnetCodec::kSetControl})
        out += TelnetCodec::command(static_cast<unsigned char>(command + TelnetCodec::kServerOffset), "\x01");
    return out;
}

/// @p size data bytes in a pattern that has no 0xFF, so that they go on the
/// wire as they are, and with no period that a lost block could hide in.
std::string dataPattern(size_t size)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i + i / 251) % 251);
    return out;
}

/// Everything an asynchronous port receives, read on a thread of its own;
/// counts its readData() calls, so that one that does not return shows.
class PortReader
{
public:
    explicit PortReader(Uartix& port)
        : m_port(port), m_thread([this] { run(); })
    {
    }
    ~PortReader() { stop(); }
    PortReader(const PortReader&) = delete;
    PortReader& operator=(const PortReader&) = delete;

    std::string received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received.size();
    }
    /// True when readData() keeps returning: @p calls more in @p seconds.
    bool keepsReturning(int calls, double seconds)
    {
        const int before = m_calls.load();
        return waitFor([&] { return m_calls.load() >= before + calls; }, seconds);
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run()
    {
        char block[4096];
        while (!m_stop.load())
        {
            const int n = m_port.readData(block, sizeof block);
            ++m_calls;
            if (n > 0)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.append(block, static_cast<size_t>(n));
            }
            else
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    Uartix& m_port;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_calls{0};
    std::mutex m_mutex;
    std::string m_received;
    std::thread m_thread;
};

TEST(NetworkNegotiation, BytesSentDuringItReachTheApplication)
{
    // Data right behind the agreement, and more while the client waits for
    // the answers to its settings.
    ScriptedServer server([](ScriptedServer& s, int client) {
        s.sendAll(client, kDoComPort + "first,") && s.readUntil(client, TelnetCodec::command(
                                                                          TelnetCodec::kSetModemStateMask, 0xFF)) &&
            s.sendAll(client, "second") && s.sendAll(client, lineAnswers());
    });
    ASSERT_TRUE(server.ok());
    Uartix port(server.url("rfc2217"));
    ASSERT_TRUE(port.open());
    EXPECT_TRUE(waitFor([&] { return server.finished(); })); // the answers, after the data, went out
    PortReader reader(port);
    EXPECT_TRUE(waitFor([&] { return reader.size() >= 12; }));
    EXPECT_EQ(reader.received(), "first,second");
    EXPECT_EQ(port.getDroppedByteCount(), 0u);
    reader.stop();
    port.close();
}

TEST(NetworkNegotiation, StreamDuringASlowOneKeepsWhatTheReadBufferHolds)
{
    // Megabytes while the answers are held back: the port keeps the newest
    // read buffer's worth, as the read buffer would, and counts the rest.
    const std::string stream = dataPattern(8u << 20);
    ScriptedServer server([&](ScriptedServer& s, int client) {
        awaitLineRequests(s, client) && s.sendAll(client, stream) && s.sendAll(client, lineAnswers());
    });
    ASSERT_TRUE(server.ok());
    Uartix port(server.url("rfc2217"));
    const unsigned int bufferSize = 4096;
    port.setReadBufferSize(bufferSize);
    ASSERT_TRUE(port.open());
    EXPECT_TRUE(waitFor([&] { return server.finished(); }));
    // Sent is not yet received: the tail may still be in the sockets' buffers.
    EXPECT_TRUE(waitFor([&] { return port.getDroppedByteCount() >= stream.size() - bufferSize; }));
    EXPECT_EQ(port.getDroppedByteCount(), stream.size() - bufferSize);
    PortReader reader(port);
    EXPECT_TRUE(waitFor([&] { return reader.size() >= bufferSize; }));
    reader.stop();
    const std::string got = reader.received();
    ASSERT_EQ(got.size(), bufferSize);
    EXPECT_TRUE(got == stream.substr(stream.size() - bufferSize)) << "not the newest bytes";
    port.close();
}

TEST(NetworkNegotiation, OpenerKeepsTheNewestBytesUpToItsLimit)
{
    const std::string stream = dataPattern(1u << 20);
    for (size_t limit : {size_t(1), size_t(4096), size_t(5000), stream.size(), stream.size() + 1})
    {
        SCOPED_TRACE(limit);
        ScriptedServer server([&](ScriptedServer& s, int client) {
            awaitLineRequests(s, client) && s.sendAll(client, stream) && s.sendAll(client, lineAnswers());
        });
        ASSERT_TRUE(server.ok());
        NetworkAddress address;
        std::string reason;
        ASSERT_TRUE(address.parse(server.url("rfc2217"), reason)) << reason;
        const int abortFd = ::eventfd(0, EFD_CLOEXEC);
        NetworkPortOpener::Opened opened;
        opened.earlyLimit = limit;
        const int fd = NetworkPortOpener::open(address, {9600, ParityNone, DataBits8, StopOne, FlowNone}, abortFd,
                                               opened, reason);
        ::close(abortFd);
        ASSERT_GE(fd, 0) << reason;
        ::close(fd);
        const size_t kept = std::min(limit, stream.size());
        ASSERT_EQ(opened.early.size(), kept);
        EXPECT_TRUE(opened.early == stream.substr(stream.size() - kept)) << "not the newest bytes, in order";
        EXPECT_EQ(opened.earlyDropped, stream.size() - kept);
        EXPECT_EQ(opened.earlyMostKept, kept) << "held more than it kept on the way";
    }
}

/// The wire opened as the port opens it, without the port: what
/// NetworkTransport::open() needs beside the server lives here, as long as
/// the transport.
struct DirectOpen
{
    uartix_detail::ConnectGate gate;
    std::atomic<int> code{0};
    uartix_detail::ErrorRecord errors{code};
    NetworkTransport::Early early;

    std::unique_ptr<NetworkTransport> open(const ScriptedServer& server, unsigned int limit)
    {
        uartix_detail::PortSettings settings;
        settings.name = server.url("rfc2217");
        early.limit = limit;
        return NetworkTransport::open(settings, gate, errors, early);
    }
};

TEST(NetworkNegotiation, TransportKeepsNoMoreThanTheLimitItIsGiven)
{
    // The limit the port passes in is the one the negotiation keeps to: a
    // stream of megabytes meanwhile is never held whole.
    const std::string stream = dataPattern(4u << 20);
    ScriptedServer server([&](ScriptedServer& s, int client) {
        awaitLineRequests(s, client) && s.sendAll(client, stream) && s.sendAll(client, lineAnswers());
    });
    ASSERT_TRUE(server.ok());
    DirectOpen direct;
    NetworkTransport::Early& early = direct.early;
    const std::unique_ptr<NetworkTransport> transport = direct.open(server, 4096);
    ASSERT_NE(transport, nullptr);
    EXPECT_LE(early.mostKept, early.limit);
    ASSERT_EQ(early.bytes.size(), early.limit);
    EXPECT_TRUE(early.bytes == stream.substr(stream.size() - early.limit)) << "not the newest bytes";
    EXPECT_EQ(early.dropped, stream.size() - early.limit);
}

/// A block of 64 KiB and more of requests that a client must refuse: server
/// echo and 128 options it may not have, on both sides.
std::string refusedRequestsBlock()
{
    std::string requests;
    for (int option = 100; option < 228; ++option)
        requests += {'\xff', '\xfd', static_cast<char>(option), '\xff', '\xfb', static_cast<char>(option)};
    std::string block;
    while (block.size() < 65536)
        block += std::string{'\xff', '\xfd', 1} + requests;
    return block;
}

/// A server that agrees to the line settings, then never reads again and
/// sends @p blocks blocks of refused requests, each followed by a few data
/// bytes; @p data gets those data bytes, in order.
std::unique_ptr<ScriptedServer> requestFlood(int blocks, std::string& data)
{
    const std::string block = refusedRequestsBlock();
    data.clear();
    for (int i = 0; i < blocks; ++i)
        data += "<" + std::to_string(i) + ">";
    return std::make_unique<ScriptedServer>(
        [block, blocks](ScriptedServer& s, int client) {
            if (!awaitLineRequests(s, client) || !s.sendAll(client, lineAnswers()))
                return;
            for (int i = 0; i < blocks; ++i)
                if (!s.sendAll(client, block + "<" + std::to_string(i) + ">"))
                    return;
        },
        4096);
}

TEST(NetworkHostileServer, FloodOfRequestsLeftUnreadStopsNoData)
{
    // The server agrees, then never reads again and asks and asks: server
    // echo and every option it may not have, each refused, with a few data
    // bytes between the blocks.
    std::string data;
    const std::unique_ptr<ScriptedServer> flood = requestFlood(1024, data); // 64 MiB and more of requests
    ScriptedServer& server = *flood;
    ASSERT_TRUE(server.ok());
    Uartix port(server.url("rfc2217"));
    ASSERT_TRUE(port.open());
    PortReader reader(port);
    // 64 MiB of requests to decode: generous, for the sanitizer builds.
    EXPECT_TRUE(waitFor([&] { return reader.size() >= data.size(); }, 90.0))
        << "received " << reader.size() << " of " << data.size() << " data bytes";
    EXPECT_TRUE(reader.keepsReturning(10, 5.0)) << "readData() does not return";
    EXPECT_TRUE(reader.received() == data);
    EXPECT_EQ(port.getDroppedByteCount(), 0u);
    // A close ends a readData() that waits, if one does.
    port.close();
    reader.stop();
}

TEST(NetworkTimedWrite, ATimeOutNeverSplitsAnEscapedByte)
{
    // A 0xFF data byte goes on the wire as two: a write that the deadline
    // cuts between them must still send the second, or the server reads a
    // command in what follows.
    constexpr int kRounds = 24;
    std::atomic<int> asked{0};
    std::atomic<int> served{0};
    std::atomic<bool> drain{false};
    std::mutex mutex;
    std::string received; // after the negotiation, up to the end mark
    ScriptedServer server(
        [&](ScriptedServer& s, int client) {
            if (!awaitLineRequests(s, client) || !s.sendAll(client, lineAnswers()))
                return;
            std::string got;
            char block[4096];
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (got.find('Z') == std::string::npos && std::chrono::steady_clock::now() < deadline)
            {
                const bool take = drain.load() || served.load() < asked.load();
                pollfd p = {client, POLLIN, 0};
                if (!take || ::poll(&p, 1, 20) <= 0)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                const std::size_t most = drain.load() ? sizeof block : 1001;
                const ssize_t n = ::read(client, block, most);
                if (n <= 0)
                    break;
                got.append(block, static_cast<std::size_t>(n));
                if (!drain.load())
                    ++served;
            }
            std::lock_guard<std::mutex> lock(mutex);
            received = got;
        },
        4096);
    ASSERT_TRUE(server.ok());
    Uartix port(server.url("rfc2217"));
    ASSERT_TRUE(port.open());
    const int sendBuffer = 4096;
    ASSERT_EQ(::setsockopt(port.getReceiveDescriptor(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);

    // Every other write begins with one plain byte, so that a cut at an
    // even count of wire bytes falls inside a pair in half of them.
    std::string ones(65536, '\xff');
    std::string expected; // on the wire: each 0xFF doubled
    int cut = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        ones[0] = round % 2 ? 'a' : '\xff';
        const int n = port.writeDataWithTimeout(ones.data(), static_cast<int>(ones.size()), 20);
        ASSERT_GE(n, 0);
        if (n < static_cast<int>(ones.size()))
            ++cut;
        for (int i = 0; i < n; ++i)
            expected += ones[static_cast<std::size_t>(i)] == '\xff' ? std::string(2, '\xff') : std::string(1, ones[0]);
        const int want = served.load() + 1;
        asked = want;
        ASSERT_TRUE(waitFor([&] { return served.load() >= want; }));
    }
    EXPECT_GT(cut, 0);
    drain = true;
    ASSERT_EQ(port.writeData("Z", 1), 1);
    ASSERT_TRUE(waitFor([&] { return server.finished(); }, 60.0));
    std::lock_guard<std::mutex> lock(mutex);
    const std::size_t end = received.find('Z');
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(end, expected.size());
    EXPECT_TRUE(received.substr(0, end) == expected);
}

TEST(NetworkHostileServer, FloodOfRequestsLeftUnreadOwesNoMoreThanTheBound)
{
    // The wire as the port drives it, a read and then the answers owed that
    // the socket takes now, against a server that floods requests and never
    // reads: what waits for it stays within the decoder's bound, however
    // much was refused.
    std::string data;
    const std::unique_ptr<ScriptedServer> flood = requestFlood(64, data);
    ScriptedServer& server = *flood;
    ASSERT_TRUE(server.ok());
    DirectOpen direct;
    NetworkTransport::Early& early = direct.early;
    const std::unique_ptr<NetworkTransport> transport = direct.open(server, 4096);
    ASSERT_NE(transport, nullptr);
    // A small send buffer, so that the unread answers soon fill the wire.
    const int sendBuffer = 4096;
    ASSERT_EQ(::setsockopt(transport->descriptor(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    std::string received = early.bytes;
    std::vector<char> buffer(65536);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (received.size() < data.size() && std::chrono::steady_clock::now() < deadline)
    {
        pollfd wire = {transport->descriptor(), POLLIN, 0};
        if (::poll(&wire, 1, 100) <= 0)
            continue;
        const ssize_t n = transport->readSome(buffer.data(), buffer.size());
        if (n > 0)
            received.append(buffer.data(), static_cast<size_t>(n));
        else if (n == 0 || !uartix_detail::Transport::wouldBlock(errno))
            break;
        tovenar::IAutoLock lock(&transport->writeLock());
        ASSERT_TRUE(transport->sendOwedControl(false));
    }
    ASSERT_TRUE(received == data) << "received " << received.size() << " of " << data.size() << " data bytes";
    EXPECT_TRUE(transport->controlOwed()) << "the wire took every answer: the flood proves nothing";
    EXPECT_GT(transport->mostUnsentBytes(), 0u);
    EXPECT_LE(transport->mostUnsentBytes(), TelnetCodec::kMostOwedBytes);
    EXPECT_GT(transport->mostOwedBytes(), 0u);
    EXPECT_LE(transport->mostOwedBytes(), TelnetCodec::kMostOwedBytes);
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
        ASSERT_TRUE(server->ok()) << server->failure();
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
    // What the server sent before it went is handed out first: the loss is
    // reported once the application has read it.
    EXPECT_TRUE(waitFor([&] {
        char bytes[4096];
        port->readData(bytes, sizeof bytes);
        return lost.load() == 1;
    }));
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
