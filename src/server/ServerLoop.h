/**
 * @file ServerLoop.h
 * @brief A running UartixServer: the served port, the listening socket,
 *        the connections and the one thread that moves bytes between them
 *        (writes to the device go through a DeviceWriter).
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_SERVERLOOP_H
#define UARTIX_SERVERLOOP_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/ComPortControl.h"
#include "server/DeviceWriter.h"
#include "server/ServerClient.h"
#include "Uartix/SerialPort.h"
#include "Uartix/SerialPortSettings.h"
#include "Uartix/SerialPortWatcher.h"
#include "Uartix/sigslot.h"

namespace uartix_detail
{

class ServerLoop : public sigslot::has_slots<sigslot::multi_threaded_local>
{
public:
    struct Options
    {
        tovenar::UartixSettings settings;
        std::string host;
        int port = 0;
        bool raw = false;
        unsigned int maxClients = 1;
        bool kickOld = false;
    };

    /// What a client's read takes at most: the unit that bounds what one
    /// read can add to the queues.
    static constexpr std::size_t kReadChunk = 4096;

    ServerLoop();
    ~ServerLoop() override;

    ServerLoop(const ServerLoop&) = delete;
    ServerLoop& operator=(const ServerLoop&) = delete;

    /// Opens the port, listens and starts the threads; NoError, or the
    /// error with its words in @p reason.
    int start(const Options& options, std::string& reason);
    void stop();

    int listenPort() const { return m_listenPort.load(); }
    unsigned int clientCount() const { return m_clientCount.load(); }
    unsigned long long acceptedCount() const { return m_accepted.load(); }
    std::size_t mostClientBytes() const { return m_mostClientBytes.load(); }
    std::size_t mostQueuedBytes() const { return m_writer.mostQueuedBytes(); }
    unsigned long long droppedBytes() { return m_port.getDroppedByteCount(); }

    unsigned long long returnCount() const { return m_returns.load(); }
    bool deviceOpen() const { return m_deviceOpen.load(); }

    /// The port's readReady: wakes the loop.
    void onReadReady();
    /// The port's deviceRestored: the lines as the clients set them.
    void onDeviceRestored();
    /// The port's deviceLost: the carrier is gone for the clients.
    void onDeviceLost();
    /// The watcher's portAppeared, while the device is not there yet.
    void onPortAppeared(const tovenar::SerialPortInfo& info);

private:
    void run();
    void wake() const;
    /// Opens a device that was not there at start; true once it is open.
    bool openLateDevice();
    void acceptClients();
    void readClient(ServerClient& client);
    /// A client's data for the device: written at once where the writer is
    /// idle and the device takes it without waiting, else queued.
    void toDevice(const ServerClient& client, const char* data, std::size_t size);
    /// How many device bytes every client can take now.
    std::size_t deviceRoom() const;
    void pumpDevice();
    void discardDevice();
    void takeAnswers();
    void noteQueued(const ServerClient& client);
    bool mayRead(const ServerClient& client) const;
    /// The modem state in RFC 2217's bits: the device's inputs, and the
    /// carrier on while it is there where it has no modem lines.
    unsigned char modemState();
    void notifyModemState(ServerClient& client, unsigned char state);
    static void onRequest(void* context, unsigned char command, const std::string& payload,
                          std::size_t dataBefore);

    Options m_options;
    tovenar::Uartix m_port;
    ComPortControl m_control;
    const int m_wakeFd; // an eventfd: device bytes, answers, room, a stop
    DeviceWriter m_writer;
    int m_listenFd = -1;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_listenPort{-1};
    std::atomic<unsigned int> m_clientCount{0};
    std::atomic<unsigned long long> m_accepted{0};
    std::atomic<unsigned long long> m_returns{0};
    std::atomic<bool> m_deviceOpen{false};
    std::atomic<bool> m_deviceLost{false};
    std::atomic<bool> m_modemChanged{false};
    // The loop runs the port's receive passes (every driver but the shared
    // loop), and is inside one now.
    bool m_drivesPort = false;
    std::atomic<bool> m_inPass{false};
    // The poll set: the wake, the listener, the device, then the clients.
    static constexpr std::size_t kFirstClient = 3;
    // Ports appearing, watched only while the device is not there yet.
    tovenar::UartixWatcher m_watcher;
    std::atomic<std::size_t> m_mostClientBytes{0};
    std::vector<std::unique_ptr<ServerClient>> m_clients; // the loop thread's, oldest first
    int m_nextId = 1;
    // The client whose bytes decode() is taking apart, and where its data
    // stands: what was queued for the device already, of the block.
    ServerClient* m_decoding = nullptr;
    const char* m_block = nullptr;
    std::size_t m_blockQueued = 0;
    std::thread m_thread;
};

} // namespace uartix_detail

#endif // UARTIX_SERVERLOOP_H
