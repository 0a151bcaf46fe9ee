/**
 * @file Reconnector.h
 * @brief Waits for a lost device to come back and has the port reopen it:
 *        a port watcher (kernel uevents and the folders of the port's path
 *        and of its link target) whose every rescan tries the reopen.
 *
 * The device is looked for under the port's path and, when it had a USB
 * identity with a serial number, under any name that a port with the same
 * identity appears as (a re-plugged adapter may come back as ttyUSB1). With
 * such an identity noted, a device under the port's path is taken only when
 * its identity is the same (another adapter may have been given the name
 * meanwhile); without one, whatever answers at the path is taken. A
 * device that is back but held by another program is tried again with a
 * bounded back-off, since its release brings no event.
 *
 * The receive thread only hands the loss over: the wait runs on a thread
 * of the reconnector's own (the arming and the back-off), and the reopen
 * on the watcher's thread. Both count as threads that run slots.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_RECONNECTOR_H
#define UARTIX_RECONNECTOR_H

#include <atomic>
#include <string>

#include "support/RunThread.h"
#include "Uartix/SerialPortWatcherUnixBase.h"
#include "Uartix/SerialPort_global.h"
#include "Uartix/sigslot.h"

namespace uartix_detail
{

/// What the reconnector asks of the port it serves.
class ReconnectTarget
{
public:
    enum Reopened
    {
        ReopenedNot,   // nothing answers at that path
        ReopenedBusy,  // the device is there, held by another program
        ReopenedFailed,
        ReopenedOpen
    };

    /// The path of the lost device, as the port names it.
    virtual std::string reconnectPath() = 0;
    /// Drops the lost session without waiting for it and opens the device
    /// at @p path (the port takes that name when it opens).
    virtual Reopened reopen(const std::string& path) = 0;
    /// The port is back: tells the application, unless it closed meanwhile.
    virtual void restored() = 0;

protected:
    ~ReconnectTarget() = default;
};

class Reconnector : public sigslot::has_slots<sigslot::multi_threaded_local>
{
public:
    /// Watches the machine's folders.
    explicit Reconnector(ReconnectTarget& target);
    /// Reads identities under @p ttyDir and watches these folders instead,
    /// as the port watcher's own constructor does.
    Reconnector(ReconnectTarget& target, const std::string& ttyDir, const std::string& deviceDir,
                const std::string& ptsDir);
    /// Ends the wait and every thread of the reconnector's.
    ~Reconnector() override;

    Reconnector(const Reconnector&) = delete;
    Reconnector& operator=(const Reconnector&) = delete;

    void setEnabled(bool enable) { m_enabled = enable; }
    bool enabled() const { return m_enabled.load(); }

    /// The port opened the device at @p path: a later loss is waited for,
    /// and, when enabled, the device's identity is noted now, while sysfs
    /// still has it.
    void opened(const std::string& path);
    /// The device of an open port was lost: starts the wait, when enabled
    /// and the port was not closed meanwhile. Never waits itself.
    void lost();
    /// The application closes the port: no wait goes on after this.
    void endWait();
    /// Stops the watcher and the wait's thread; from a thread that runs
    /// slots without waiting for them.
    void stop();

    /// True once the wait rests on the watcher's events, until the device
    /// is back or the port is closed.
    bool isWaiting() const { return m_armed.load(); }

private:
    /// One wait for a lost device, on a thread of its own.
    struct Wait
    {
        RunThread thread;
        bool hasExited() { return thread.hasExited(); }
        void finish() { thread.join(); }
        bool finished() { return thread.joined(); }
    };

    static void* waitMain(void* param);
    /// The wait's thread: arms the watcher, then gives the retries of a
    /// busy device their time until the wait ends.
    void runWait();
    void arm();
    void onRescanned();
    /// With m_mutex held: tries @p path; true once the port is open again.
    bool tryReopen(const std::string& path, bool& busy);
    bool sameIdentity(const tovenar::SerialPortInfo& info);
    /// True when the device now at @p path may be taken: it has the noted
    /// identity, or none was noted.
    bool mayTake(const std::string& path);

    ReconnectTarget& m_target;
    const std::string m_ttyDir;
    std::atomic<bool> m_enabled{false}; // the setting
    std::atomic<bool> m_wanted{false};  // opened and not closed by the application
    std::atomic<bool> m_armed{false};   // waiting, and the watcher is in place

    tovenar::IMutex m_mutex; // outermost of the port: the fields below and the reopen
    tovenar::IConditionVariable m_changed;
    bool m_waiting = false;   // a lost device is waited for
    bool m_retryDue = false;  // the device was busy: look again after m_backoffMs
    int m_backoffMs = 0;

    tovenar::IMutex m_identityMutex; // leaf: m_identity
    tovenar::SerialPortInfo m_identity; // of the device last opened; no serial: by path only

    UartixWatcherUnixBase m_watcher;
    RunList<Wait> m_waits;
};

} // namespace uartix_detail

#endif // UARTIX_RECONNECTOR_H
