// A loopback server for one client that plays a script on it: a slow,
// silent or hostile peer of a network port in a few lines of a test.

#ifndef UARTIX_TESTS_SCRIPTEDSERVER_H
#define UARTIX_TESTS_SCRIPTEDSERVER_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "Ser2Net.h" // bindLoopback()

namespace testsupport
{

class ScriptedServer
{
public:
    /// Runs on the server's thread with the accepted client; returns when
    /// done or when a step fails (every step fails once the server stops).
    using Script = std::function<void(ScriptedServer& server, int client)>;

    /// With @p receiveBuffer, the client's socket gets that receive buffer,
    /// so that a script that stops reading makes the port's writes wait soon.
    explicit ScriptedServer(Script script, int receiveBuffer = 0)
        : m_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        if (receiveBuffer > 0)
            ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        const int port = bindLoopback(m_listener);
        if (port > 0 && ::listen(m_listener, 1) == 0)
            m_port = port;
        m_thread = std::thread([this, script] { serve(script); });
    }

    ~ScriptedServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }

    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    bool ok() const { return m_port > 0; }
    std::string url(const char* scheme) const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port);
    }
    /// True once the script has returned.
    bool finished() const { return m_finished.load(); }

    /// Reads until what the client sent contains @p wanted.
    bool readUntil(int client, const std::string& wanted)
    {
        char block[4096];
        while (m_received.find(wanted) == std::string::npos)
        {
            if (!ready(client, POLLIN))
                return false;
            const ssize_t n = ::read(client, block, sizeof block);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return false;
            if (n > 0)
                m_received.append(block, static_cast<size_t>(n));
        }
        return true;
    }

    /// Sends all of @p bytes, waiting for room as long as it takes.
    bool sendAll(int client, const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size())
        {
            const ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (errno != EAGAIN && errno != EINTR)
                return false;
            else if (!ready(client, POLLOUT))
                return false;
        }
        return true;
    }

private:
    /// Waits until @p fd has @p events; false once the server stops.
    bool ready(int fd, short events)
    {
        while (!m_stop.load())
        {
            pollfd p = {fd, events, 0};
            if (::poll(&p, 1, 20) > 0)
                return true;
        }
        return false;
    }

    void serve(const Script& script)
    {
        int client = -1;
        if (ok() && ready(m_listener, POLLIN))
            client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
            script(*this, client);
        m_finished = true;
        // The connection stays until the test is done with it.
        while (!m_stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (client >= 0)
            ::close(client);
    }

    int m_listener;
    int m_port = -1;
    std::string m_received; // the server thread's alone
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};

} // namespace testsupport

#endif // UARTIX_TESTS_SCRIPTEDSERVER_H
