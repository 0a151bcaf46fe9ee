/*
 * Lets other threads wait for the byte target and read the CPU clock of the thread that ran the
 * notifications.
 */
#include "Handler.h"

#include <chrono>

namespace bench
{

double Handler::doneAt()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_doneAt;
}

bool Handler::waitForTarget(double timeoutSeconds)
{
    // A target already reached returns true without waiting.
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_arrived.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                              [this] { return m_bytes.load() >= m_target.load(); });
}

bool Handler::receiveThreadCpu(double& seconds) const
{
    // Set after the clock and its start value, so both are readable once it is true.
    if (!m_haveThread.load())
        return false;
    seconds = clockSeconds(m_threadClock) - m_threadCpuAtStart;
    return true;
}

bool Handler::receiveThread(clockid_t& clock, double& cpuAtStart) const
{
    if (!m_haveThread.load())
        return false;
    clock = m_threadClock;
    cpuAtStart = m_threadCpuAtStart;
    return true;
}

} // namespace bench
