/**
 * @file SerialPortWatcherUnixBase.h
 * @brief Port watching on Linux: the kernel's uevent netlink socket (tty
 *        subsystem) and inotify on /dev/pts/, each event answered by a
 *        rescan of the port list whose difference is reported.
 *
 * Applications use tovenar::UartixWatcher, which owns one of these.
 *
 * Threads: start() makes a thread that sleeps in poll() on the netlink
 * socket, the inotify descriptor and a wake-up descriptor; every signal is
 * emitted there, without any lock of the watcher held, so slots may call
 * portInfos(), stop() and any port call. stop() from an ordinary thread
 * returns once that thread has ended; from a thread of the library that
 * runs slots (this watcher's own, another watcher's, a port's receive or
 * timer thread) it only tells the thread to end, and the thread is joined
 * by the next start(), stop() or the destructor. The destructor always
 * waits for the thread, so it must not run in one of this watcher's slots.
 *
 * Locks: the lifecycle lock (start and stop), then leaves (the view and
 * folder list, one run's join state). None is held while a thread is
 * joined or a signal is emitted.
 */
#ifndef UARTIX_SERIALPORTWATCHERUNIXBASE_H
#define UARTIX_SERIALPORTWATCHERUNIXBASE_H

#include <string>
#include <vector>

#include "Uartix/SerialPort_global.h"
#include "Uartix/sigslot.h"

/// The Linux port watcher that tovenar::UartixWatcher owns; see this
/// file's notes.
class UARTIX_API UartixWatcherUnixBase
{
public:
    /// A port is in the list that was not in it before.
    sigslot::signal1<const tovenar::SerialPortInfo&, sigslot::multi_threaded_local> portAppeared;
    /// A port of the list is gone; the record is the last one seen.
    sigslot::signal1<const tovenar::SerialPortInfo&, sigslot::multi_threaded_local>
        portDisappeared;

    /// Watches the machine's folders (/sys/class/tty/, /dev/, /dev/pts/).
    UartixWatcherUnixBase();
    /// Scans these folders instead, as the port scan's own overloads do;
    /// ptsDir is the folder watched with inotify.
    UartixWatcherUnixBase(const std::string& ttyDir, const std::string& deviceDir,
                          const std::string& ptsDir);
    /// Stops the watcher and waits for its thread.
    ~UartixWatcherUnixBase();

    UartixWatcherUnixBase(const UartixWatcherUnixBase&) = delete;
    UartixWatcherUnixBase& operator=(const UartixWatcherUnixBase&) = delete;

    /// Opens the event sources, takes the current port list as the view
    /// (nothing is reported for it) and starts the thread. True when it
    /// runs, at once if it already did. False with SystemError when inotify,
    /// the wake-up descriptor or the thread cannot be had. The netlink
    /// socket is optional: without it (hasKernelEvents() false) only the
    /// watched folders bring events.
    bool start();
    /// Ends the thread; harmless when stopped. See the threads note above.
    void stop();
    /// True from a successful start() until stop().
    bool isRunning() const;

    /// The ports as of the last rescan, in the scan's order: after each
    /// event the same as the port scan's result.
    std::vector<tovenar::SerialPortInfo> portInfos() const;

    /// A tovenar::SerialPortError value: the last start()'s failure.
    int getLastError() const;

    /// True while running with the kernel's uevent socket open.
    bool hasKernelEvents() const;

    /// Also watches @p folder for entries coming and going, for a port
    /// opened by a path outside the scanned folders (a link that a program
    /// re-points, /dev/serial/by-id/...). While the folder does not exist
    /// its nearest existing parent is watched instead, so that it is found
    /// once made. Takes effect at once on a running watcher.
    void watchFolder(const std::string& folder);

    /// Asks the thread for a rescan now, as if an event had come.
    void rescanNow();

    /// Emitted on the watcher's thread after every rescan, once the view
    /// is updated and the differences are reported, whether or not there
    /// were any.
    sigslot::signal0<sigslot::multi_threaded_local> rescanned;

private:
    struct Private;
    struct Run;

    static void* threadMain(void* param);

    Private* d;
};

#endif // UARTIX_SERIALPORTWATCHERUNIXBASE_H
