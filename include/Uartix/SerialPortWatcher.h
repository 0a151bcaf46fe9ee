/**
 * @file SerialPortWatcher.h
 * @brief Tells when serial ports appear and disappear.
 *
 * @code
 *   tovenar::UartixWatcher watcher;
 *   watcher.portAppeared.connect(&listener, &Listener::onPortAppeared);
 *   watcher.portDisappeared.connect(&listener, &Listener::onPortDisappeared);
 *   watcher.start();
 *   // void Listener::onPortAppeared(const tovenar::SerialPortInfo& port)
 * @endcode
 *
 * Threads: both signals are emitted on the watcher's own thread, which
 * sleeps in poll() between events. Slots may call portInfos(), stop() and
 * any port call (a port's close() from here does not wait for threads);
 * they must not destroy the watcher, nor connect to, disconnect from or
 * emit the signal that is calling them.
 */
#ifndef UARTIX_SERIALPORTWATCHER_H
#define UARTIX_SERIALPORTWATCHER_H

#include <vector>

#include "Uartix/SerialPort_global.h"
#include "Uartix/sigslot.h"

class UartixWatcherUnixBase;

namespace tovenar
{

/// Reports serial ports as they appear and disappear; see this file's
/// notes for its thread.
class UARTIX_API UartixWatcher : public sigslot::has_slots<sigslot::multi_threaded_local>
{
public:
    /// A port has come: its record as UartixInfo::availablePortInfos() gives it.
    sigslot::signal1<const SerialPortInfo&, sigslot::multi_threaded_local> portAppeared;
    /// A port has gone: the last record seen of it.
    sigslot::signal1<const SerialPortInfo&, sigslot::multi_threaded_local> portDisappeared;

    UartixWatcher();
    /// Stops the watcher; no slot of it runs once this returns.
    ~UartixWatcher() override;

    UartixWatcher(const UartixWatcher&) = delete;
    UartixWatcher& operator=(const UartixWatcher&) = delete;

    /**
     * @brief Starts watching, on a thread of the watcher's own.
     *
     * Events come from the kernel's uevent socket for the tty subsystem (no
     * udev daemon needed) and from inotify on /dev/pts/. Each one is
     * answered by a new scan, as availablePortInfos() makes it, and the
     * ports that are new or missing in it are reported. The ports there at
     * start() are taken as they are: nothing is reported for them.
     *
     * @return true when the watcher runs (at once if it already did); false
     *         with getLastError() SystemError when inotify, a wake-up
     *         descriptor or the thread cannot be had.
     */
    bool start();
    /// Ends watching; harmless when stopped. From an ordinary thread it
    /// returns once the watcher's thread has ended. From a slot (on this or
    /// another watcher's thread, a port's receive or timer thread) it
    /// returns at once; the thread ends when the slot returns.
    void stop();
    /// True from a successful start() until stop().
    bool isRunning() const;

    /// The ports as the watcher sees them now: what availablePortInfos()
    /// returned at the last event (or at start()).
    std::vector<SerialPortInfo> portInfos() const;

    /// SystemError after a failed start(), NoError after a good one.
    int getLastError() const;

    /// Connected to the backend's portAppeared; runs on the watcher's thread.
    void onPortAppeared(const SerialPortInfo& info);
    /// Connected to the backend's portDisappeared; runs on the watcher's thread.
    void onPortDisappeared(const SerialPortInfo& info);

private:
    UartixWatcherUnixBase* p_watcherBase;
};

} // namespace tovenar

#endif // UARTIX_SERIALPORTWATCHER_H
