#include "Reconnector.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "NotificationThread.h"

namespace uartix_detail
{

namespace
{

/// The folder part of @p path ("." for a bare name).
std::string folderOf(const std::string& path)
{
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/// True when @p path leads to a device that can be opened now. Opened
/// without becoming our controlling terminal and closed at once.
bool deviceAnswers(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

struct ArmingStart
{
    Reconnector* reconnector;
    std::shared_ptr<void> arming; // keeps the record alive for the thread
};

} // namespace

Reconnector::Reconnector(ReconnectTarget& target) : m_target(target)
{
    m_watcher.rescanned.connect(this, &Reconnector::onRescanned);
}

Reconnector::~Reconnector()
{
    endWait();
    for (const auto& arming : m_armings.all())
        arming->finish();
    // Its thread may be reopening the port: it ends before the port goes.
    m_watcher.stop();
}

void Reconnector::lost()
{
    if (!m_enabled.load())
        return;
    {
        tovenar::IAutoLock lock(&m_mutex);
        if (!m_wanted.load())
            return;
        m_waiting = true;
    }
    // Armings that have ended are joined at once; one still running is
    // never waited for here.
    m_armings.reapExited();
    auto arming = std::make_shared<Arming>();
    auto* start = new ArmingStart{this, arming};
    m_armings.add(arming);
    if (arming->thread.start(&Reconnector::armingMain, start) != 0)
    {
        delete start;
        arming->thread.markThreadless();
        m_armings.detachCurrent();
        m_armings.forget({arming});
        arm(); // no thread to spare: arm here rather than not at all
    }
}

void* Reconnector::armingMain(void* param)
{
    auto* start = static_cast<ArmingStart*>(param);
    Reconnector* self = start->reconnector;
    std::shared_ptr<Arming> arming = std::static_pointer_cast<Arming>(start->arming);
    delete start;
    t_onWatcherThread = true;
    self->arm();
    arming->thread.markExited();
    return nullptr;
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
    if (deviceAnswers(path))
        m_watcher.rescanNow();
}

void Reconnector::onRescanned()
{
    {
        tovenar::IAutoLock lock(&m_mutex);
        if (!m_waiting || !m_wanted.load() || !deviceAnswers(m_target.reconnectPath()))
            return;
        if (!m_target.reopen())
            return; // still waiting; the next event tries again
        m_waiting = false;
        m_armed = false;
    }
    // Not under the lock: a slot may close the port.
    m_target.restored();
}

void Reconnector::endWait()
{
    tovenar::IAutoLock lock(&m_mutex);
    m_wanted = false;
    m_waiting = false;
    m_armed = false;
}

void Reconnector::stop()
{
    if (!onNotificationThread())
    {
        for (const auto& arming : m_armings.all())
            arming->finish();
        m_armings.forget(m_armings.all());
        m_armings.detachCurrent();
    }
    m_watcher.stop();
}

} // namespace uartix_detail
