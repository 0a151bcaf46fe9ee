// Line control: modem lines, break, discarding and draining the queues,
// queue counts, exclusive access, RS-485, low latency and the system cause
// of a failure.
//
// A pseudo-terminal has no modem lines, no RS-485 and no serial flags, and
// its output queue is always empty. So this executable interposes ioctl:
// the stand-in below notes every line-control request with its argument,
// and answers a request in place of the device when a test has given an
// answer for it. Everything else goes to the system.
#include <gtest/gtest.h>

#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "wire/Termios2.h"
#include "Uartix/SerialPort.h"
#include "Uartix/SerialPortUnixBase.h"

using namespace tovenar;
using testsupport::PtyPair;
using testsupport::StderrCapture;
using testsupport::waitFor;

namespace
{

/// One request the stand-in saw; value is the int the argument pointed at
/// (for the requests that take one).
struct Seen
{
    // The number is kept whole as the caller gave it, since tests compare it directly with the
    // TIOC constants.
    unsigned long request;
    // Holds the flags word for TIOCSSERIAL. It stays 0 for noted requests that carry no int in,
    // such as TIOCSBRK, and for those that write one out, such as TIOCMGET.
    int value;
    // A copy of the record passed with TIOCSRS485; all zero for other requests.
    serial_rs485 rs485;
};

using Answer = std::function<int(void* arg)>;

std::mutex g_mutex; // guards the two below: the receive thread calls ioctl too
std::vector<Seen> g_seen;
// An entry answers its request every time until it is replaced or clearStandIn() empties the map.
std::map<unsigned long, Answer> g_answers;

// Tests compare the noted sequence exactly, so adding a request here can change what seenOrder()
// returns. TIOCGICOUNT and kTcgets2 are absent: they can be answered but leave no trace in g_seen.
const unsigned long kNoted[] = {TIOCMGET,   TIOCMBIS,    TIOCMBIC,    TIOCSBRK,
                                TIOCCBRK,   TIOCOUTQ,    TIOCSRS485,  TIOCGSERIAL,
                                TIOCSSERIAL, TIOCEXCL,   TIOCNXCL,    uartix_detail::kTcsets2};

bool noted(unsigned long request)
{
    for (unsigned long r : kNoted)
        if (r == request)
            return true;
    return false;
}

// Only requests that pass an int in belong here. TIOCMGET and TIOCOUTQ write their int on return,
// so reading it before the call could pick up an uninitialised variable.
bool takesInt(unsigned long request)
{
    return request == TIOCMBIS || request == TIOCMBIC;
}


} // namespace

namespace
{
// Notes the request first, then gives it to the test's answer if there is one, else to the system.
// It runs on whichever thread called ioctl, so the shared state is touched under g_mutex.
int standInIoctl(int fd, unsigned long request, void* arg)
{
    // The answer is copied under the lock and run after it is released. It can therefore take its
    // time or be replaced in the map meanwhile without holding up or breaking another thread's
    // request.
    Answer answer;
    if (noted(request))
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The argument is copied by value because the pointer belongs to the caller and may be
        // gone by the time a test looks.
        Seen seen{request, 0, serial_rs485{}};
        if (takesInt(request) && arg != nullptr)
            seen.value = *static_cast<int*>(arg);
        if (request == TIOCSRS485 && arg != nullptr)
            seen.rs485 = *static_cast<serial_rs485*>(arg);
        if (request == TIOCSSERIAL && arg != nullptr)
            seen.value = static_cast<serial_struct*>(arg)->flags;
        // Noted before the answer runs, so a request that then fails is counted as well.
        g_seen.push_back(seen);
    }
    {
        // Any request may be answered; only the line-control ones are noted.
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_answers.find(request);
        if (it != g_answers.end())
            answer = it->second;
    }
    // The result goes back unchanged, and an answer returning -1 has to set errno itself, as the
    // real call would.
    if (answer)
        return answer(arg);
    return testsupport::realIoctl(fd, request, arg);
}
} // namespace

UARTIX_TEST_IOCTL_STAND_IN(standInIoctl)

namespace
{
// Reads of one terminal (by device number) that got bytes are held, once
// armed, until the test lets them go: a receive pass stopped between its
// read and its store.
std::atomic<unsigned long> g_heldDevice{0};
// Set by the reading thread. A test waits for true to know that the bytes have left the device,
// and for false to know that the hold has ended.
std::atomic<bool> g_readHeld{false};
std::atomic<bool> g_releaseRead{false};
} // namespace

// Takes the place of the C library's read for the whole executable. Calls pass straight through
// unless g_heldDevice is armed and the descriptor is that terminal.
extern "C" ssize_t read(int fd, void* data, size_t size)
{
    using Real = ssize_t (*)(int, void*, size_t);
    // Looks up the next definition of read once; calling read by name here would call this
    // function again.
    static const Real real = testsupport::nextSymbol<Real>("read");
    // The real read comes first, so during a hold the bytes are in the caller's memory and no
    // longer in the terminal's queue.
    const ssize_t got = real(fd, data, size);
    const unsigned long device = g_heldDevice.load();
    // The terminal is recognised by device number because the port opens its own descriptor, which
    // the test does not know. The exchange to 0 disarms the hold, so of two racing reads just one
    // is stopped.
    struct stat st;
    if (got > 0 && device != 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
        static_cast<unsigned long>(st.st_rdev) == device && g_heldDevice.exchange(0) == device)
    {
        g_readHeld = true;
        // Gives up after 10000 sleeps of 1 ms, about ten seconds or somewhat more, so a test that
        // fails before releasing the read does not hang the receive thread.
        for (int i = 0; i < 10000 && !g_releaseRead.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_readHeld = false;
    }
    return got;
}

namespace
{

// Returns a copy in the order of arrival, so the test can inspect it while other threads go on
// adding to g_seen.
std::vector<Seen> seenRequests(unsigned long request)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<Seen> out;
    for (const Seen& s : g_seen)
        if (s.request == request)
            out.push_back(s);
    return out;
}

// Gives the request numbers alone, for tests where the sequence matters. Requests outside kNoted
// do not appear in it.
std::vector<unsigned long> seenOrder()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<unsigned long> out;
    for (const Seen& s : g_seen)
        out.push_back(s.request);
    return out;
}

