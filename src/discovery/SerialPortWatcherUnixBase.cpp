#include "Uartix/SerialPortWatcherUnixBase.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "support/NotificationThread.h"
#include "support/RunThread.h"
#include "discovery/PortScan.h"
#include "Uartix/ithread.hpp"

using tovenar::SerialPortInfo;

namespace
{

// Entries that come and go; a re-pointed link is a new entry too.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// The kernel's multicast group of the uevent socket (udev's is another).
constexpr uint32_t kKernelUeventGroup = 1;

// Reads of one source in one round of the thread's loop. Events that come
// as fast as they are read would otherwise keep the thread in one drain,
// with no rescan and no look at a stop; what is left is read next round.
constexpr int kReadsPerRound = 64;

bool isDirectory(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// @p folder, or its nearest parent that exists; "/" at worst, empty for a
// relative path none of whose parents exists.
std::string nearestExistingFolder(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    while (!folder.empty() && !isDirectory(folder))
    {
        const std::string::size_type slash = folder.find_last_of('/');
        if (slash == std::string::npos)
            return std::string();
        folder.erase(slash == 0 ? 1 : slash);
    }
    return folder;
}

void drainEvent(int eventFd)
{
    uint64_t count;
    const ssize_t got = ::read(eventFd, &count, sizeof count);
    (void)got;
}

// The folder of each inotify watch, by watch descriptor.
typedef std::map<int, std::string> WatchFolders;

// Reads the queued inotify records, at most kReadsPerRound buffers of them;
// true when there was any (an overflow record included: something changed
// in any case). The paths of entries removed or moved away go to @p removed.
bool drainInotify(int fd, const WatchFolders& folders, std::set<std::string>& removed)
{
    bool any = false;
    alignas(inotify_event) char buffer[4096];
    for (int reads = 0; reads < kReadsPerRound; ++reads)
    {
        const ssize_t length = ::read(fd, buffer, sizeof buffer);
        if (length <= 0)
            return any;
        any = true;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;)
        {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            const auto folder = folders.find(event->wd);
            if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0 && event->len > 0 &&
                folder != folders.end())
                removed.insert(withSlash(folder->second) + event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return any;
}

// The value of field @p key ("SUBSYSTEM=") of the NUL-separated uevent
// @p message of @p length bytes; empty when it has none.
std::string ueventField(const char* message, size_t length, const char* key)
{
    const size_t keyLength = std::strlen(key);
    size_t start = 0;
    while (start < length)
    {
        const size_t fieldLength = ::strnlen(message + start, length - start);
        if (fieldLength >= keyLength && std::memcmp(message + start, key, keyLength) == 0)
            return std::string(message + start + keyLength, fieldLength - keyLength);
        start += fieldLength + 1;
    }
    return std::string();
}

// Reads the queued uevents, at most kReadsPerRound of them; true when one
// came from the kernel for a tty, or when some were lost (the socket
// overran), which may have been one. The device paths of ttys removed go
// to @p removed.
bool drainNetlink(int fd, std::set<std::string>& removed)
{
    bool due = false;
    char buffer[8192];
    for (int reads = 0; reads < kReadsPerRound; ++reads)
    {
        sockaddr_nl sender;
        std::memset(&sender, 0, sizeof sender);
        iovec part = {buffer, sizeof buffer};
        msghdr header;
        std::memset(&header, 0, sizeof header);
        header.msg_name = &sender;
        header.msg_namelen = sizeof sender;
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        const ssize_t length = ::recvmsg(fd, &header, 0);
        if (length < 0)
        {
            if (errno == ENOBUFS)
            {
                due = true;
                continue;
            }
            return due;
        }
        // Only the kernel (port id 0) speaks for devices; a process could
        // send anything to the group.
        const size_t size = static_cast<size_t>(length);
        if (sender.nl_pid != 0 || ueventField(buffer, size, "SUBSYSTEM=") != "tty")
            continue;
        due = true;
        const std::string name = ueventField(buffer, size, "DEVNAME=");
        if (ueventField(buffer, size, "ACTION=") == "remove" && !name.empty())
            removed.insert("/dev/" + name);
    }
    return due;
}

int openKernelUevents()
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            NETLINK_KOBJECT_UEVENT);
    if (fd < 0)
        return -1;
    sockaddr_nl address;
    std::memset(&address, 0, sizeof address);
    address.nl_family = AF_NETLINK;
    address.nl_groups = kKernelUeventGroup;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What went away from @p before and what came in @p after, by port name.
// A port whose record changed under the same name is neither, unless its
// name is in @p removed: then it went and another came in its place (a
// pseudo-terminal number or an adapter's name taken again between scans).
void difference(const std::vector<SerialPortInfo>& before, const std::vector<SerialPortInfo>& after,
                const std::set<std::string>& removed, std::vector<SerialPortInfo>& gone,
                std::vector<SerialPortInfo>& came)
{
    std::set<std::string> beforeNames;
    std::set<std::string> afterNames;
    for (const SerialPortInfo& info : before)
        beforeNames.insert(info.portName);
    for (const SerialPortInfo& info : after)
        afterNames.insert(info.portName);
    for (const SerialPortInfo& info : before)
        if (afterNames.count(info.portName) == 0 || removed.count(info.portName) != 0)
            gone.push_back(info);
    for (const SerialPortInfo& info : after)
        if (beforeNames.count(info.portName) == 0 || removed.count(info.portName) != 0)
            came.push_back(info);
}

} // namespace

/// One start(): the event descriptors and the thread that waits on them.
/// The descriptors close with the last holder of the run.
struct UartixWatcherUnixBase::Run
{
    const int inotifyFd;
    const int netlinkFd; // -1 without kernel events
    const int wakeFd;    // a stop or a rescan request
    std::atomic<bool> stopRequested{false};
    uartix_detail::RunThread thread;
    std::set<std::string> watched;    // the thread's own, after start()
    WatchFolders watchFolders;        // the same, by watch descriptor

