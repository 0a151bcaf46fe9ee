#include "PortConnection.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace
{
// Large enough that a terminal busy redrawing does not make the ring drop bytes.
constexpr unsigned kReadBufferSize = 256 * 1024;
} // namespace

PortConnection::PortConnection(const LineSettings& settings, bool autoReconnect)
    : m_path(LineSettings::resolvePort(settings.port))
{
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    initPort(settings);
    m_port.setAutoReconnect(autoReconnect);
    m_port.readReady.connect(this, &PortConnection::onReadReady);
    m_port.deviceLost.connect(this, &PortConnection::onDeviceLost);
    m_port.deviceRestored.connect(this, &PortConnection::onDeviceRestored);
}

void PortConnection::initPort(const LineSettings& settings)
{
    m_port.init(m_path, settings.baudRate, settings.parity, settings.dataBits, settings.stopBits,
                settings.flow, kReadBufferSize);
}

PortConnection::~PortConnection()
{
    // No slot of ours runs once close() has returned.
    m_port.close();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

bool PortConnection::open()
{
    m_lost.store(false);
    if (m_port.open())
    {
        m_failure.clear();
        return true;
    }
    m_failure = explainOpenFailure(m_port.getLastSystemError());
    return false;
}

bool PortConnection::takeRestoreEvent()
{
    if (!m_restoreEvent.exchange(false))
        return false;
    m_path = m_port.getPortName(); // the name it came back under
    return true;
}

void PortConnection::close()
{
    m_port.close();
}

bool PortConnection::reopen(const LineSettings& settings)
{
    // The library applies line settings as it opens the device. The name is
    // the port's own: a device found again may have come back under another.
    m_path = m_port.getPortName();
    m_port.close();
    initPort(settings);
    return open();
}

std::string PortConnection::explainOpenFailure(int savedErrno) const
{
    const std::string what = "cannot open " + m_path + ": ";
    if (m_path.find("://") != std::string::npos)
        return what + (savedErrno != 0 ? std::strerror(savedErrno) : "the connection failed") +
               " (is the server, e.g. ser2net, running and listening there?)";
    // The file system answers the common questions whatever errno says.
    struct stat status;
    if (::stat(m_path.c_str(), &status) != 0)
        return what + "no such device (is it plugged in? `uartix list` shows the ports)";
    const bool denied = (::access(m_path.c_str(), R_OK | W_OK) != 0 && errno == EACCES) ||
                        savedErrno == EACCES || savedErrno == EPERM;
    if (denied)
        return what + "permission denied; serial devices usually belong to the group "
                      "'dialout': sudo usermod -aG dialout $USER, then log in again";
    if (savedErrno == EBUSY || savedErrno == EWOULDBLOCK)
        return what + "busy: another program holds the port's lock (close it first)";
    if (m_port.getLastError() == tovenar::InvalidParameterError)
        return what + "the device refused the line settings (rate, frame or flow control)";
    return what + (savedErrno != 0 ? std::strerror(savedErrno) : "open failed") +
           " (error code " + std::to_string(m_port.getLastError()) + ")";
}

bool PortConnection::write(const void* data, int size)
{
    return size == 0 || m_port.writeData(data, size) == size;
}

std::string PortConnection::takeReceived()
{
    std::string out;
    for (Chunk& chunk : takeChunks())
        out += chunk.bytes;
    return out;
}

std::vector<PortConnection::Chunk> PortConnection::takeChunks()
{
    std::uint64_t count;
    while (::read(m_wakeFd, &count, sizeof count) == static_cast<ssize_t>(sizeof count))
        ;
    std::vector<Chunk> out;
    std::lock_guard<std::mutex> lock(m_mutex);
    out.swap(m_received);
    return out;
}

void PortConnection::onReadReady()
{
    // One piece per announcement, stamped as it came.
    Chunk chunk;
    char buffer[4096];
    int n;
    while ((n = m_port.readData(buffer, sizeof buffer)) > 0)
        chunk.bytes.append(buffer, static_cast<size_t>(n));
    if (chunk.bytes.empty())
        return;
    chunk.at = std::chrono::system_clock::now();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.push_back(std::move(chunk));
    }
    wake();
}

void PortConnection::onDeviceLost()
{
    m_lost.store(true);
    m_lossEvent.store(true);
    wake();
}

void PortConnection::onDeviceRestored()
{
    m_lost.store(false);
    m_restoreEvent.store(true);
    wake();
}

void PortConnection::wake()
{
    const std::uint64_t one = 1;
    const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
    (void)n; // a full counter already wakes the loop
}
