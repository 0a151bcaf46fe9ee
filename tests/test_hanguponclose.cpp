// Hang-up on close (HUPCL) on a pseudo-terminal: the flag as the device
// holds it, read back with tcgetattr on the test's own descriptor of the
// pty, on an open port, at the next open, after the close, and through the
// port's settings value; and the requests a device or a wire refuses.
#include <gtest/gtest.h>

#include <termios.h>

#include <string>

#include "ScriptedServer.h"
#include "TestSupport.h"
#include "Uartix/SerialPort.h"

using namespace tovenar;
using testsupport::PtyPair;

namespace
{

/// The flag as the pty holds it now; -1 when it cannot be read.
int hupcl(const PtyPair& pty)
{
    termios tio;
    if (::tcgetattr(pty.slave(), &tio) != 0)
        return -1;
    return (tio.c_cflag & HUPCL) != 0 ? 1 : 0;
}

bool presetHupcl(const PtyPair& pty, bool on)
{
    termios tio;
    if (::tcgetattr(pty.slave(), &tio) != 0)
        return false;
    tio.c_cflag = on ? (tio.c_cflag | HUPCL) : (tio.c_cflag & ~static_cast<tcflag_t>(HUPCL));
    return ::tcsetattr(pty.slave(), TCSANOW, &tio) == 0 && hupcl(pty) == (on ? 1 : 0);
}

const char* name(AtOpen a)
{
    return a == AtOpen::Keep ? "Keep" : a == AtOpen::On ? "On" : "Off";
}

} // namespace

TEST(HangUpOnClose, SetAndClearedOnAnOpenPortAndKeptPastItsClose)
{
    // From the opposite state each time, so that a call that changes
    // nothing, or a close that puts the old flag back, shows.
    for (const bool on : {true, false})
    {
        SCOPED_TRACE(on ? "set on an open port" : "cleared on an open port");
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        ASSERT_TRUE(presetHupcl(pty, !on));
        Uartix port(pty.slavePath());
        ASSERT_TRUE(port.open()) << port.getLastErrorString();
        ASSERT_EQ(hupcl(pty), on ? 0 : 1) << "the open changed the flag before it was asked to";

        EXPECT_TRUE(port.setHangUpOnClose(on)) << port.getLastErrorString();
        EXPECT_EQ(hupcl(pty), on ? 1 : 0);
        EXPECT_EQ(port.getSettings().hangUpOnClose, on ? AtOpen::On : AtOpen::Off);
        // Its whole point is what the kernel does at the last close, so the
        // close's putting back the line as it found it leaves this flag.
        port.close();
        EXPECT_EQ(hupcl(pty), on ? 1 : 0) << "the close put the earlier flag back";

        // Flipped once more within one session, the last word stays.
        ASSERT_TRUE(port.open()) << port.getLastErrorString();
        EXPECT_TRUE(port.setHangUpOnClose(!on));
        port.close();
        EXPECT_EQ(hupcl(pty), on ? 0 : 1);
    }
}

TEST(HangUpOnClose, TheWantedFlagReachesTheNextOpenAndKeepLeavesTheDevices)
{
    struct Case
    {
        AtOpen wanted;
        bool throughSettings; // the settings value, or setHangUpOnClose() / nothing
    };
    const Case cases[] = {
        {AtOpen::On, false}, {AtOpen::Off, false}, {AtOpen::Keep, false},
        {AtOpen::On, true},  {AtOpen::Off, true},  {AtOpen::Keep, true},
    };
    for (const Case& c : cases)
        for (const bool deviceHad : {true, false})
        {
            SCOPED_TRACE(std::string(name(c.wanted)) + (c.throughSettings ? " in the settings value" : " by the setter") +
                         (deviceHad ? ", the device had it on" : ", the device had it off"));
            PtyPair pty;
            ASSERT_TRUE(pty.ok());
            ASSERT_TRUE(presetHupcl(pty, deviceHad));
            Uartix port(pty.slavePath());
            if (c.throughSettings)
            {
                UartixSettings s = port.getSettings();
                // Keep after a choice was made takes the choice back.
                port.setHangUpOnClose(!deviceHad);
                s.hangUpOnClose = c.wanted;
                port.setSettings(s);
            }
            else if (c.wanted != AtOpen::Keep)
            {
                EXPECT_TRUE(port.setHangUpOnClose(c.wanted == AtOpen::On));
            }
            EXPECT_EQ(port.getSettings().hangUpOnClose, c.wanted);
            EXPECT_EQ(hupcl(pty), deviceHad ? 1 : 0) << "a closed port's setter touched the device";

            const int expected = c.wanted == AtOpen::Keep ? (deviceHad ? 1 : 0) : c.wanted == AtOpen::On ? 1 : 0;
            ASSERT_TRUE(port.open()) << port.getLastErrorString();
            EXPECT_EQ(hupcl(pty), expected) << "at open";
            port.close();
            EXPECT_EQ(hupcl(pty), expected) << "after the close";
            // And again at a second open, from a device set the other way.
            ASSERT_TRUE(presetHupcl(pty, !deviceHad));
            ASSERT_TRUE(port.open()) << port.getLastErrorString();
            EXPECT_EQ(hupcl(pty), c.wanted == AtOpen::Keep ? (deviceHad ? 0 : 1) : expected) << "at the second open";
            port.close();
        }
}

TEST(HangUpOnClose, ARefusedRequestIsFalseWithTheErrorRecorded)
{
    // A line that has hung up: every request on the descriptor fails. The
    // application's own loop runs the passes, and none runs, so the port is
    // still open when the request comes.
    {
        SCOPED_TRACE("a pty whose far end has gone");
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        Uartix port(pty.slavePath());
        port.setReceiveDriver(ReceiveDriver::Caller);
        ASSERT_TRUE(port.open()) << port.getLastErrorString();
        pty.closeMaster();
        port.clearError();
        EXPECT_FALSE(port.setHangUpOnClose(false));
        EXPECT_NE(port.getLastError(), NoError);
        EXPECT_NE(port.getLastErrorString(), "");
        // The wish is kept for the next open all the same.
        EXPECT_EQ(port.getSettings().hangUpOnClose, AtOpen::Off);
        port.close();
    }
    // A wire without the flag.
    {
        SCOPED_TRACE("socket://");
        testsupport::ScriptedServer server([](testsupport::ScriptedServer&, int) {});
        ASSERT_TRUE(server.ok());
        Uartix port(server.url("socket"));
        ASSERT_TRUE(port.open()) << port.getLastErrorString();
        port.clearError();
        EXPECT_FALSE(port.setHangUpOnClose(false));
        EXPECT_EQ(port.getLastError(), UnsupportedOperationError);
        port.close();
    }
}