    Run(int inotify, int netlink, int wake) : inotifyFd(inotify), netlinkFd(netlink), wakeFd(wake)
    {
    }

    ~Run()
    {
        ::close(inotifyFd);
        if (netlinkFd >= 0)
            ::close(netlinkFd);
        ::close(wakeFd);
    }

    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    bool stopping() const { return stopRequested.load(); }

    void wake() const
    {
        const uint64_t one = 1;
        const ssize_t written = ::write(wakeFd, &one, sizeof one);
        (void)written;
    }

    void requestStop()
    {
        stopRequested = true;
        wake();
    }

    void watch(const std::string& folder)
    {
        const std::string path = nearestExistingFolder(folder);
        if (path.empty() || watched.count(path) != 0)
            return;
        const int wd = ::inotify_add_watch(inotifyFd, path.c_str(), kFolderEvents);
        if (wd < 0)
            return;
        watched.insert(path);
        watchFolders[wd] = path;
    }

    bool hasExited() { return thread.hasExited(); }
    bool finished() { return thread.joined(); }
    /// Joins the thread; the first caller joins, the others wait for it.
    /// Only after requestStop(), and never on the run's own thread.
    void finish() { thread.join(); }
};

struct UartixWatcherUnixBase::Private
{
    Private(const std::string& tty, const std::string& dev, const std::string& pts)
        : ttyDir(tty), deviceDir(dev), ptsDir(pts)
    {
    }

    const std::string ttyDir;
    const std::string deviceDir;
    const std::string ptsDir;

    std::atomic<int> lastError{tovenar::NoError};

    tovenar::IMutex lifecycle; // start() and stop()

    mutable tovenar::IMutex stateMutex; // leaf: the fields below
    std::vector<SerialPortInfo> ports;
    std::vector<std::string> folders; // watched besides ptsDir
    uartix_detail::RunList<Run> runs; // the current run and every run not yet joined

    /// The port list now; false when even that could not be had (memory),
    /// or when @p stop was set before the scan ended.
    bool scan(std::vector<SerialPortInfo>& out, const std::atomic<bool>& stop) const
    {
        try
        {
            return getPortInfoList(ttyDir, deviceDir, ptsDir, stop, out);
        }
        catch (...)
        {
            return false;
        }
    }

    /// Adds a watch for every folder asked for that the run lacks; a folder
    /// that did not exist before may exist now.
    void refreshWatches(Run& run)
    {
        std::vector<std::string> wanted;
        {
            tovenar::IAutoLock lock(&stateMutex);
            wanted = folders;
        }
        for (const std::string& folder : wanted)
            run.watch(folder);
    }
};

namespace
{

struct ThreadStart
{
    UartixWatcherUnixBase* watcher;
    std::shared_ptr<void> run; // keeps the run alive for the thread
};

} // namespace

UartixWatcherUnixBase::UartixWatcherUnixBase()
    : UartixWatcherUnixBase("/sys/class/tty/", "/dev/", "/dev/pts/")
{
}

UartixWatcherUnixBase::UartixWatcherUnixBase(const std::string& ttyDir,
                                             const std::string& deviceDir,
                                             const std::string& ptsDir)
    : d(new Private(ttyDir, deviceDir, ptsDir))
{
}

UartixWatcherUnixBase::~UartixWatcherUnixBase()
{
    {
        tovenar::IAutoLock lifecycle(&d->lifecycle);
        if (const auto run = d->runs.detachCurrent())
            run->requestStop();
    }
    // Every run, left behind by a stop from a slot or not, ends before the
    // signals its thread emits are gone.
    for (const auto& run : d->runs.all())
        run->finish();
    delete d;
    d = nullptr;
}

bool UartixWatcherUnixBase::start()
{
    // Threads left behind by stops from slots are joined first, without
    // the lifecycle lock: no lock is held while joining.
    d->runs.reapExited();
    tovenar::IAutoLock lifecycle(&d->lifecycle);
    if (d->runs.current())
        return true;

    const int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const int wakeFd = inotifyFd < 0 ? -1 : ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0)
    {
        if (inotifyFd >= 0)
            ::close(inotifyFd);
        d->lastError = tovenar::SystemError;
        return false;
    }
    auto run = std::make_shared<Run>(inotifyFd, openKernelUevents(), wakeFd);
    run->watch(d->ptsDir);
    d->refreshWatches(*run);