// Replaces an earlier answer for the same request and applies from the next lookup; a copy already
// taken by standInIoctl() still finishes.
void answer(unsigned long request, Answer a)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_answers[request] = std::move(a);
}

// errno is set inside the answer because it belongs to each thread: setting it on the test's
// thread would not reach a call made from another one.
Answer failingWith(int error)
{
    return [error](void*) {
        errno = error;
        return -1;
    };
}

Answer succeeding()
{
    return [](void*) { return 0; };
}

// Fits requests whose argument is an int to fill in, such as TIOCMGET and TIOCOUTQ.
Answer givingInt(int value)
{
    return [value](void* arg) {
        *static_cast<int*>(arg) = value;
        return 0;
    };
}

// TIOCGEXCL is neither noted nor answered by these tests, so this shows the terminal's real state.
// If the query fails the result stays -1, which matches neither 0 nor 1.
int exclusiveFlag(int fd)
{
    int set = -1;
    EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &set), 0);
    return set;
}

// Each test gets a fresh pseudo-terminal and a port that is built but not yet open, so settings
// can be made before the open.
class LineControl : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        port.reset(new UartixUnixBase(pty.slavePath()));
        clearStandIn();
    }

    void TearDown() override
    {
        // The port goes first, while the test's answers are still in place for whatever it asks on
        // closing. The clearing after it removes what that left, since the record is shared by all
        // tests.
        port.reset();
        clearStandIn();
    }

    // Drops the answers along with the record. A test that wants to keep its answers clears g_seen
    // alone under the lock.
    static void clearStandIn()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_seen.clear();
        g_answers.clear();
    }

    // Answers given before this call are lost, so give them afterwards. Tests that need answers
    // during the open call port->openPort() directly.
    void openPort()
    {
        ASSERT_TRUE(port->openPort());
        clearStandIn(); // what the open itself asked is not the test's business
    }

    // Declared before the port, so the terminal outlives it.
    PtyPair pty;
    std::unique_ptr<UartixUnixBase> port;
};

} // namespace

// ---------------------------------------------------------------------------
// Closed ports, and what a pseudo-terminal lacks

