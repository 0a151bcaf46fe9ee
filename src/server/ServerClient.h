/**
 * @file ServerClient.h
 * @brief One connection of a served port: its socket, its Telnet codec
 *        (none in raw mode) and the bytes waiting to go to it.
 *
 * Used on the server's loop thread only.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_SERVERCLIENT_H
#define UARTIX_SERVERCLIENT_H

#include <cstddef>
#include <memory>
#include <string>

#include "network/TelnetCodec.h"

namespace uartix_detail
{

class ServerClient
{
public:
    /// Takes @p fd, a connected non-blocking socket.
    ServerClient(int fd, int id, bool telnet);
    ~ServerClient();

    ServerClient(const ServerClient&) = delete;
    ServerClient& operator=(const ServerClient&) = delete;

    int fd() const { return m_fd; }
    int id() const { return m_id; }
    /// Null in raw mode.
    TelnetCodec* codec() { return m_codec.get(); }

    /// Queues device bytes, escaped for Telnet where the connection speaks it.
    void queueData(const char* data, std::size_t size);
    /// Queues bytes as they are (Telnet commands and answers).
    void queueRaw(const std::string& bytes);
    /// Bytes queued and not yet sent.
    std::size_t pending() const { return m_out.size() - m_sent; }
    /// Sends what the socket takes now; false when the connection failed.
    bool flush();

    /// The client asked the server to hold its data back (FLOWCONTROL-SUSPEND).
    bool suspended = false;
    /// The modem lines the client wants NOTIFY-MODEMSTATE for.
    unsigned char modemMask = 0xFF;
    /// The client closed its sending side: nothing more to read.
    bool readClosed = false;
    /// The connection failed or is to be closed.
    bool failed = false;
    /// The modem state was sent once the client agreed to COM-PORT-OPTION.
    bool modemStateSent = false;

private:
    int m_fd;
    int m_id;
    std::unique_ptr<TelnetCodec> m_codec;
    std::string m_out;
    std::size_t m_sent = 0;
};

} // namespace uartix_detail

#endif // UARTIX_SERVERCLIENT_H