    // The view is taken once the sources are open, so that a port coming
    // after start() returns is always an event and a difference.
    std::vector<SerialPortInfo> now;
    d->scan(now, run->stopRequested);

    ThreadStart* begin = nullptr;
    try
    {
        begin = new ThreadStart{this, run};
    }
    catch (...)
    {
        d->lastError = tovenar::SystemError;
        return false;
    }
    {
        tovenar::IAutoLock lock(&d->stateMutex);
        d->ports.swap(now);
    }
    d->runs.add(run);
    if (run->thread.start(&UartixWatcherUnixBase::threadMain, begin) != 0)
    {
        delete begin;
        run->thread.markThreadless();
        d->runs.detachCurrent();
        d->runs.forget({run});
        d->lastError = tovenar::SystemError;
        return false;
    }
    d->lastError = tovenar::NoError;
    return true;
}

void UartixWatcherUnixBase::stop()
{
    const bool mayWait = !uartix_detail::onNotificationThread();
    std::vector<std::shared_ptr<Run>> pending;
    {
        tovenar::IAutoLock lifecycle(&d->lifecycle);
        if (const auto run = d->runs.detachCurrent())
            run->requestStop();
        if (mayWait)
            pending = d->runs.all();
    }
    // A second stopper waits here too, for the same runs.
    for (const auto& run : pending)
        run->finish();
    d->runs.forget(pending);
}

bool UartixWatcherUnixBase::isRunning() const
{
    return d->runs.current() != nullptr;
}

std::vector<SerialPortInfo> UartixWatcherUnixBase::portInfos() const
{
    tovenar::IAutoLock lock(&d->stateMutex);
    return d->ports;
}

int UartixWatcherUnixBase::getLastError() const
{
    return d->lastError.load();
}

bool UartixWatcherUnixBase::hasKernelEvents() const
{
    const auto run = d->runs.current();
    return run != nullptr && run->netlinkFd >= 0;
}

void UartixWatcherUnixBase::watchFolder(const std::string& folder)
{
    std::shared_ptr<Run> run;
    {
        tovenar::IAutoLock lock(&d->stateMutex);
        if (std::find(d->folders.begin(), d->folders.end(), folder) == d->folders.end())
            d->folders.push_back(folder);
    }
    run = d->runs.current();
    // The thread adds the watch when it wakes; the rescan it makes then
    // also catches a change made before the watch was in place.
    if (run)
        run->wake();
}

void UartixWatcherUnixBase::rescanNow()
{
    if (const auto run = d->runs.current())
        run->wake();
}

void* UartixWatcherUnixBase::threadMain(void* param)
{
    auto* begin = static_cast<ThreadStart*>(param);
    UartixWatcherUnixBase* self = begin->watcher;
    std::shared_ptr<Run> run = std::static_pointer_cast<Run>(begin->run);
    delete begin;
    uartix_detail::t_onWatcherThread = true;

    Private& d = *self->d;
    pollfd fds[3] = {{run->wakeFd, POLLIN, 0},
                     {run->inotifyFd, POLLIN, 0},
                     {run->netlinkFd, POLLIN, 0}};
    const nfds_t count = run->netlinkFd >= 0 ? 3 : 2;
    while (!run->stopping())
    {
        if (::poll(fds, count, -1) < 0)
            continue; // EINTR; nothing else can fail on these descriptors
        if (run->stopping())
            break;
        bool due = false;
        std::set<std::string> removed;
        if (fds[0].revents & POLLIN)
        {
            drainEvent(run->wakeFd);
            due = true;
        }
        if ((fds[1].revents & POLLIN) && drainInotify(run->inotifyFd, run->watchFolders, removed))
            due = true;
        if (count == 3 && (fds[2].revents & POLLIN) && drainNetlink(run->netlinkFd, removed))
            due = true;
        if (!due)
            continue;

        d.refreshWatches(*run);
        std::vector<SerialPortInfo> now;
        if (!d.scan(now, run->stopRequested))
            continue;
        std::vector<SerialPortInfo> gone;
        std::vector<SerialPortInfo> came;
        {
            tovenar::IAutoLock lock(&d.stateMutex);
            difference(d.ports, now, removed, gone, came);
            d.ports.swap(now);
        }
        for (const SerialPortInfo& info : gone)
            if (!run->stopping())
                self->portDisappeared._emit(info);
        for (const SerialPortInfo& info : came)
            if (!run->stopping())
                self->portAppeared._emit(info);
        if (!run->stopping())
            self->rescanned._emit();
    }
    run->thread.markExited();
    return nullptr;
}