TEST(LineControlClosed, EveryDeviceCallFailsWithNotOpenAndTheSettingsStay)
{
    Uartix port("/dev/uartix-no-such-device");
    struct Row
    {
        const char* name;
        // Returns true when the call reported failure in its own way, -1 for counts and false for
        // the rest.
        std::function<bool()> failed;
    };
    const Row rows[] = {
        {"getModemLines", [&] { return port.getModemLines() == -1; }},
        {"sendBreak", [&] { return !port.sendBreak(10); }},
        {"setBreakEnabled", [&] { return !port.setBreakEnabled(true); }},
        {"discardBuffers", [&] { return !port.discardBuffers(AllBuffers); }},
        {"drainOutput", [&] { return !port.drainOutput(); }},
        {"bytesAvailable", [&] { return port.bytesAvailable() == -1; }},
        {"bytesToWrite", [&] { return port.bytesToWrite() == -1; }},
        {"setRs485", [&] { return !port.setRs485(Rs485Settings()); }},
        {"setLowLatency", [&] { return !port.setLowLatency(true); }},
        {"getLineErrorCounts", [&] {
             LineErrorCounts counts;
             return !port.getLineErrorCounts(counts);
         }},
        {"getActualBaudRate", [&] { return port.getActualBaudRate() == -1; }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Without this the code left by the previous row would satisfy the check for the next one.
        port.clearError();
        EXPECT_TRUE(row.failed());
        EXPECT_EQ(port.getLastError(), NotOpenError);
        // No system call failed, so there is no cause to report.
        EXPECT_EQ(port.getLastSystemError(), 0);
    }
    // Kept for the next open: no error.
    port.clearError();
    // These setters return nothing, so the last error is the one sign of whether they were
    // accepted.
    port.setDtr(false);
    port.setRts(true);
    EXPECT_EQ(port.getLastError(), NoError);
    // Exclusive access is on by default and can be changed while the port is closed.
    EXPECT_TRUE(port.getExclusiveAccess());
    port.setExclusiveAccess(false);
    EXPECT_FALSE(port.getExclusiveAccess());
}

TEST_F(LineControl, WhatAPtyLacksFailsAsUnsupported)
{
    openPort();
    struct Row
    {
        const char* name;
        std::function<bool()> failed;
    };
    // No answers are given here, so each request reaches the real pseudo-terminal and is refused
    // with ENOTTY.
    const Row rows[] = {
        {"getModemLines", [&] { return port->getModemLines() == -1; }},
        {"setRs485 on", [&] {
             Rs485Settings on;
             on.enabled = true;
             return !port->setRs485(on);
         }},
        {"setRs485 off", [&] { return !port->setRs485(Rs485Settings()); }},
        {"setLowLatency", [&] { return !port->setLowLatency(true); }},
        {"getLineErrorCounts", [&] {
             LineErrorCounts counts;
             counts.breaks = 42;
             // Left as it was on failure.
             return !port->getLineErrorCounts(counts) && counts.breaks == 42;
         }},
        {"setDtr", [&] {
             // The setter returns nothing, so the row reports true and the test rests on the error
             // codes checked below.
             port->setDtr(true);
             return true;
         }},
        {"setRts", [&] {
             port->setRts(false);
             return true;
         }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        port->clearError();
        EXPECT_TRUE(row.failed());
        EXPECT_EQ(port->getLastError(), UnsupportedOperationError);
        EXPECT_EQ(port->getLastSystemError(), ENOTTY);
    }
    port->clearError();
    EXPECT_EQ(port->getLastSystemError(), 0);
}

// ---------------------------------------------------------------------------
// Modem lines through the stand-in

TEST_F(LineControl, ModemLinesMapEveryStatusBit)
{
    openPort();
    struct Row
    {
        int tiocm;
        int lines;
    };
    // The single-bit rows show which line each bit maps to, and the combined rows show that bits
    // add up: CTS, CAR and DTR together give exactly those three lines.
    const Row rows[] = {
        {0, 0},
        {TIOCM_DTR, ModemLineDtr},
        {TIOCM_RTS, ModemLineRts},
        {TIOCM_CTS, ModemLineCts},
        {TIOCM_DSR, ModemLineDsr},
        {TIOCM_CAR, ModemLineDcd},
        {TIOCM_RNG, ModemLineRi},
        {TIOCM_LE | TIOCM_ST | TIOCM_SR, 0}, // lines the mask does not name
        {TIOCM_CTS | TIOCM_CAR | TIOCM_DTR, ModemLineCts | ModemLineDcd | ModemLineDtr},
        {TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG,
         ModemLineDtr | ModemLineRts | ModemLineCts | ModemLineDsr | ModemLineDcd | ModemLineRi},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.tiocm);
        answer(TIOCMGET, givingInt(row.tiocm));
        port->clearError();
        EXPECT_EQ(port->getModemLines(), row.lines);
        EXPECT_EQ(port->getLastError(), NoError);
    }
    // An I/O error must give -1, because 0 is a valid result meaning that no line is raised.
    answer(TIOCMGET, failingWith(EIO));
    EXPECT_EQ(port->getModemLines(), -1);
    EXPECT_EQ(port->getLastError(), ResourceError);
    EXPECT_EQ(port->getLastSystemError(), EIO);
}

TEST_F(LineControl, DtrAndRtsDriveTheirOwnLine)
{
    openPort();
    // A pseudo-terminal refuses both requests, so they need answers for the calls to succeed.
    answer(TIOCMBIS, succeeding());
    answer(TIOCMBIC, succeeding());
    struct Row
    {
        const char* name;
        std::function<void()> call;
        unsigned long request;
        int bit;
    };
    const Row rows[] = {
        {"DTR on", [&] { port->setDtr(true); }, TIOCMBIS, TIOCM_DTR},
        {"DTR off", [&] { port->setDtr(false); }, TIOCMBIC, TIOCM_DTR},
        {"RTS on", [&] { port->setRts(true); }, TIOCMBIS, TIOCM_RTS},
        {"RTS off", [&] { port->setRts(false); }, TIOCMBIC, TIOCM_RTS},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        {
            // Clears the record alone; clearStandIn() would also drop the two answers given above.
            std::lock_guard<std::mutex> lock(g_mutex);
            g_seen.clear();
        }
        port->clearError();
        row.call();
        EXPECT_EQ(port->getLastError(), NoError);
        // TIOCMBIS raises and TIOCMBIC lowers just the lines named in its argument. One request
        // holding a single bit, with none of the opposite kind, shows that the other line was left
        // alone.
        const std::vector<Seen> seen = seenRequests(row.request);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].value, row.bit);
        EXPECT_TRUE(seenRequests(row.request == TIOCMBIS ? TIOCMBIC : TIOCMBIS).empty());
    }
    answer(TIOCMBIS, failingWith(EIO));
    port->setDtr(true);
    EXPECT_EQ(port->getLastError(), ResourceError);
}

