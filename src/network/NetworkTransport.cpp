#include "network/NetworkTransport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/Deadline.h"
#include "support/Diagnostics.h"
#include "wire/LineConfig.h"
#include "network/NetworkAddress.h"
#include "network/NetworkPortOpener.h"

using namespace tovenar;

namespace uartix_detail
{

namespace
{

} // namespace

std::unique_ptr<NetworkTransport> NetworkTransport::open(const PortSettings& settings,
                                                         ConnectGate& gate, ErrorRecord& errors,
                                                         Early& early)
{
    const std::string& name = settings.name;
    NetworkAddress address;
    std::string reason;
    int fd = -1;
    int error = EINVAL;
    NetworkPortOpener::Opened opened;
    if (address.parse(name, reason))
    {
        const int abortFd = gate.begin();
        if (abortFd == -1)
        {
            errors.record(SystemError, errno);
            return nullptr;
        }
        const NetworkPortOpener::Line line = {settings.baudRate, settings.parity, settings.dataBits,
                                              settings.stopbits, settings.flowControl};
        // What the server streams meanwhile is kept as the ring would keep it.
        opened.earlyLimit = early.limit;
        fd = NetworkPortOpener::open(address, line, abortFd, opened, reason);
        error = errno;
        if (gate.end() && fd != -1)
        {
            // Closed just as the connection came: the close wins.
            ::close(fd);
            fd = -1;
            reason = "closed while connecting";
            error = ECANCELED;
        }
    }
    if (fd == -1)
    {
        diagnose("open port error: Unable to open " + name + ": " + reason + "\n");
        errors.record(OpenError, error, reason);
        return nullptr;
    }
    early.bytes.swap(opened.early);
    early.dropped = opened.earlyDropped;
    early.mostKept = opened.earlyMostKept;
    return std::unique_ptr<NetworkTransport>(new NetworkTransport(fd, std::move(opened.telnet)));
}

ssize_t NetworkTransport::readSome(char* data, std::size_t size)
{
    const ssize_t length = ::read(descriptor(), data, size);
    if (length <= 0 || !m_telnet)
        return length;
    std::size_t kept;
    {
        IAutoLock lock(&m_controlMutex);
        kept = m_telnet->decode(data, static_cast<std::size_t>(length));
    }
    if (kept == 0)
    {
        errno = EAGAIN;
        return -1;
    }
    return static_cast<ssize_t>(kept);
}

int NetworkTransport::writeAll(const char* data, int size, bool& failed, int timeoutMs)
{
    return m_telnet ? sendEscaped(data, size, failed, timeoutMs) : writeRaw(data, size, false, failed, timeoutMs);
}

bool NetworkTransport::outputSuspended() const
{
    return m_telnet && m_telnet->outputSuspended();
}

bool NetworkTransport::controlOwed() const
{
    if (!m_telnet)
        return false;
    IAutoLock lock(&m_controlMutex);
    return !m_unsent.empty() || m_telnet->repliesOwed();
}

bool NetworkTransport::sendOwedControl(bool mayWait)
{
    if (!m_telnet)
        return true;
    std::string pending;
    {
        IAutoLock lock(&m_controlMutex);
        // Taken only once the earlier answers are out, so what waits here
        // never exceeds what the decoder owes at one time.
        if (m_unsent.empty())
            m_unsent = m_telnet->takeReplies();
        if (m_unsent.size() > m_mostUnsent.load())
            m_mostUnsent = m_unsent.size();
        pending = m_unsent;
    }
    if (pending.empty())
        return true;
    bool failed = false;
    std::size_t sent = 0;
    if (mayWait)
        sent = static_cast<std::size_t>(writeRaw(pending.data(), static_cast<int>(pending.size()), false, failed));
    else
    {
        while (sent < pending.size())
        {
            const ssize_t n = ::send(descriptor(), pending.data() + sent, pending.size() - sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else
            {
                failed = n == 0 || !wouldBlock(errno);
                break;
            }
        }
    }
    // Only holders of the write lock take from the front: the prefix sent
    // is still the front.
    IAutoLock lock(&m_controlMutex);
    m_unsent.erase(0, std::min(sent, m_unsent.size()));
    return !failed;
}

ssize_t NetworkTransport::writeSome(const char* data, std::size_t size)
{
    // A socket whose server has gone gives EPIPE rather than a signal that
    // would end the process.
    return ::send(descriptor(), data, size, MSG_NOSIGNAL);
}

int NetworkTransport::sendEscaped(const char* data, int size, bool& failed, int timeoutMs)
{
    constexpr int kBlock = 4096;
    const Deadline deadline(timeoutMs);
    std::string encoded;
    int done = 0;
    while (done < size && !failed && !wait().stopping())
    {
        const int chunk = std::min(kBlock, size - done);
        encoded.clear();
        TelnetCodec::escape(data + done, static_cast<size_t>(chunk), encoded);
        const int sent =
            writeRaw(encoded.data(), static_cast<int>(encoded.size()), true, failed, deadline.remainingMs());
        if (sent == static_cast<int>(encoded.size()))
        {
            done += chunk;
            continue;
        }
        // Cut short: count the bytes whose encoding went out in full.
        int out = 0;
        for (int i = 0; i < chunk; ++i)
        {
            out += static_cast<unsigned char>(data[done + i]) == 0xFF ? 2 : 1;
            if (out > sent)
                break;
            ++done;
        }
        // A time-out between the two bytes of an escaped 0xFF: the second
        // is owed, ahead of anything else, or the server would read a
        // command in what follows. The byte counts as written.
        if (out == sent + 1 && static_cast<unsigned char>(data[done]) == 0xFF && !failed)
        {
            IAutoLock lock(&m_controlMutex);
            m_unsent.insert(m_unsent.begin(), static_cast<char>(0xFF));
            ++done;
        }
        break;
    }
    return done;
}

int NetworkTransport::setControl(unsigned char value)
{
    if (!m_telnet || !m_telnet->comPortAccepted())
        return kNotOnThisWire;
    const std::string bytes = TelnetCodec::command(TelnetCodec::kSetControl, value);
    IAutoLock lock(&writeLock());
    bool failed = !sendOwedControl(true);
    if (!failed)
        writeRaw(bytes.data(), static_cast<int>(bytes.size()), false, failed);
    if (failed && errno == 0)
        errno = EIO;
    return failed ? -1 : 0;
}

int NetworkTransport::modemLines()
{
    // What the server last notified, in the bits of RFC 2217.
    const int state = m_telnet ? m_telnet->modemState() : -1;
    if (state < 0)
        return kNotOnThisWire;
    return ((state & 0x10) ? ModemLineCts : 0) | ((state & 0x20) ? ModemLineDsr : 0) |
           ((state & 0x40) ? ModemLineRi : 0) | ((state & 0x80) ? ModemLineDcd : 0);
}

int NetworkTransport::setModemLine(ModemLine line, bool on)
{
    if (line == ModemLineDtr)
        return setControl(on ? TelnetCodec::kDtrOn : TelnetCodec::kDtrOff);
    if (line == ModemLineRts)
        return setControl(on ? TelnetCodec::kRtsOn : TelnetCodec::kRtsOff);
    return kNotOnThisWire;
}

int NetworkTransport::sendBreak(long long ns)
{
    const int started = setBreak(true);
    if (started != 0)
        return started;
    wait().sleep(ns);
    const int released = setBreak(false);
    return wait().stopping() ? -1 : released;
}

int NetworkTransport::setBreak(bool on)
{
    return setControl(on ? TelnetCodec::kBreakOn : TelnetCodec::kBreakOff);
}

int NetworkTransport::outputQueue()
{
    // The socket's own count of bytes not yet sent.
    return uartix_detail::outputQueue(descriptor());
}

int NetworkTransport::reconfigure(const PortSettings& settings)
{
    if (!m_telnet || !m_telnet->comPortAccepted())
        return kNotOnThisWire;
    const unsigned char asked[] = {TelnetCodec::kSetBaudRate, TelnetCodec::kSetDataSize, TelnetCodec::kSetParity,
                                   TelnetCodec::kSetStopSize, TelnetCodec::kSetControl};
    unsigned int before[sizeof asked];
    for (std::size_t i = 0; i < sizeof asked; ++i)
        before[i] = m_telnet->answers(asked[i]);
    const std::string bytes = NetworkPortOpener::lineCommands(
        {settings.baudRate, settings.parity, settings.dataBits, settings.stopbits, settings.flowControl});
    {
        IAutoLock lock(&writeLock());
        bool failed = !sendOwedControl(true);
        if (!failed)
            writeRaw(bytes.data(), static_cast<int>(bytes.size()), false, failed);
        if (failed)
        {
            if (errno == 0)
                errno = EIO;
            return -1;
        }
    }
    // In force once the server has answered every command, so that what is
    // written next goes out with the new settings.
    // On the clock, not by counting looks: a loaded machine's sleeps overrun.
    const Deadline deadline(NetworkPortOpener::kAnswerWaitMs);
    constexpr long long kLookNs = 1000LL * 1000;
    for (;;)
    {
        bool answered = true;
        for (std::size_t i = 0; i < sizeof asked; ++i)
            answered = answered && m_telnet->answers(asked[i]) != before[i];
        if (answered)
            return 0;
        if (wait().stopping())
        {
            errno = ECANCELED;
            return -1;
        }
        if (deadline.passed())
        {
            errno = ETIMEDOUT;
            return -1;
        }
        wait().sleep(kLookNs);
    }
}

} // namespace uartix_detail
