#include "PortConnection.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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
    // Stored before the open, which applies it; a wire without the flag
    // (socket://, rfc2217://) is left as it is.
    if (settings.noReset)
        m_port.setHangUpOnClose(false);
}

PortConnection::~PortConnection()
{
    // No slot of ours runs once close() has returned.
    m_port.close();
    // Closed after the port, because the callbacks write to this descriptor.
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
    m_failure = explainOpenFailure();
    return false;
}

bool PortConnection::takeRestoreEvent()
{
    // exchange() reads and clears in one step, so a restore arriving at the same moment is not
    // lost.
    if (!m_restoreEvent.exchange(false))
        return false;
    m_path = m_port.getPortName(); // the name it came back under
    return true;
}

void PortConnection::close()
{
    m_port.close();
}

void PortConnection::storeLine(const LineSettings& settings)
{
    // One setter each: init() would also replace the read buffer, and with
    // it what came and was not shown yet.
    m_port.setBaudRate(settings.baudRate);
    m_port.setParity(settings.parity);
    m_port.setDataBits(settings.dataBits);
    m_port.setStopBits(settings.stopBits);
    m_port.setFlowControl(settings.flow);
}

bool PortConnection::apply(const LineSettings& next, const LineSettings& current)
{
    storeLine(next);
    if (m_port.reconfigure())
    {
        m_failure.clear();
        return true;
    }
    m_failure = m_port.getLastErrorString();
    storeLine(current);
    return false;
}

std::string PortConnection::explainOpenFailure() const
{
    // The library's words say what failed and why; the tool adds only what
    // a user of the tool can do about it.
    const std::string words = m_port.getLastErrorString();
    const int savedErrno = m_port.getLastSystemError();
    if (m_path.find("://") != std::string::npos)
        return m_port.getLastError() == tovenar::OpenError
                   ? words + " (is the server, e.g. ser2net, running and listening there?)"
                   : words;
    if (savedErrno == ENOENT)
        return words + " (`uartix list` shows the ports)";
    if (savedErrno == EACCES || savedErrno == EPERM)
        return words + " (sudo usermod -aG dialout $USER, then log in again)";
    return words;
}

bool PortConnection::write(const void* data, int size)
{
    // Nothing to write counts as success without asking the port; a short write counts as failure
    // and is not retried.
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
    // m_lost is the present state and a restore clears it; m_lossEvent stays set until taken, so
    // even a short loss is noticed. Both are set before wake(), so the woken loop sees them.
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