TEST_F(LineControl, LinesAskedForBeforeOpenAreSetBeforeTheLineIsConfigured)
{
    // Given before a direct openPort(), because the fixture's openPort() would clear them and the
    // requests of the open itself are what is tested.
    answer(TIOCMBIS, succeeding());
    answer(TIOCMBIC, succeeding());
    // Nothing asked: the open leaves the lines alone.
    ASSERT_TRUE(port->openPort());
    EXPECT_TRUE(seenRequests(TIOCMBIS).empty());
    EXPECT_TRUE(seenRequests(TIOCMBIC).empty());
    port->closePort();

    // On a closed port these calls just store the wanted state, which the next open applies.
    port->setDtr(false);
    port->setRts(true);
    EXPECT_EQ(port->getLastError(), NoError);
    clearStandIn();
    // clearStandIn() removed the answers too, so they have to be given again before the open.
    answer(TIOCMBIS, succeeding());
    answer(TIOCMBIC, succeeding());
    ASSERT_TRUE(port->openPort());
    const std::vector<unsigned long> order = seenOrder();
    // Other noted requests of the open are left out, so the test fixes just the order of the modem
    // lines and the line settings.
    std::vector<unsigned long> lineRequests;
    for (unsigned long r : order)
        if (r == TIOCMBIS || r == TIOCMBIC || r == uartix_detail::kTcsets2)
            lineRequests.push_back(r);
    // At least three, since the settings may be written more than once.
    ASSERT_GE(lineRequests.size(), 3u);
    // DTR was asked low, so its clear comes first; RTS was asked high, so its set follows; the
    // line settings come after both.
    EXPECT_EQ(lineRequests[0], static_cast<unsigned long>(TIOCMBIC));
    EXPECT_EQ(lineRequests[1], static_cast<unsigned long>(TIOCMBIS));
    EXPECT_EQ(lineRequests[2], uartix_detail::kTcsets2);
    EXPECT_EQ(seenRequests(TIOCMBIC).at(0).value, TIOCM_DTR);
    EXPECT_EQ(seenRequests(TIOCMBIS).at(0).value, TIOCM_RTS);
    port->closePort();

    // On a device without modem lines the kept state does not fail the open.
    clearStandIn();
    ASSERT_TRUE(port->openPort());
}

// ---------------------------------------------------------------------------
// RS-485 and low latency through the stand-in

TEST_F(LineControl, Rs485RecordCarriesEveryOption)
{
    openPort();
    answer(TIOCSRS485, succeeding());
    auto settings = [](bool enabled, bool onSend, bool afterSend, unsigned before, unsigned after,
                       bool rx) {
        Rs485Settings s;
        s.enabled = enabled;
        s.rtsOnSend = onSend;
        s.rtsAfterSend = afterSend;
        s.delayBeforeSendMs = before;
        s.delayAfterSendMs = after;
        s.receiveDuringSend = rx;
        return s;
    };
    struct Row
    {
        const char* name;
        Rs485Settings settings;
        unsigned int flags;
        unsigned int before;
        unsigned int after;
    };
    // The "off" row has every other option filled in and still expects zeros, so switching off
    // sends a blank record. The defaults row shows that enabling alone also raises RTS while
    // sending.
    const Row rows[] = {
        {"off", settings(false, true, true, 5, 6, true), 0, 0, 0},
        {"on, defaults", Rs485Settings{true}, SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 0, 0},
        {"RTS low while sending, high after", settings(true, false, true, 0, 0, false),
         SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND, 0, 0},
        {"delays and receiving", settings(true, true, false, 3, 12, true),
         SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RX_DURING_TX, 3, 12},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_seen.clear();
        }
        EXPECT_TRUE(port->setRs485(row.settings));
        const std::vector<Seen> seen = seenRequests(TIOCSRS485);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].rs485.flags, row.flags);
        EXPECT_EQ(seen[0].rs485.delay_rts_before_send, row.before);
        EXPECT_EQ(seen[0].rs485.delay_rts_after_send, row.after);
    }
}

TEST_F(LineControl, LowLatencyChangesOnlyItsFlag)
{
    openPort();
    // All four pairs of old and new state are tried, including the two where nothing changes.
    for (bool wasOn : {false, true})
    {
        for (bool on : {false, true})
        {
            SCOPED_TRACE(testing::Message() << (wasOn ? "on" : "off") << " -> " << on);
            clearStandIn();
            // The two extra flags are bystanders: the port reads the flags, changes one and writes
            // them back, and these must survive.
            const int before = ASYNC_SPD_HI | ASYNC_SKIP_TEST | (wasOn ? ASYNC_LOW_LATENCY : 0);
            // Stands for the driver's current settings. The record is zeroed first so that no
            // field reaches the port uninitialised.
            answer(TIOCGSERIAL, [before](void* arg) {
                auto* serial = static_cast<serial_struct*>(arg);
                *serial = serial_struct{};
                serial->flags = before;
                return 0;
            });
            answer(TIOCSSERIAL, succeeding());
            EXPECT_TRUE(port->setLowLatency(on));
            const std::vector<Seen> seen = seenRequests(TIOCSSERIAL);
            ASSERT_EQ(seen.size(), 1u);
            // With the flag on before and off asked, the low-latency bit goes and the other two
            // stay; with on asked, all three are written.
            EXPECT_EQ(seen[0].value, (before & ~ASYNC_LOW_LATENCY) | (on ? ASYNC_LOW_LATENCY : 0));
        }
    }
    // A driver that refuses the write fails the call.
    answer(TIOCSSERIAL, failingWith(EPERM));
    // The TIOCGSERIAL answer of the last loop pass is still in place, so reading the flags works
    // and the write is the step that fails.
    EXPECT_FALSE(port->setLowLatency(true));
    EXPECT_EQ(port->getLastError(), SystemError);
    EXPECT_EQ(port->getLastSystemError(), EPERM);
}

// ---------------------------------------------------------------------------
// What a real driver reports: line-error counters and the rate it runs at

namespace
{

// Fields not named here are set to zero. The plain ints are stored as given, so -1 stands for a
// counter one step before it wraps to 0.
Answer givingCounts(int brk, int frame, int parity, int overrun, int bufOverrun)
{
    return [=](void* arg) {
        auto* icount = static_cast<serial_icounter_struct*>(arg);
        *icount = serial_icounter_struct{};
        icount->brk = brk;
        icount->frame = frame;
        icount->parity = parity;
        icount->overrun = overrun;
        icount->buf_overrun = bufOverrun;
        return 0;
    };
}

} // namespace

