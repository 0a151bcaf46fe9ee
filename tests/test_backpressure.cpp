// A reader slower than its sender: on a wire that can hold the sender back
// (TCP, a line with RTS/CTS or XON/XOFF flow control) a full read buffer
// stops the receive passes, so nothing is lost whatever the receive driver
// and whatever the read call; a line without flow control keeps the newest
// bytes and counts the rest.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ScriptedServer.h"
#include "TestSupport.h"
#include "Uartix/SerialPort.h"

using namespace tovenar;
using testsupport::CallerPasses;
using testsupport::PtyPair;
using testsupport::ScriptedServer;
using testsupport::waitFor;

namespace
{

// Printable bytes only: XON and XOFF would be taken by a line with
// software flow control, and a known sequence shows any byte lost or
// reordered.
std::string stream(std::size_t size)
{
    std::string bytes(size, '\0');
    unsigned int state = 12345;
    for (char& byte : bytes)
    {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(0x20 + (state >> 16) % 0x5f);
    }
    return bytes;
}

enum class Wire
{
    Tcp,
    PtyHardwareFlow,
    PtySoftwareFlow
};

enum class Driver
{
    OwnThread,
    SharedLoop,
    CallerLoop
};

enum class ReadCall
{
    ReadData,
    ReadAllData,
    ViewInPlace,
    ReadUntil
};

struct Case
{
    Wire wire;
    Driver driver;
    ReadCall read;
};

std::string nameOf(const ::testing::TestParamInfo<Case>& info)
{
    static const char* const wires[] = {"Tcp", "PtyRtsCts", "PtyXonXoff"};
    static const char* const drivers[] = {"OwnThread", "SharedLoop", "CallerLoop"};
    static const char* const reads[] = {"ReadData", "ReadAllData", "ViewInPlace", "ReadUntil"};
    return std::string(wires[static_cast<int>(info.param.wire)]) + drivers[static_cast<int>(info.param.driver)] +
           reads[static_cast<int>(info.param.read)];
}

constexpr unsigned int kRing = 16 * 1024;
constexpr std::size_t kSent = 512 * 1024;

/// The far end: writes the whole stream into the pty master as fast as the
/// line takes it, until told to stop.
class PtySender
{
public:
    PtySender(const PtyPair& pty, const std::string& bytes)
        : m_thread([this, &pty, &bytes] {
              // A write that would wait gives way, so that a stop is seen.
              ::fcntl(pty.master(), F_SETFL, ::fcntl(pty.master(), F_GETFL) | O_NONBLOCK);
              std::size_t sent = 0;
              while (sent < bytes.size() && !m_stop.load())
              {
                  pollfd p = {pty.master(), POLLOUT, 0};
                  if (::poll(&p, 1, 20) != 1)
                      continue;
                  const ssize_t n = ::write(pty.master(), bytes.data() + sent, bytes.size() - sent);
                  if (n > 0)
                      sent += static_cast<std::size_t>(n);
              }
          })
    {
    }
    ~PtySender()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

/// One read of the kind under test; what it handed out is appended.
void readSome(Uartix& port, ReadCall call, std::string& got)
{
    char block[kRing];
    switch (call)
    {
    case ReadCall::ReadData:
    {
        const int n = port.readDataWithTimeout(block, 4000, 50);
        if (n > 0)
            got.append(block, static_cast<std::size_t>(n));
        break;
    }
    case ReadCall::ReadAllData:
    {
        if (!port.waitForReadyRead(50))
            break;
        const int n = port.readAllData(block);
        if (n > 0)
            got.append(block, static_cast<std::size_t>(n));
        break;
    }
    case ReadCall::ViewInPlace:
    {
        ReadView view;
        const int n = port.peekData(view);
        if (n <= 0)
        {
            port.waitForReadyRead(50);
            break;
        }
        got.append(view.first, static_cast<std::size_t>(view.firstSize));
        if (view.secondSize > 0)
            got.append(view.second, static_cast<std::size_t>(view.secondSize));
        port.consumeData(n);
        break;
    }
    case ReadCall::ReadUntil:
    {
        // A delimiter the stream never has: each read ends full or at its
        // deadline, with what it got.
        int count = 0;
        port.readUntil(block, 3000, "\x01", 50, count);
        got.append(block, static_cast<std::size_t>(count));
        break;
    }
    }
}

class SlowReader : public ::testing::TestWithParam<Case>
{
};

TEST_P(SlowReader, LosesNothingOnAWireThatHoldsTheSenderBack)
{
    const Case c = GetParam();
    const std::string sent = stream(kSent);

    PtyPair pty;
    std::unique_ptr<ScriptedServer> server;
    std::string name;
    if (c.wire == Wire::Tcp)
    {
        server.reset(new ScriptedServer([&sent](ScriptedServer& s, int client) {
            s.sendAll(client, sent);
            s.readUntil(client, "\n"); // holds the connection until the test ends
        }));
        ASSERT_TRUE(server->ok());
        name = server->url("socket");
    }
    else
    {
        ASSERT_TRUE(pty.ok());
        name = pty.slavePath();
    }

    Uartix port;
    port.init(name, 115200, ParityNone, DataBits8, StopOne,
              c.wire == Wire::PtyHardwareFlow   ? FlowHardware
              : c.wire == Wire::PtySoftwareFlow ? FlowSoftware
                                                : FlowNone,
              kRing);
    if (c.driver == Driver::SharedLoop)
        port.setSharedReceiveLoop(true);
    if (c.driver == Driver::CallerLoop)
        port.setReceiveThreadEnabled(false);
    ASSERT_TRUE(port.open()) << port.getLastError();

    std::unique_ptr<PtySender> writer;
    if (c.wire != Wire::Tcp)
        writer.reset(new PtySender(pty, sent));
    std::unique_ptr<CallerPasses<Uartix>> passes;
    if (c.driver == Driver::CallerLoop)
        passes.reset(new CallerPasses<Uartix>(port));

    // The application is busy elsewhere while the buffer fills, and a
    // while longer: a receive pass that went on reading would overwrite.
    ASSERT_TRUE(waitFor([&] { return port.bytesAvailable() >= static_cast<int>(kRing); }, 20.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline)
        readSome(port, c.read, got);

    EXPECT_EQ(port.getDroppedByteCount(), 0u);
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the bytes came out of order or changed";
    passes.reset();
    port.close();
}

INSTANTIATE_TEST_SUITE_P(
    EveryDriverAndRead, SlowReader,
    ::testing::Values(Case{Wire::Tcp, Driver::OwnThread, ReadCall::ReadData},
                      Case{Wire::Tcp, Driver::SharedLoop, ReadCall::ReadData},
                      Case{Wire::Tcp, Driver::CallerLoop, ReadCall::ReadData},
                      Case{Wire::PtyHardwareFlow, Driver::OwnThread, ReadCall::ReadData},
                      Case{Wire::PtyHardwareFlow, Driver::SharedLoop, ReadCall::ReadData},
                      Case{Wire::PtyHardwareFlow, Driver::CallerLoop, ReadCall::ReadData},
                      Case{Wire::PtySoftwareFlow, Driver::OwnThread, ReadCall::ReadData},
                      Case{Wire::PtySoftwareFlow, Driver::SharedLoop, ReadCall::ReadData},
                      Case{Wire::PtySoftwareFlow, Driver::CallerLoop, ReadCall::ReadData},
                      Case{Wire::Tcp, Driver::OwnThread, ReadCall::ReadAllData},
                      Case{Wire::Tcp, Driver::OwnThread, ReadCall::ViewInPlace},
                      Case{Wire::Tcp, Driver::OwnThread, ReadCall::ReadUntil},
                      Case{Wire::PtyHardwareFlow, Driver::SharedLoop, ReadCall::ReadAllData},
                      Case{Wire::PtyHardwareFlow, Driver::OwnThread, ReadCall::ReadAllData},
                      Case{Wire::PtySoftwareFlow, Driver::CallerLoop, ReadCall::ReadAllData},
                      Case{Wire::PtyHardwareFlow, Driver::SharedLoop, ReadCall::ViewInPlace},
                      Case{Wire::PtySoftwareFlow, Driver::CallerLoop, ReadCall::ReadUntil},
                      Case{Wire::PtySoftwareFlow, Driver::CallerLoop, ReadCall::ViewInPlace}),
    nameOf);

TEST(SlowReaderWithoutFlowControl, KeepsTheNewestBytesAndCountsTheRest)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    const std::string sent = stream(kSent);
    Uartix port;
    port.init(pty.slavePath(), 115200, ParityNone, DataBits8, StopOne, FlowNone, kRing);
    ASSERT_TRUE(port.open());
    {
        PtySender writer(pty, sent);
        // Every byte was either stored or counted as dropped.
        ASSERT_TRUE(waitFor([&] { return port.getDroppedByteCount() + kRing >= sent.size(); }, 30.0))
            << port.getDroppedByteCount();
    }
    std::string got(kRing, '\0');
    ASSERT_EQ(port.readData(&got[0], static_cast<int>(kRing)), static_cast<int>(kRing));
    EXPECT_EQ(port.getDroppedByteCount(), sent.size() - kRing);
    EXPECT_TRUE(got == sent.substr(sent.size() - kRing)) << "not the newest bytes";
}

TEST(SlowReaderOnAFullBuffer, StillHearsOfItAndClosesAtOnce)
{
    // The sender never stops; the application reads nothing. It is told
    // the buffer holds bytes, and a close does not wait for the far end.
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    const std::string sent = stream(8 * kSent);
    Uartix port;
    port.init(pty.slavePath(), 115200, ParityNone, DataBits8, StopOne, FlowHardware, kRing);
    port.setReadIntervalTimeout(20);
    struct Counter : sigslot::has_slots<sigslot::multi_threaded_local>
    {
        Uartix* port = nullptr;
        std::atomic<int> whenFull{0};
        void onReady()
        {
            if (port->bytesAvailable() >= static_cast<int>(kRing))
                ++whenFull;
        }
    } ready;
    ready.port = &port;
    port.readReady.connect(&ready, &Counter::onReady);
    ASSERT_TRUE(port.open());
    PtySender writer(pty, sent);
    // The passes stop with the buffer full; the announcement of the bytes
    // that filled it still comes.
    EXPECT_TRUE(waitFor([&] { return ready.whenFull.load() > 0; }, 20.0));
    EXPECT_EQ(port.getDroppedByteCount(), 0u);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        port.close();
        closed = true;
    });
    EXPECT_TRUE(waitFor([&] { return closed.load(); }, 10.0));
    closer.join();
    port.readReady.disconnect(&ready);
}

} // namespace
