// An open port as the commands use it: received bytes are queued by the
// port's receive thread and picked up by the command's own loop, which
// polls wakeFd() together with its other descriptors.
#ifndef UARTIX_TOOL_PORTCONNECTION_H
#define UARTIX_TOOL_PORTCONNECTION_H

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "LineSettings.h"
#include "Uartix/SerialPort.h"

class PortConnection : public sigslot::has_slots<sigslot::multi_threaded_local>
{
public:
    /// @p autoReconnect: a lost device is waited for and opened again by
    /// the library (deviceRestored), under the same path.
    explicit PortConnection(const LineSettings& settings, bool autoReconnect = false);
    ~PortConnection() override;

    PortConnection(const PortConnection&) = delete;
    PortConnection& operator=(const PortConnection&) = delete;

    /// Opens the port; on failure the reason, for standard error, is left
    /// in lastFailure().
    bool open();
    void close();
    /// Applies @p next's line settings to the open port in place: no close,
    /// so DTR and RTS stay as they are. When the device refuses them, or
    /// the port cannot take them, @p current stays stored (for a later
    /// reconnection too) and in force, and the reason is left in
    /// lastFailure().
    bool apply(const LineSettings& next, const LineSettings& current);
    const std::string& lastFailure() const { return m_failure; }
    const std::string& path() const { return m_path; }

    /// Writes all of @p size bytes; false when the port failed.
    bool write(const void* data, int size);

    /// Readable when bytes came or the device was lost.
    int wakeFd() const { return m_wakeFd; }
    /// Everything received since the last call; clears the wake-up.
    std::string takeReceived();
    /// Received bytes in the pieces the port announced them: a frame with
    /// a read interval, a chunk without.
    struct Chunk
    {
        std::string bytes;
        std::chrono::system_clock::time_point at; ///< when it was announced
    };
    /// Everything received since the last call, piece by piece; clears
    /// the wake-up as takeReceived() does.
    std::vector<Chunk> takeChunks();
    bool lost() const { return m_lost.load(); }
    /// Whether the device was lost, or came back, since the last call.
    bool takeLossEvent() { return m_lossEvent.exchange(false); }
    /// After a restore, path() is the name the device came back under.
    bool takeRestoreEvent();

    /// The port itself, for the line controls of the terminal.
    tovenar::Uartix& port() { return m_port; }

private:
    void onReadReady();
    void onDeviceLost();
    void onDeviceRestored();
    void initPort(const LineSettings& settings);
    void storeLine(const LineSettings& settings);
    void wake();
    std::string explainOpenFailure() const;

    std::string m_path;
    tovenar::Uartix m_port;
    int m_wakeFd = -1;
    std::mutex m_mutex;
    std::vector<Chunk> m_received;
    std::atomic<bool> m_lost{false};
    std::atomic<bool> m_lossEvent{false};
    std::atomic<bool> m_restoreEvent{false};
    std::string m_failure;
};

#endif // UARTIX_TOOL_PORTCONNECTION_H