TEST_F(LineControl, LineErrorsCountFromTheOpenAcrossACounterWrap)
{
    // The kernel counts from boot: what it had at the open is not the port's.
    answer(TIOCGICOUNT, givingCounts(5, 1, -1, 3, 4));
    ASSERT_TRUE(port->openPort());
    answer(TIOCGICOUNT, givingCounts(7, 11, 1, 3, 9));
    LineErrorCounts counts;
    ASSERT_TRUE(port->getLineErrorCounts(counts));
    // Each count is the present value less the one taken at the open: breaks 7 - 5 = 2, framing 11
    // - 1 = 10, overruns 3 - 3 = 0, buffer overruns 9 - 4 = 5. Unsigned subtraction keeps this
    // right across a wrap.
    EXPECT_EQ(counts.breaks, 2u);
    EXPECT_EQ(counts.framingErrors, 10u);
    EXPECT_EQ(counts.parityErrors, 2u); // -1 (0xFFFFFFFF) to 1
    EXPECT_EQ(counts.overruns, 0u);
    EXPECT_EQ(counts.bufferOverruns, 5u);

    // A reopen starts from what the counters hold then.
    port->closePort();
    // The same answer serves the reopen and the query after it, so every difference is 0. A
    // baseline kept from the first open would give 2 breaks again.
    ASSERT_TRUE(port->openPort());
    ASSERT_TRUE(port->getLineErrorCounts(counts));
    EXPECT_EQ(counts.breaks, 0u);
    EXPECT_EQ(counts.framingErrors, 0u);
    EXPECT_EQ(counts.bufferOverruns, 0u);
}

TEST_F(LineControl, ActualRateIsWhatTheDriverReports)
{
    port->setBaudRate(16457);
    openPort();
    // A pseudo-terminal keeps the rate as written.
    EXPECT_EQ(port->getActualBaudRate(), 16457);
    // A UART whose divisor gives a rate off by less than 2% says so.
    answer(uartix_detail::kTcgets2, [](void* arg) {
        auto* line = static_cast<uartix_detail::termios2*>(arg);
        *line = uartix_detail::termios2{};
        line->c_cflag = uartix_detail::kBother;
        // Integer arithmetic gives 16127, close to the requested 16457 but clearly different, so
        // the test can tell which of the two is returned.
        line->c_ospeed = 16457 * 49 / 50;
        line->c_ispeed = line->c_ospeed;
        return 0;
    });
    EXPECT_EQ(port->getActualBaudRate(), 16457 * 49 / 50);
    // The configured rate stays what was asked for; the driver's figure does not overwrite it.
    EXPECT_EQ(port->getBaudRate(), 16457);
    answer(uartix_detail::kTcgets2, failingWith(EIO));
    EXPECT_EQ(port->getActualBaudRate(), -1);
    EXPECT_EQ(port->getLastError(), ResourceError);
}

// ---------------------------------------------------------------------------
// Break, discard, drain and the counts on a pty

TEST_F(LineControl, BreakIsSetAndReleased)
{
    openPort();
    // One request starts the break and one ends it, with no other noted request between them.
    EXPECT_TRUE(port->sendBreak(5));
    EXPECT_EQ(seenOrder(), (std::vector<unsigned long>{TIOCSBRK, TIOCCBRK}));

    clearStandIn();
    EXPECT_TRUE(port->setBreakEnabled(true));
    EXPECT_TRUE(port->setBreakEnabled(false));
    EXPECT_EQ(seenOrder(), (std::vector<unsigned long>{TIOCSBRK, TIOCCBRK}));

    clearStandIn();
    // A length of 0 is refused before the device is touched, as the empty record shows.
    EXPECT_FALSE(port->sendBreak(0));
    EXPECT_EQ(port->getLastError(), InvalidParameterError);
    EXPECT_TRUE(seenOrder().empty());

    // When the break cannot start there is nothing to release, so no TIOCCBRK may follow.
    answer(TIOCSBRK, failingWith(ENOTTY));
    EXPECT_FALSE(port->sendBreak(5));
    EXPECT_EQ(port->getLastError(), UnsupportedOperationError);
    EXPECT_TRUE(seenRequests(TIOCCBRK).empty());
}

TEST_F(LineControl, CloseEndsALongBreakAndReleasesIt)
{
    openPort();
    std::atomic<bool> done{false};
    bool result = true;
    std::thread breaker([&] {
        // Ten minutes is far longer than the test should run, so a prompt return can only come
        // from the close.
        result = port->sendBreak(10u * 60u * 1000u);
        done = true;
    });
    // Closing before the break has begun would make sendBreak() fail on a closed port and test
    // nothing.
    ASSERT_TRUE(waitFor([] { return !seenRequests(TIOCSBRK).empty(); }));
    port->closePort();
    EXPECT_TRUE(waitFor([&] { return done.load(); }));
    breaker.join();
    // result is a plain bool; reading it is sound because join() has ordered it after the thread's
    // write.
    EXPECT_FALSE(result);
    EXPECT_EQ(port->getLastError(), NotOpenError);
    // The closing call and the ending sendBreak() could each release the break; exactly one
    // release may be sent.
    EXPECT_EQ(seenRequests(TIOCCBRK).size(), 1u);
}

