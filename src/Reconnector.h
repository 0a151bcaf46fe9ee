/**
 * @file Reconnector.h
 * @brief Waits for a lost device to come back and has the port reopen it:
 *        a port watcher (kernel uevents and the folders of the port's path
 *        and of its link target) whose every rescan tries the reopen.
 *
 * The receive thread only hands the loss over: the watcher is armed on a
 * short-lived thread of the reconnector's own, and the reopen runs on the
 * watcher's thread. Both count as threads that run slots.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_RECONNECTOR_H
#define UARTIX_RECONNECTOR_H

#include <atomic>
#include <string>

#include "RunThread.h"
#include "Uartix/SerialPortWatcherUnixBase.h"
#include "Uartix/sigslot.h"

namespace uartix_detail
{

/// What the reconnector asks of the port it serves.
class ReconnectTarget
{
public:
    /// The path of the lost device, as the application named it.
    virtual std::string reconnectPath() = 0;
    /// Drops the lost session without waiting for it and opens the port
    /// anew; true once it is open.
    virtual bool reopen() = 0;
    /// The port is back: tells the application, unless it closed meanwhile.
    virtual void restored() = 0;

protected:
    ~ReconnectTarget() = default;
};

class Reconnector : public sigslot::has_slots<sigslot::multi_threaded_local>
{
public:
    explicit Reconnector(ReconnectTarget& target);
    /// Ends the wait and every thread of the reconnector's.
    ~Reconnector() override;

    Reconnector(const Reconnector&) = delete;
    Reconnector& operator=(const Reconnector&) = delete;

    void setEnabled(bool enable) { m_enabled = enable; }
    bool enabled() const { return m_enabled.load(); }

    /// The application opened the port: a later loss is waited for.
    void opened() { m_wanted = true; }
    /// The device of an open port was lost: starts the wait, when enabled
    /// and the port was not closed meanwhile. Never waits itself.
    void lost();
    /// The application closes the port: no wait goes on after this.
    void endWait();
    /// Stops the watcher and the arming thread; from a thread that runs
    /// slots without waiting for them.
    void stop();

    /// True once the wait rests on the watcher's events, until the device
    /// is back or the port is closed.
    bool isWaiting() const { return m_armed.load(); }

private:
    /// One arming of the watcher, on a thread of its own.
    struct Arming
    {
        RunThread thread;
        bool hasExited() { return thread.hasExited(); }
        void finish() { thread.join(); }
        bool finished() { return thread.joined(); }
    };

    static void* armingMain(void* param);
    void arm();
    void onRescanned();

    ReconnectTarget& m_target;
    std::atomic<bool> m_enabled{false}; // the setting
    std::atomic<bool> m_wanted{false};  // opened and not closed by the application
    std::atomic<bool> m_armed{false};   // waiting, and the watcher is in place

    tovenar::IMutex m_mutex; // outermost of the port: m_waiting and the reopen
    bool m_waiting = false;  // a lost device is waited for

    UartixWatcherUnixBase m_watcher;
    RunList<Arming> m_armings;
};

} // namespace uartix_detail

#endif // UARTIX_RECONNECTOR_H
