#include "discovery/Reconnector.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <unistd.h>

#include "support/NotificationThread.h"
#include "discovery/PortScan.h"

namespace uartix_detail
{

namespace
{

// The back-off while a device that is back is held by another program.
constexpr int kFirstRetryMs = 50;
constexpr int kLongestRetryMs = 2000;

/// The folder part of @p path ("." for a bare name).
std::string folderOf(const std::string& path)
{
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/// The kernel's name for the device at @p path (a link followed).
std::string kernelName(const std::string& path)
{
    char resolved[PATH_MAX];
    const std::string real = ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
    const std::string::size_type slash = real.find_last_of('/');
    return slash == std::string::npos ? real : real.substr(slash + 1);
}

struct WaitStart
{
    Reconnector* reconnector;
    std::shared_ptr<void> wait; // keeps the record alive for the thread
};

} // namespace

Reconnector::Reconnector(ReconnectTarget& target)
    : Reconnector(target, "/sys/class/tty/", "/dev/", "/dev/pts/")
{
}

Reconnector::Reconnector(ReconnectTarget& target, const std::string& ttyDir,
                         const std::string& deviceDir, const std::string& ptsDir)
    : m_target(target), m_ttyDir(withSlash(ttyDir)), m_watcher(ttyDir, deviceDir, ptsDir)
{
    m_watcher.rescanned.connect(this, &Reconnector::onRescanned);
}

Reconnector::~Reconnector()
{
    endWait();
    for (const auto& wait : m_waits.all())
        wait->finish();
    // Its thread may be reopening the port: it ends before the port goes.
    m_watcher.stop();
}

void Reconnector::opened(const std::string& path)
{
    m_wanted = true;
    tovenar::SerialPortInfo identity;
    if (m_enabled.load())
        read_port_identity(m_ttyDir + kernelName(path), identity);
    tovenar::IAutoLock lock(&m_identityMutex);
    m_identity = identity;
}

void Reconnector::lost()
{
    if (!m_enabled.load())
        return;
    {
        tovenar::IAutoLock lock(&m_mutex);
        if (!m_wanted.load() || m_waiting)
            return;
        m_waiting = true;
        m_retryDue = false;
        m_backoffMs = 0;
    }
    // Waits that have ended are joined at once; one still running is never
    // waited for here.
    m_waits.reapExited();
    auto wait = std::make_shared<Wait>();
    auto* start = new WaitStart{this, wait};
    m_waits.add(wait);
    if (wait->thread.start(&Reconnector::waitMain, start) != 0)
    {
        delete start;
        wait->thread.markThreadless();
        m_waits.detachCurrent();
        m_waits.forget({wait});
        arm(); // no thread to spare: arm here, without the retries
    }
}

void* Reconnector::waitMain(void* param)
{
    auto* start = static_cast<WaitStart*>(param);
    Reconnector* self = start->reconnector;
    std::shared_ptr<Wait> wait = std::static_pointer_cast<Wait>(start->wait);
    delete start;
    t_onWatcherThread = true;
    self->runWait();
    wait->thread.markExited();
    return nullptr;
}

void Reconnector::runWait()
{
    arm();
    m_mutex.lock();
    while (m_waiting)
    {
        if (!m_retryDue)
        {
            m_changed.wait(m_mutex);
            continue;
        }
        m_changed.timeWait(m_mutex, static_cast<unsigned int>(m_backoffMs));
        if (!m_waiting || !m_retryDue)
            continue;
        m_retryDue = false;
        m_mutex.unlock();
        m_watcher.rescanNow(); // the next rescan tries again
        m_mutex.lock();
    }
    m_mutex.unlock();
}

void Reconnector::arm()
{
    // The folders of the path and of its link target, for aliases
    // re-pointed or made late.
    const std::string path = m_target.reconnectPath();
    m_watcher.watchFolder(folderOf(path));
    char target[4096];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    if (length > 0)
    {
        target[length] = '\0';
        const std::string resolved =
            target[0] == '/' ? std::string(target) : folderOf(path) + "/" + target;
        m_watcher.watchFolder(folderOf(resolved));
    }
    // A watcher that already ran adds the folders when it wakes, and the
    // rescan that follows sees a change made before they were in place.
    m_watcher.start();
    bool stillWaiting;
    {
        tovenar::IAutoLock lock(&m_mutex);
        stillWaiting = m_waiting;
        m_armed = m_waiting;
    }
    if (!stillWaiting)
    {
        m_watcher.stop(); // a close came meanwhile; this thread never waits
        return;
    }
    // The device may be back already.
    m_watcher.rescanNow();
}

bool Reconnector::sameIdentity(const tovenar::SerialPortInfo& info)
{
    tovenar::IAutoLock lock(&m_identityMutex);
    // Without a serial number two adapters of one make are alike: by path only.
    return !m_identity.serialNumber.empty() && info.serialNumber == m_identity.serialNumber &&
           info.vendorId == m_identity.vendorId && info.productId == m_identity.productId &&
           info.interfaceNumber == m_identity.interfaceNumber;
}

bool Reconnector::mayTake(const std::string& path)
{
    {
        tovenar::IAutoLock lock(&m_identityMutex);
        if (m_identity.serialNumber.empty())
            return true; // nothing noted that could tell two devices apart
    }
    // Another adapter may have been given the old name: its identity must
    // be the one noted, or the port would talk to the wrong device.
    tovenar::SerialPortInfo info;
    read_port_identity(m_ttyDir + kernelName(path), info);
    return sameIdentity(info);
}

bool Reconnector::tryReopen(const std::string& path, bool& busy)
{
    const ReconnectTarget::Reopened result = m_target.reopen(path);
    busy = busy || result == ReconnectTarget::ReopenedBusy;
    return result == ReconnectTarget::ReopenedOpen;
}

void Reconnector::onRescanned()
{
    {
        tovenar::IAutoLock lock(&m_mutex);
        if (!m_waiting || !m_wanted.load())
            return;
        bool busy = false;
        const std::string path = m_target.reconnectPath();
        bool back = mayTake(path) && tryReopen(path, busy);
        for (const tovenar::SerialPortInfo& info : m_watcher.portInfos())
        {
            if (back)
                break;
            if (info.portName != path && sameIdentity(info))
                back = tryReopen(info.portName, busy);
        }
        if (!back)
        {
            if (busy)
            {
                // Its holder's release brings no event: look again later.
                m_backoffMs = std::min(kLongestRetryMs, std::max(kFirstRetryMs, m_backoffMs * 2));
                m_retryDue = true;
                m_changed.notifyAll();
            }
            return; // still waiting; the next event tries again
        }
        m_waiting = false;
        m_retryDue = false;
        m_armed = false;
        m_changed.notifyAll();
    }
    // Not under the lock: a slot may close the port.
    m_target.restored();
}

void Reconnector::endWait()
{
    tovenar::IAutoLock lock(&m_mutex);
    m_wanted = false;
    m_waiting = false;
    m_retryDue = false;
    m_armed = false;
    m_changed.notifyAll();
}

void Reconnector::stop()
{
    if (!onNotificationThread())
    {
        for (const auto& wait : m_waits.all())
            wait->finish();
        m_waits.forget(m_waits.all());
        m_waits.detachCurrent();
    }
    m_watcher.stop();
}

} // namespace uartix_detail