// A discard that comes while a receive pass has read bytes and not stored
// them yet drops those bytes too: they were waiting when it was asked.
TEST_F(LineControl, BytesReadJustBeforeADiscardGoWithIt)
{
    openPort();
    struct stat st;
    // The test's own slave descriptor names the same terminal as the port's, so it gives the
    // device number that read() looks for.
    ASSERT_EQ(::fstat(pty.slave(), &st), 0);
    // Reset before the hold is armed, or a read could pass through at once.
    g_releaseRead = false;
    g_heldDevice = static_cast<unsigned long>(st.st_rdev);
    ASSERT_TRUE(pty.send("stale bytes"));
    ASSERT_TRUE(waitFor([] { return g_readHeld.load(); }));
    // Runs while the receive pass is stopped, when the bytes are neither in the terminal's queue
    // nor in the port's buffer. Emptying those two places would not be enough.
    EXPECT_TRUE(port->discardBuffers(InputBuffer));
    g_releaseRead = true;
    ASSERT_TRUE(waitFor([] { return !g_readHeld.load(); }));
    ASSERT_TRUE(pty.send("new"));
    // Had the held pass still stored its bytes, the result would begin with "stale bytes".
    EXPECT_EQ(testsupport::readAtLeast(*port, 3), "new");
    g_heldDevice = 0;
}

TEST_F(LineControl, DiscardingTheInputDropsWhatWaitsInBothModes)
{
    for (OperateMode mode : {AsynchronousOperate, SynchronousOperate})
    {
        SCOPED_TRACE(mode);
        // Set while the port is closed; each pass opens it afresh in its mode.
        port->setOperateMode(mode);
        openPort();
        ASSERT_TRUE(pty.send("stale bytes"));
        // The 11 bytes of "stale bytes" arrive in their own time. Discarding before all are in
        // could let the rest through afterwards.
        ASSERT_TRUE(waitFor([&] { return port->bytesAvailable() == 11; }));
        EXPECT_TRUE(port->discardBuffers(InputBuffer));
        EXPECT_EQ(port->bytesAvailable(), 0);

        // What comes afterwards comes through, and nothing of before.
        ASSERT_TRUE(pty.send("new"));
        EXPECT_EQ(testsupport::readAtLeast(*port, 3), "new");
        EXPECT_TRUE(port->discardBuffers(OutputBuffer));
        EXPECT_TRUE(port->discardBuffers(AllBuffers));
        port->closePort();
    }
    // 0 is the only other value the enumeration can hold without
    // undefined behaviour (its range is 0..3).
    openPort();
    // Selects neither input nor output, so there is nothing to discard and the call is refused as
    // a bad parameter.
    EXPECT_FALSE(port->discardBuffers(static_cast<BufferDirection>(0)));
    EXPECT_EQ(port->getLastError(), InvalidParameterError);
}

TEST_F(LineControl, BytesAvailableCountsWhatAReadWouldHandOut)
{
    // A minimum the pass never reaches keeps the bytes on the device.
    port->setMinByteReadNotify(100);
    openPort();
    ASSERT_TRUE(pty.send("12345"));
    // Asks the terminal itself through the test's descriptor, so the wait does not depend on the
    // count being tested.
    ASSERT_TRUE(waitFor([&] {
        int waiting = 0;
        return ::ioctl(pty.slave(), FIONREAD, &waiting) == 0 && waiting == 5;
    }));
    EXPECT_EQ(port->bytesAvailable(), 0) << "asynchronous reads take only from the buffer";
    port->setOperateMode(SynchronousOperate);
    // The mode is switched on the open port, and the 5 bytes on the device now count because a
    // synchronous read would fetch them.
    EXPECT_EQ(port->bytesAvailable(), 5);
    char buffer[2];
    ASSERT_EQ(port->readData(buffer, 2), 2);
    EXPECT_EQ(port->bytesAvailable(), 3);
    port->closePort();

    // Bytes the receive thread took count in both modes.
    port->setMinByteReadNotify(1);
    port->setOperateMode(AsynchronousOperate);
    openPort();
    ASSERT_TRUE(pty.send("abcdef"));
    // With a minimum of 1 the receive thread moves all 6 bytes into the port's buffer.
    ASSERT_TRUE(waitFor([&] { return port->bytesAvailable() == 6; }));
    port->setOperateMode(SynchronousOperate);
    // Buffered bytes are added to those on the device, here 6 + 0, so the switch neither loses
    // them nor counts them twice.
    EXPECT_EQ(port->bytesAvailable(), 6);
}

TEST_F(LineControl, BytesToWriteIsTheDeviceOutputQueue)
{
    openPort();
    EXPECT_EQ(port->bytesToWrite(), 0); // a pty passes every byte on at once
    answer(TIOCOUTQ, givingInt(17));
    EXPECT_EQ(port->bytesToWrite(), 17);
    answer(TIOCOUTQ, failingWith(EIO));
    EXPECT_EQ(port->bytesToWrite(), -1);
    EXPECT_EQ(port->getLastError(), ResourceError);
}

