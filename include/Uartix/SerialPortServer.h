/**
 * @file SerialPortServer.h
 * @brief tovenar::UartixServer, a local serial port shared on the network.
 *
 * @code
 *   tovenar::UartixServer server;
 *   tovenar::UartixSettings line;
 *   line.portName = "/dev/ttyUSB0";
 *   line.baudRate = 115200;
 *   server.setPortSettings(line);
 *   server.setListenAddress("7000");         // 127.0.0.1:7000
 *   if (!server.start())
 *       std::printf("%s\n", server.getLastErrorString().c_str());
 * @endcode
 *
 * Clients speak RFC 2217 (Telnet with COM-PORT-OPTION: "rfc2217://host:port"
 * in this library, pyserial and others) or, in raw mode, plain TCP
 * ("socket://host:port"). A client's line settings, DTR, RTS, break and
 * purges reach the device through Uartix::reconfigure() and the line
 * calls, and each answer tells what the device took. There is no
 * authentication: the server listens on loopback unless another address
 * is named; to cross a network, put it behind SSH or a VPN.
 *
 * Bytes flow with flow control end to end: a client that reads slowly
 * stops the server reading the port, so its read buffer fills and a line
 * with RTS/CTS or XON/XOFF holds the device back (without flow control
 * the read buffer keeps the newest bytes and counts the rest); a client
 * that writes faster than the line takes is held back by its TCP window.
 * With several clients every one gets every byte and the slowest sets the
 * pace. Between clients the device stays open and what it sends is
 * discarded, so a late reply never reaches the next client.
 *
 * The server outlives its device: when the device is lost (a pulled
 * adapter) the connections stay, what clients write meanwhile is dropped,
 * and the port is reopened once the device is back, as
 * Uartix::setAutoReconnect() does it, with the settings last asked for.
 */
#ifndef UARTIX_SERIALPORTSERVER_H
#define UARTIX_SERIALPORTSERVER_H

#include <cstddef>
#include <memory>
#include <string>

#include "Uartix/SerialPortSettings.h"
#include "Uartix/SerialPort_global.h"

namespace uartix_detail
{
class ServerLoop;
}

namespace tovenar
{

/// Serves one local serial port to TCP clients; see the file's note.
/// Failures are results (false, with getLastError() set).
class UARTIX_API UartixServer
{
public:
    /// The most device bytes queued for one client before the server stops
    /// reading the port for it; with its Telnet answers, a client's queue
    /// never exceeds twice this.
    static constexpr std::size_t kClientBufferBytes = 64 * 1024;
    /// The most bytes clients' data and requests may wait for the device.
    static constexpr std::size_t kDeviceQueueBytes = 64 * 1024;

    /// A stopped server: no port yet, listening on 127.0.0.1 with a free
    /// TCP port once started, RFC 2217, one client.
    UartixServer();
    /// Stops the server.
    ~UartixServer();

    UartixServer(const UartixServer&) = delete;
    UartixServer& operator=(const UartixServer&) = delete;

    /// The port to serve (portName: a device path or /dev/serial/by-id/
    /// link) and the line settings it opens with, for the next start().
    /// Clients change the line settings later. The server's own thread
    /// reads the port (receiveDriver OwnThread, the default, or Caller)
    /// unless SharedLoop is asked for: then the shared receive loop does,
    /// with a read buffer of at least kClientBufferBytes.
    void setPortSettings(const UartixSettings& settings);
    /// The stored settings.
    UartixSettings getPortSettings() const;
    /// Where to listen, "[HOST:]PORT": a bare port listens on 127.0.0.1
    /// only; another address must be named ("0.0.0.0:7000", "[::1]:7000").
    /// Port 0 takes a free one (getListenPort()). False with
    /// InvalidParameterError when malformed; the old address is kept.
    bool setListenAddress(const std::string& address);
    /// The stored address as "HOST:PORT", "127.0.0.1:0" by default.
    std::string getListenAddress() const;
    /// Raw TCP instead of RFC 2217: bytes as they are, no line control.
    void setRawMode(bool raw);
    /// The stored choice of setRawMode(), false by default.
    bool isRawMode() const;
    /// How many clients may be connected at once, 1 (the default) or more;
    /// 0 is taken as 1.
    void setMaxClients(unsigned int count);
    /// The stored limit.
    unsigned int getMaxClients() const;
    /// When the limit is reached: true lets a new client in and closes the
    /// oldest; false (the default) turns the new one away.
    void setKickOldClient(bool kick);
    /// The stored choice of setKickOldClient().
    bool isKickOldClient() const;

    /// Opens the port and listens; false with the error recorded (the
    /// port's open error, or OpenError when the address cannot be bound).
    /// A device that is not there yet (no such path) is no failure: the
    /// server listens, answers clients with the settings it will apply,
    /// and opens the device when it appears. A running server is stopped
    /// first.
    bool start();
    /// Closes every connection, the listener and the port; returns once
    /// no thread of the server runs.
    void stop();
    /// True from a successful start() until stop().
    bool isRunning() const;
    /// The TCP port listened on; -1 when not running.
    int getListenPort() const;
    /// Clients connected now.
    unsigned int getClientCount() const;
    /// Connections accepted since start(), those turned away included.
    unsigned long long getAcceptedCount() const;
    /// The most bytes queued for any one client at once since start().
    std::size_t getMostClientBufferedBytes() const;
    /// The most bytes waiting for the device at once since start().
    std::size_t getMostDeviceQueuedBytes() const;
    /// Device bytes lost because clients fell behind on a line without
    /// flow control (the port's read buffer kept the newest).
    unsigned long long getDroppedByteCount() const;

    /// True while the device is open: false before a device absent at
    /// start() appeared.
    bool isDeviceOpen() const;
    /// How many times the device came back after it was lost, since
    /// start(): the connections are held meanwhile, and the port is opened
    /// again (under its path, or by its USB identity under another name)
    /// with the settings and the DTR, RTS and break the clients set last.
    unsigned long long getDeviceReturnCount() const;

    /// The SerialPortError of the last failure, NoError while there was none.
    int getLastError() const;
    /// The last failure in words; empty while there was none.
    std::string getLastErrorString() const;

private:
    UartixSettings m_settings;
    std::string m_host = "127.0.0.1";
    int m_port = 0;
    bool m_raw = false;
    unsigned int m_maxClients = 1;
    bool m_kickOld = false;
    int m_lastError = NoError;
    std::string m_lastErrorString;
    std::unique_ptr<uartix_detail::ServerLoop> p_loop;
};

} // namespace tovenar

#endif // UARTIX_SERIALPORTSERVER_H
