/*
 * Buffers the bytes for one client socket in m_out, where m_sent marks how far flush() has got;
 * queueing never sends, so a flush() must follow, and what the socket refuses waits for the next
 * one.
 */
#include "server/ServerClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace uartix_detail
{

ServerClient::ServerClient(int fd, int id, bool telnet)
    : m_fd(fd), m_id(id), m_codec(telnet ? new TelnetCodec(TelnetCodec::kServerRole) : nullptr)
{
    if (m_codec)
        m_out = m_codec->greeting();
}

ServerClient::~ServerClient()
{
    ::close(m_fd);
}

void ServerClient::queueData(const char* data, std::size_t size)
{
    if (m_codec)
        TelnetCodec::escape(data, size, m_out);
    else
        m_out.append(data, size);
}

void ServerClient::queueRaw(const std::string& bytes)
{
    m_out += bytes;
}

bool ServerClient::flush()
{
    while (m_sent < m_out.size())
    {
        const ssize_t n = ::send(m_fd, m_out.data() + m_sent, m_out.size() - m_sent, MSG_NOSIGNAL);
        if (n > 0)
        {
            m_sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full socket is no failure: the rest stays queued and the result is still true.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        failed = true;
        return false;
    }
    // Sent bytes leave the front once they are most of it, so that a
    // slow client never makes each send copy the whole queue.
    if (m_sent == m_out.size())
    {
        m_out.clear();
        m_sent = 0;
    }
    else if (m_sent > m_out.size() / 2)
    {
        // With 1000 bytes queued and 600 sent, 400 move to the front; with 400 sent, nothing moves
        // yet.
        m_out.erase(0, m_sent);
        m_sent = 0;
    }
    return true;
}

} // namespace uartix_detail
