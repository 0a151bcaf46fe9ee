#include "wire/TtyTransport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "support/Diagnostics.h"

using namespace tovenar;

namespace uartix_detail
{

namespace
{

// One line on standard error when another holder has the device.
std::string busyMessage(const std::string& name)
{
    return "open port error: " + name + " is busy (locked by another program)\n";
}

bool holdsBack(FlowControl flow)
{
    return flow == FlowHardware || flow == FlowSoftware;
}

} // namespace

std::unique_ptr<TtyTransport> TtyTransport::open(const PortSettings& settings, bool exclusive,
                                                 const WantedLines& lines, ErrorRecord& errors)
{
    const std::string& name = settings.name;
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
    {
        const int openErrno = errno;
        if (openErrno == EBUSY)
        {
            // TIOCEXCL set by another holder.
            diagnose(busyMessage(name));
        }
        else
        {
            char message[256];
            std::snprintf(message, sizeof message, "open port error: Unable to open %s", name.c_str());
            errno = openErrno;
            diagnoseErrno(message);
        }
        errors.record(OpenError, openErrno);
        return nullptr;
    }

    // The descriptor stays non-blocking, as opened (no call here clears
    // O_NONBLOCK): every wait is a poll() that the session's wake-up
    // descriptor can end, so no read or write holds up a close.

    // Locked before anything is changed, so that a busy device keeps the
    // settings its holder gave it.
    if (exclusive && lockExclusive(fd) == -1)
    {
        const int error = errno;
        diagnose(busyMessage(name));
        ::close(fd);
        errors.record(OpenError, error);
        return nullptr;
    }
    std::unique_ptr<TtyTransport> tty(new TtyTransport(fd, exclusive));

    // The lines asked for before open(), as early as possible; a device
    // without modem lines is simply left as it is.
    if (lines.dtr >= 0)
        uartix_detail::setModemLine(fd, ModemLineDtr, lines.dtr != 0);
    if (lines.rts >= 0)
        uartix_detail::setModemLine(fd, ModemLineRts, lines.rts != 0);

    if (uartSet(fd, settings.baudRate, settings.parity, settings.dataBits, settings.stopbits,
                settings.flowControl, &tty->m_saved) == -1)
    {
        // uartSet() has put the earlier attributes back itself.
        const int error = errno;
        diagnose("uart set failed\n");
        // A setting the library itself refuses has no errno: its words say why.
        errors.record(InvalidParameterError, error,
                      error == 0 ? lineRefusal(settings.parity, settings.dataBits, settings.stopbits,
                                               settings.flowControl)
                                 : std::string());
        return nullptr;
    }
    // A device without the flag (none is known) simply keeps what it has.
    if (lines.hangUpOnClose >= 0)
        uartix_detail::setHangUpOnClose(fd, lines.hangUpOnClose != 0);
    uartix_detail::lineErrorCounts(fd, tty->m_countsAtOpen);
    tty->m_flowControlled = holdsBack(settings.flowControl);
    return tty;
}

int TtyTransport::reconfigure(const PortSettings& settings)
{
    // The bytes waiting on the line came for the application; the
    // attributes from before the open are not this call's to replace.
    if (uartSet(descriptor(), settings.baudRate, settings.parity, settings.dataBits, settings.stopbits,
                settings.flowControl, nullptr, WaitingInput::Keep) == -1)
    {
        // uartSet() has put the earlier attributes back itself. No errno (a
        // setting refused before the device was asked) or EINVAL (the
        // device refused, or runs at another rate) is a refusal; anything
        // else is the device failing.
        return errno == 0 || errno == EINVAL ? kRefused : -1;
    }
    m_flowControlled = holdsBack(settings.flowControl);
    return 0;
}

int TtyTransport::setHangUpOnClose(bool on)
{
    return uartix_detail::setHangUpOnClose(descriptor(), on);
}

TtyTransport::~TtyTransport()
{
    // Here, while the lock can still be released through this class.
    closeWire();
}

ssize_t TtyTransport::readSome(char* data, std::size_t size)
{
    return ::read(descriptor(), data, size);
}

int TtyTransport::writeAll(const char* data, int size, bool& failed, int timeoutMs)
{
    return writeRaw(data, size, false, failed, timeoutMs);
}

ssize_t TtyTransport::writeSome(const char* data, std::size_t size)
{
    return ::write(descriptor(), data, size);
}

void TtyTransport::releaseExclusive()
{
    if (m_locked)
        unlockExclusive(descriptor());
    m_locked = false;
}

void TtyTransport::restoreLine()
{
    uartix_detail::restoreLine(descriptor(), m_saved);
}

int TtyTransport::modemLines()
{
    return uartix_detail::modemLines(descriptor());
}

int TtyTransport::setModemLine(ModemLine line, bool on)
{
    return uartix_detail::setModemLine(descriptor(), line, on);
}

int TtyTransport::sendBreak(long long ns)
{
    // Writes wait for the break: bytes sent in the middle would cut it short.
    IAutoLock lock(&writeLock());
    if (uartix_detail::setBreak(descriptor(), true) == -1)
        return -1;
    // Timed here, not by tcsendbreak's quarter seconds; a close ends it early.
    wait().sleep(ns);
    const int released = uartix_detail::setBreak(descriptor(), false);
    return wait().stopping() ? -1 : released;
}

int TtyTransport::setBreak(bool on)
{
    return uartix_detail::setBreak(descriptor(), on);
}

int TtyTransport::flushQueues(BufferDirection direction)
{
    return uartix_detail::flushQueues(descriptor(), direction);
}

int TtyTransport::outputQueue()
{
    return uartix_detail::outputQueue(descriptor());
}

bool TtyTransport::transmitterEmpty()
{
    return uartix_detail::transmitterEmpty(descriptor());
}

int TtyTransport::setRs485(const Rs485Settings& settings)
{
    return uartix_detail::setRs485(descriptor(), settings);
}

int TtyTransport::setLowLatency(bool on)
{
    if (uartix_detail::setLowLatency(descriptor(), on) == -1)
        return -1;
    // The flag alone does not reach a 16550's FIFO, which holds bytes back
    // until its trigger level or its own time-out. Where the driver does
    // not let the level be set, the flag is all there is: not a failure.
    const ReceiveTrigger::Result trigger =
        on ? m_trigger.lower(descriptor()) : m_trigger.restore(descriptor());
    if (trigger == ReceiveTrigger::TriggerRefused)
        diagnoseErrno(on ? "low latency: the receive trigger stays as it was"
                         : "low latency: the receive trigger could not be put back");
    return 0;
}

int TtyTransport::lineErrorCounts(LineErrorCounts& counts)
{
    LineErrorCounts now;
    if (uartix_detail::lineErrorCounts(descriptor(), now) == -1)
        return -1;
    counts = countsSince(m_countsAtOpen, now);
    return 0;
}

int TtyTransport::runningRate()
{
    return uartix_detail::runningRate(descriptor());
}

} // namespace uartix_detail