TEST_F(LineControl, DrainWaitsUntilTheQueueIsEmptyAndCloseEndsTheWait)
{
    openPort();
    // The real output queue is empty, so this returns without waiting.
    EXPECT_TRUE(port->drainOutput());

    clearStandIn();
    // Shared because the answer is copied into the map and again for each call; all copies must
    // count down the same number.
    auto left = std::make_shared<std::atomic<int>>(3);
    answer(TIOCOUTQ, [left](void* arg) {
        // Reports 3, 2, 1 and then 0, as a queue that loses one byte between two looks.
        const int now = left->load();
        *static_cast<int*>(arg) = now;
        if (now > 0)
            --*left;
        return 0;
    });
    EXPECT_TRUE(port->drainOutput());
    EXPECT_EQ(left->load(), 0);
    // Four looks, for 3, 2, 1 and 0: the drain stops at the first 0 and asks no more.
    EXPECT_EQ(seenRequests(TIOCOUTQ).size(), 4u);

    answer(TIOCOUTQ, givingInt(100));
    std::atomic<bool> done{false};
    bool result = true;
    std::thread drainer([&] {
        result = port->drainOutput();
        done = true;
    });
    // The 4 requests from before are still in the record, so 6 means that the second drain has
    // looked at least twice and is really waiting.
    ASSERT_TRUE(waitFor([] { return seenRequests(TIOCOUTQ).size() >= 6; }));
    EXPECT_FALSE(done.load());
    port->closePort();
    EXPECT_TRUE(waitFor([&] { return done.load(); }));
    drainer.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(port->getLastError(), NotOpenError);
}

TEST_F(LineControl, WriteWithATimeoutEndsWhereTheLineStopsTakingBytes)
{
    openPort();
    // Nobody reads the far end: the pty takes a few kilobytes, then no more.
    std::string bytes(1 << 18, '\0');
    // i * 7 alone repeats every 256 bytes. The i / 251 term shifts the pattern as it goes, so a
    // lost or repeated block of 256 would show up in the comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    const int size = static_cast<int>(bytes.size());

    // A timeout of 0 hands over what fits at once. The partial count is returned, not -1, although
    // the last error says that time ran out.
    const int taken = port->writeDataWithTimeout(bytes.data(), size, 0);
    ASSERT_GT(taken, 0);
    ASSERT_LT(taken, size);
    EXPECT_EQ(port->getLastError(), TimeoutError);

    // A bounded wait ends too, with the rest unwritten: the pty may take a
    // little more meanwhile, as its own buffers move on.
    port->clearError();
    // Goes on from the first byte not taken, which is correct just because the previous count is
    // exact.
    const int more = port->writeDataWithTimeout(bytes.data() + taken, size - taken, 50);
    ASSERT_GE(more, 0);
    ASSERT_LT(more, size - taken);
    EXPECT_EQ(port->getLastError(), TimeoutError);
    const std::size_t sent = static_cast<std::size_t>(taken + more);

    // The counts are exact: the far end has those bytes and no others.
    EXPECT_TRUE(pty.receive(sent) == bytes.substr(0, sent));

    // Without a limit it waits for a reader, as writeData() does.
    port->clearError();
    std::string rest;
    // The reader needs its own thread because the write below blocks until somebody empties the
    // far end.
    std::thread reader([&] { rest = pty.receive(bytes.size() - sent, 60.0); });
    EXPECT_EQ(port->writeDataWithTimeout(bytes.data() + sent, size - static_cast<int>(sent), -1),
              size - static_cast<int>(sent));
    // rest is filled by the reader thread and may be looked at only after the join.
    reader.join();
    EXPECT_TRUE(rest == bytes.substr(sent));
    EXPECT_EQ(port->getLastError(), NoError);

    // Among negative timeouts -1 means no limit; -2 is refused and nothing is written.
    EXPECT_EQ(port->writeDataWithTimeout(bytes.data(), 1, -2), -1);
    port->closePort();
    // A closed port gives -1 even with a timeout of 0, so it cannot be mistaken for 0 bytes taken.
    EXPECT_EQ(port->writeDataWithTimeout(bytes.data(), 1, 0), -1);
    EXPECT_EQ(port->getLastError(), NotOpenError);
}

// ---------------------------------------------------------------------------
// Exclusive access

namespace
{
// A global because openInChild() takes no arguments; set it before the fork so that the child
// inherits it.
std::string g_childPath;

// In a forked child: 0 when the open is refused as busy.
int openInChild()
{
    // Ends the child by signal if the open blocks, so the parent does not wait for ever.
    alarm(10);
    UartixUnixBase other(g_childPath);
    StderrCapture quiet;
    // 1 means that the open wrongly succeeded and 2 that it failed with some other error, so the
    // exit code tells the cases apart.
    if (other.openPort())
        return 1;
    return other.getLastError() == OpenError ? 0 : 2;
}

// True when the terminal can be opened and locked at this moment. A refused open counts as false,
// which covers TIOCEXCL as well as the lock.
bool lockable(const std::string& path)
{
    // O_NOCTTY keeps the terminal from becoming the controlling one, and O_NONBLOCK keeps the open
    // from waiting for a carrier.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    // flock() belongs to the open file, not the process, so this conflicts with a lock held by a
    // port in the same process. Closing the descriptor drops the lock again, so the check leaves
    // none behind.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return locked;
}
} // namespace

