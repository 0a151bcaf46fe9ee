#include "network/NetworkPortOpener.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "support/AbortableWait.h"
#include "network/TcpConnector.h"

using namespace tovenar;

namespace uartix_detail
{

namespace
{

using Clock = std::chrono::steady_clock;

/// Sends all of @p bytes; 0 or an errno value.
int sendAll(int fd, int abortFd, const std::string& bytes, Clock::time_point deadline)
{
    std::size_t sent = 0;
    while (sent < bytes.size())
    {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
        {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return errno;
        if (const int waited = waitOrAbort(fd, POLLOUT, abortFd, deadline))
            return waited;
    }
    return 0;
}

/// The newest data bytes up to a limit, in @p out: once full, @p out is a
/// ring whose oldest byte is at m_head, put in order by finish().
class NewestBytes
{
public:
    NewestBytes(std::string& out, std::size_t limit, unsigned long long& dropped, std::size_t& mostKept)
        : m_out(out), m_limit(limit), m_dropped(dropped), m_mostKept(mostKept)
    {
    }

    void append(const char* data, std::size_t size)
    {
        if (size > m_limit)
        {
            m_dropped += size - m_limit;
            data += size - m_limit;
            size = m_limit;
        }
        while (size > 0)
        {
            std::size_t take;
            if (m_out.size() < m_limit)
            {
                take = std::min(size, m_limit - m_out.size());
                m_out.append(data, take);
            }
            else
            {
                take = std::min(size, m_limit - m_head);
                std::memcpy(&m_out[m_head], data, take);
                m_dropped += take;
                m_head = (m_head + take) % m_limit;
            }
            data += take;
            size -= take;
        }
        m_mostKept = std::max(m_mostKept, m_out.size());
    }

    void finish()
    {
        std::rotate(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(m_head), m_out.end());
        m_head = 0;
    }

private:
    std::string& m_out;
    const std::size_t m_limit;
    unsigned long long& m_dropped;
    std::size_t& m_mostKept;
    std::size_t m_head = 0;
};

/// Reads and decodes until @p done() or the deadline, answering the
/// server as it goes; data bytes go to @p early. 0 (also on the deadline:
/// a silent server is not an error) or an errno value.
int exchange(int fd, int abortFd, Clock::time_point deadline, TelnetCodec& telnet,
             NewestBytes& early, const std::function<bool()>& done)
{
    char block[512];
    while (!done())
    {
        const int waited = waitOrAbort(fd, POLLIN, abortFd, deadline);
        if (waited == ETIMEDOUT)
            return 0;
        if (waited != 0)
            return waited;
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n == 0)
            return ECONNRESET; // the server hung up on us
        if (n < 0)
        {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return errno;
        }
        early.append(block, telnet.decode(block, static_cast<std::size_t>(n)));
        const std::string replies = telnet.takeReplies();
        if (const int error = sendAll(fd, abortFd, replies, deadline))
            return error;
    }
    return 0;
}

} // namespace

std::string NetworkPortOpener::lineCommands(const Line& line)
{
    std::string out = TelnetCodec::baudRate(static_cast<std::uint32_t>(line.baudRate));
    out += TelnetCodec::command(TelnetCodec::kSetDataSize, static_cast<unsigned char>(line.dataBits));
    out += TelnetCodec::command(TelnetCodec::kSetParity, TelnetCodec::parityValue(line.parity));
    out += TelnetCodec::command(TelnetCodec::kSetStopSize, TelnetCodec::stopSizeValue(line.stopbits));
    out += TelnetCodec::command(TelnetCodec::kSetControl, TelnetCodec::flowValue(line.flowControl));
    return out;
}

int NetworkPortOpener::open(const NetworkAddress& address, const Line& line, int abortFd,
                            Opened& opened, std::string& reason)
{
    const int fd = TcpConnector::connect(address, abortFd, reason);
    if (fd == -1 || address.protocol() != NetworkAddress::Rfc2217)
        return fd;

    auto telnet = std::make_unique<TelnetCodec>();
    NewestBytes early(opened.early, opened.earlyLimit, opened.earlyDropped, opened.earlyMostKept);
    int error = sendAll(fd, abortFd, telnet->greeting(),
                        Clock::now() + std::chrono::milliseconds(kAnswerWaitMs));
    if (error == 0)
        error = exchange(fd, abortFd, Clock::now() + std::chrono::milliseconds(kAnswerWaitMs),
                         *telnet, early, [&] { return telnet->comPortAnswered(); });
    if (error == 0 && telnet->comPortAccepted())
    {
        // Every modem-line change is worth a notification to us.
        const std::string requests =
            lineCommands(line) + TelnetCodec::command(TelnetCodec::kSetModemStateMask, 0xFF);
        error = sendAll(fd, abortFd, requests, Clock::now() + std::chrono::milliseconds(kAnswerWaitMs));
        // The line settings are in force once the server has answered them,
        // so that the first bytes written go out at the asked rate.
        const unsigned char asked[] = {TelnetCodec::kSetBaudRate, TelnetCodec::kSetDataSize,
                                       TelnetCodec::kSetParity, TelnetCodec::kSetStopSize,
                                       TelnetCodec::kSetControl};
        if (error == 0)
            error = exchange(fd, abortFd, Clock::now() + std::chrono::milliseconds(kAnswerWaitMs),
                             *telnet, early, [&] {
                                 for (unsigned char command : asked)
                                     if (telnet->answers(command) == 0)
                                         return false;
                                 return true;
                             });
    }
    early.finish();
    if (error != 0)
    {
        ::close(fd);
        reason = error == ECANCELED ? "closed while connecting" : std::strerror(error);
        errno = error;
        return -1;
    }
    opened.telnet = std::move(telnet);
    return fd;
}

} // namespace uartix_detail
