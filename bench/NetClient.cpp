/*
 * Takes what a port signals as ready and passes it one of two ways: into a locked string that
 * awaitByte() empties byte by byte, or, from startSinking() on, to a checking handler. Nothing
 * here switches back.
 */
#include "NetClient.h"

#include <chrono>

namespace bench
{

bool NetClient::open(const std::string& name)
{
    m_port.init(name, 115200, tovenar::ParityNone, tovenar::DataBits8, tovenar::StopOne,
                tovenar::FlowNone, kLargeRing);
    m_port.readReady.connect(this, &NetClient::onReadReady);
    return m_port.open();
}

void NetClient::onReadReady()
{
    if (m_sinking.load())
    {
        m_sink.onReady([this](char* p, int) { return m_port.readAllData(p); },
                       [this](const char* p, int n) { return m_port.writeData(p, n); });
        return;
    }
    char buffer[4096];
    int n = 0;
    while ((n = m_port.readData(buffer, sizeof buffer)) > 0)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_got.append(buffer, static_cast<std::size_t>(n));
        m_arrived.notify_all();
        // A read that leaves room in the buffer ends the pass without another call.
        if (n < static_cast<int>(sizeof buffer))
            break;
    }
}

bool NetClient::awaitByte(char& out, double seconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition also catches a byte that came before the wait began.
    if (!m_arrived.wait_for(lock, std::chrono::duration<double>(seconds),
                            [this] { return !m_got.empty(); }))
        return false;
    out = m_got[0];
    m_got.erase(0, 1);
    return true;
}

void NetClient::discard()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_got.clear();
}

void NetClient::startSinking(std::uint64_t target)
{
    // The target goes first, so a callback that sees the flag finds it set.
    m_sink.expect(target);
    m_sinking.store(true);
}

} // namespace bench