TEST_F(LineControl, SecondOpenerIsRefusedUntilTheFirstCloses)
{
    // The test uses two ports of its own; the fixture's port stays closed and lends just the
    // terminal.
    Uartix first(pty.slavePath());
    ASSERT_TRUE(first.open());
    EXPECT_EQ(exclusiveFlag(pty.slave()), 1);
    EXPECT_FALSE(lockable(pty.slavePath()));

    Uartix second(pty.slavePath());
    std::string err;
    {
        StderrCapture capture;
        EXPECT_FALSE(second.open());
        err = capture.text();
    }
    EXPECT_EQ(second.getLastError(), OpenError);
    // Root passes TIOCEXCL and meets the lock; anyone else meets TIOCEXCL.
    EXPECT_TRUE(second.getLastSystemError() == EWOULDBLOCK || second.getLastSystemError() == EBUSY)
        << second.getLastSystemError();
    EXPECT_EQ(err, "open port error: " + pty.slavePath() + " is busy (locked by another program)\n");

    g_childPath = pty.slavePath();
    // The same refusal must hold between processes, not just between two ports in one.
    EXPECT_EQ(testsupport::exitCodeOfChild(openInChild), 0);

    // The refused opener changed nothing of the first's line.
    ASSERT_TRUE(pty.send("still here"));
    std::string got;
    waitFor([&] {
        char buffer[32];
        const int n = first.readData(buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, static_cast<size_t>(n));
        // "still here" has 10 characters, and they may arrive over several reads.
        return got.size() >= 10;
    });
    EXPECT_EQ(got, "still here");

    first.close();
    // TIOCEXCL outlives the descriptor on a pty: it must be gone.
    EXPECT_EQ(exclusiveFlag(pty.slave()), 0);
    EXPECT_TRUE(lockable(pty.slavePath()));
    // The refused port object itself can be opened once the terminal is free.
    EXPECT_TRUE(second.open());
    second.close();
    EXPECT_TRUE(first.open());
}

TEST_F(LineControl, SharedAccessLetsTwoPortsOpen)
{
    Uartix first(pty.slavePath());
    Uartix second(pty.slavePath());
    // Both give up exclusive access, so neither open marks or locks the terminal against the
    // other.
    first.setExclusiveAccess(false);
    second.setExclusiveAccess(false);
    ASSERT_TRUE(first.open());
    EXPECT_EQ(exclusiveFlag(pty.slave()), 0);
    EXPECT_TRUE(lockable(pty.slavePath()));
    EXPECT_TRUE(second.open());
}

TEST_F(LineControl, CloseFromASlotFreesThePortBeforeItReturns)
{
    // Its slot closes the port from inside the port's own signal, then checks whether the terminal
    // is already free for others.
    class Closer : public sigslot::has_slots<sigslot::multi_threaded_local>
    {
    public:
        UartixUnixBase* port = nullptr;
        std::string path;
        int slave = -1;
        std::atomic<int> excl{-1};
        std::atomic<int> lockedAfter{-1};
        std::atomic<bool> ran{false};
        void onReady()
        {
            // Lets the slot do its work once, even if the signal comes again.
            if (ran.exchange(true))
                return;
            port->closePort();
            // Still on the receive thread: its descriptor is not closed yet.
            int set = -1;
            ::ioctl(slave, TIOCGEXCL, &set);
            // Stored before lockedAfter, which is the value the test waits for, so excl is set by
            // the time it is checked.
            excl = set;
            lockedAfter = lockable(path) ? 1 : 0;
        }
    } closer;
    closer.port = port.get();
    closer.path = pty.slavePath();
    closer.slave = pty.slave();
    // Connected before the open, so the signal for the first byte cannot be missed.
    port->readReady.connect(&closer, &Closer::onReady);
    openPort();
    ASSERT_TRUE(pty.send("x"));
    ASSERT_TRUE(waitFor([&] { return closer.lockedAfter.load() != -1; }));
    EXPECT_EQ(closer.excl.load(), 0);
    EXPECT_EQ(closer.lockedAfter.load(), 1);
}

// ---------------------------------------------------------------------------
// The system cause of the last failure

TEST(LineControlErrors, TheSystemErrorNamesTheCause)
{
    // A writable array, because mkstemp() replaces the X characters in place; the rows below then
    // use the finished path.
    char fileTemplate[] = "/tmp/uartix-linecontrol-XXXXXX";
    const int fileFd = mkstemp(fileTemplate);
    ASSERT_GE(fileFd, 0);
    ::close(fileFd);
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    struct Row
    {
        const char* name;
        std::string path;
        int code;
        int error;
    };
    // The three fail at different points: the missing path and the directory are refused by the
    // open itself, while the plain file opens and then turns out not to be a terminal.
    const Row rows[] = {
        {"missing device", "/dev/uartix-no-such-device", OpenError, ENOENT},
        {"not a terminal", fileTemplate, InvalidParameterError, ENOTTY},
        {"directory", "/tmp", OpenError, EISDIR},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        UartixUnixBase port(row.path);
        StderrCapture quiet;
        EXPECT_FALSE(port.openPort());
        EXPECT_EQ(port.getLastError(), row.code);
        EXPECT_EQ(port.getLastSystemError(), row.error);
        // A later failure without a system cause replaces it.
        EXPECT_EQ(port.readData(nullptr, 0), -1);
        EXPECT_EQ(port.getLastError(), NotOpenError);
        EXPECT_EQ(port.getLastSystemError(), 0);
        port.clearError();
        EXPECT_EQ(port.getLastSystemError(), 0);
    }
    ::unlink(fileTemplate);

    // A refused setting is not a system failure.
    UartixUnixBase port(pty.slavePath());
    // The path is a working terminal, so the refused parity is what makes the open fail, and no
    // system error goes with it.
    port.setParity(ParityMark);
    StderrCapture quiet;
    EXPECT_FALSE(port.openPort());
    EXPECT_EQ(port.getLastError(), InvalidParameterError);
    EXPECT_EQ(port.getLastSystemError(), 0);
}
