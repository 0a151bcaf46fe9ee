// Every setting in one value: getSettings() says what the individual
// getters say, setSettings() does what the individual setters do, and the
// receive driver is one choice behind the two older switches.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <string>

#include "TestSupport.h"
#include "Uartix/SerialPort.h"

using namespace tovenar;
using testsupport::PtyPair;
using testsupport::waitFor;

namespace
{

/// A value with every field away from its default.
UartixSettings unusual()
{
    // A field that setSettings() dropped would keep its default and show up as a difference, so a
    // field added to the settings needs a value here that is not its default.
    UartixSettings s;
    s.portName = "/dev/ttyUSB7";
    s.baudRate = 57600;
    s.parity = ParityEven;
    s.dataBits = DataBits7;
    s.stopBits = StopTwo;
    s.flowControl = FlowHardware;
    s.readBufferSize = 1000;
    s.operateMode = SynchronousOperate;
    s.exclusiveAccess = false;
    s.dtrAtOpen = AtOpen::Off;
    s.rtsAtOpen = AtOpen::On;
    s.hangUpOnClose = AtOpen::Off;
    // Not a whole number of milliseconds, so the millisecond getter has something to round: 1750
    // us must read as 2 there and stay 1750 in the microsecond getter.
    s.readInterval = {IntervalUnit::Microseconds, 1750.0, false};
    s.minByteReadNotify = 8;
    s.receiveDriver = ReceiveDriver::SharedLoop;
    s.autoReconnect = true;
    return s;
}

// Compares field by field with EXPECT, so one run reports each field that differs instead of
// stopping at the first. A field missing from this list goes unchecked in the tests that rely on
// it.
void expectSame(const UartixSettings& a, const UartixSettings& b)
{
    EXPECT_EQ(a.portName, b.portName);
    EXPECT_EQ(a.baudRate, b.baudRate);
    EXPECT_EQ(a.parity, b.parity);
    EXPECT_EQ(a.dataBits, b.dataBits);
    EXPECT_EQ(a.stopBits, b.stopBits);
    EXPECT_EQ(a.flowControl, b.flowControl);
    EXPECT_EQ(a.readBufferSize, b.readBufferSize);
    EXPECT_EQ(a.operateMode, b.operateMode);
    EXPECT_EQ(a.exclusiveAccess, b.exclusiveAccess);
    EXPECT_EQ(a.dtrAtOpen, b.dtrAtOpen);
    EXPECT_EQ(a.rtsAtOpen, b.rtsAtOpen);
    EXPECT_EQ(a.hangUpOnClose, b.hangUpOnClose);
    EXPECT_EQ(a.readInterval.unit, b.readInterval.unit);
    EXPECT_DOUBLE_EQ(a.readInterval.value, b.readInterval.value);
    EXPECT_EQ(a.readInterval.modbusRule, b.readInterval.modbusRule);
    EXPECT_EQ(a.minByteReadNotify, b.minByteReadNotify);
    EXPECT_EQ(a.receiveDriver, b.receiveDriver);
    EXPECT_EQ(a.autoReconnect, b.autoReconnect);
}

TEST(Settings, ANewPortHasTheDefaultsOfTheValue)
{
    Uartix port("/dev/ttyUSB3");
    UartixSettings expected;
    expected.portName = "/dev/ttyUSB3";
    expectSame(port.getSettings(), expected);
}

TEST(Settings, SetSettingsIsWhatTheSettersDoAndComesBackWhole)
{
    Uartix port;
    const UartixSettings wanted = unusual();
    port.setSettings(wanted);
    expectSame(port.getSettings(), wanted);

    // The individual getters say the same.
    EXPECT_EQ(port.getPortName(), wanted.portName);
    EXPECT_EQ(port.getBaudRate(), wanted.baudRate);
    EXPECT_EQ(port.getParity(), wanted.parity);
    EXPECT_EQ(port.getDataBits(), wanted.dataBits);
    EXPECT_EQ(port.getStopBits(), wanted.stopBits);
    EXPECT_EQ(port.getFlowControl(), wanted.flowControl);
    EXPECT_EQ(port.getReadBufferSize(), wanted.readBufferSize);
    // The capacity is the size asked for, not rounded to a power of two, and it can be read
    // although this port was never opened.
    EXPECT_EQ(port.getReadBufferCapacity(), 1000u);
    EXPECT_FALSE(port.getExclusiveAccess());
    EXPECT_EQ(port.getReadIntervalTimeoutUs(), 1750u);
    EXPECT_EQ(port.getReadIntervalTimeout(), 2u); // in milliseconds, rounded up
    EXPECT_TRUE(port.isSharedReceiveLoop());
    // The shared loop counts as library-driven reception, so this switch reads true together with
    // the one above; only the Caller driver turns it off.
    EXPECT_TRUE(port.isReceiveThreadEnabled());
    EXPECT_TRUE(port.isAutoReconnect());

    // Keep asks for nothing again, as on a new port.
    UartixSettings keep = wanted;
    // Applied to the same port on purpose: the On and Off stored by the first call must be
    // overwritten by Keep, not merged with it.
    keep.dtrAtOpen = keep.rtsAtOpen = keep.hangUpOnClose = AtOpen::Keep;
    port.setSettings(keep);
    expectSame(port.getSettings(), keep);
}

TEST(Settings, TheReadIntervalComesBackInTheUnitItWasGivenIn)
{
    struct Case
    {
        ReadInterval interval;
        unsigned long long us; // at 9600 8N1: a character is 10 bits
    };
    // At 9600 baud a 10-bit character lasts 1041.67 us, so 3.5 characters make 3645.83 and 1.5
    // make 1562.5, expected as 3646 and 1563. The rate and frame are the defaults of the settings
    // value; changing those defaults changes these numbers.
    const Case cases[] = {
        {{IntervalUnit::Milliseconds, 30.0, false}, 30000},
        {{IntervalUnit::Microseconds, 1750.0, false}, 1750},
        {{IntervalUnit::Characters, 3.5, false}, 3646},
        {{IntervalUnit::Characters, 1.5, true}, 1563}, // the Modbus rule only counts above 19200
        {{IntervalUnit::Milliseconds, 0.0, false}, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.us);
        // A new port for each case, so no interval left by the case before can satisfy the checks.
        Uartix port;
        UartixSettings s;
        s.readInterval = c.interval;
        port.setSettings(s);
        const ReadInterval got = port.getSettings().readInterval;
        EXPECT_EQ(got.unit, c.interval.unit);
        EXPECT_DOUBLE_EQ(got.value, c.interval.value);
        EXPECT_EQ(got.modbusRule, c.interval.modbusRule);
        EXPECT_EQ(port.getReadIntervalTimeoutUs(), c.us);
    }
}

TEST(Settings, OnAnOpenPortTheLineWaitsForReconfigureAndTheBufferIsReplaced)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Uartix port(pty.slavePath());
    ASSERT_TRUE(port.open());
    ASSERT_TRUE(pty.send("old"));
    // The three bytes must be in the port's own buffer before the settings change; otherwise the
    // later count of 0 could just mean that they had not arrived yet.
    ASSERT_TRUE(waitFor([&] { return port.bytesAvailable() == 3; }));

    // Starting from the current settings keeps the port name and the rest as they are, so only the
    // rate and the buffer size change.
    UartixSettings s = port.getSettings();
    s.baudRate = 38400;
    s.readBufferSize = 256;
    port.setSettings(s);
    // Stored, as setBaudRate() stores: the line keeps its rate until
    // reconfigure(); the buffer is replaced at once, as init() replaces it.
    EXPECT_EQ(port.getBaudRate(), 38400);
    EXPECT_EQ(port.getActualBaudRate(), 9600);
    // The three unread bytes went with the old buffer, so a caller that wants them must read
    // before changing the size.
    EXPECT_EQ(port.bytesAvailable(), 0);
    EXPECT_EQ(port.getReadBufferCapacity(), 256u);
    EXPECT_TRUE(port.isOpened());
    ASSERT_TRUE(port.reconfigure()) << port.getLastErrorString();
    EXPECT_EQ(port.getActualBaudRate(), 38400);
}

TEST(ReceiveDriver, IsOneChoiceBehindTheTwoSwitches)
{
    struct Case
    {
        bool ownThread;
        bool shared;
        ReceiveDriver driver;
    };
    // The fourth pair was always taken as the application's own loop.
    const Case cases[] = {{true, false, ReceiveDriver::OwnThread},
                          {true, true, ReceiveDriver::SharedLoop},
                          {false, false, ReceiveDriver::Caller},
                          {false, true, ReceiveDriver::Caller}};
    for (const Case& c : cases)
    {
        Uartix port;
        port.setReceiveThreadEnabled(c.ownThread);
        port.setSharedReceiveLoop(c.shared);
        EXPECT_EQ(port.getReceiveDriver(), c.driver) << c.ownThread << c.shared;
        // Setting the driver rewrites both switches. For the pair false and true the driver reads
        // Caller, and setting Caller then clears the shared switch too, which the checks below
        // rely on.
        port.setReceiveDriver(c.driver);
        EXPECT_EQ(port.getReceiveDriver(), c.driver);
        EXPECT_EQ(port.isReceiveThreadEnabled(), c.driver != ReceiveDriver::Caller);
        EXPECT_EQ(port.isSharedReceiveLoop(), c.driver == ReceiveDriver::SharedLoop);
    }
}

TEST(ReceiveDriver, EachDriverRunsThePasses)
{
    for (const ReceiveDriver driver : {ReceiveDriver::OwnThread, ReceiveDriver::SharedLoop, ReceiveDriver::Caller})
    {
        SCOPED_TRACE(static_cast<int>(driver));
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        Uartix port(pty.slavePath());
        port.setReceiveDriver(driver);
        // Atomic because the slot may run on a receiving thread while the test thread reads the
        // count.
        std::atomic<int> ready{0};
        // The handle has to be kept: a connected callable is dropped as soon as its handle is
        // destroyed.
        sigslot::connection c = port.readReady.connect([&] { ++ready; });
        ASSERT_TRUE(port.open());
        ASSERT_TRUE(pty.send("abc"));
        if (driver == ReceiveDriver::Caller)
        {
            // Nothing reads until the application runs a pass.
            pollfd p = {port.getReceiveDescriptor(), POLLIN, 0};
            // Waiting for the descriptor to become readable proves that the bytes have arrived, so
            // a count of 0 afterwards means that nobody read them, not that they were late.
            ASSERT_EQ(::poll(&p, 1, 5000), 1);
            EXPECT_EQ(ready.load(), 0);
            EXPECT_EQ(port.runReceivePass(), 3);
        }
        else
        {
            EXPECT_EQ(port.runReceivePass(), -1) << "a pass of the application's beside the library's";
        }
        // Both conditions are needed, since the first notification may come before all three bytes
        // are buffered. With the Caller driver the pass above has already read them.
        EXPECT_TRUE(waitFor([&] { return ready.load() > 0 && port.bytesAvailable() == 3; }));
        // The port is declared before the counter and so outlives it; the slot refers to the
        // counter and is taken off while both still exist.
        c.disconnect();
    }
}

} // namespace
