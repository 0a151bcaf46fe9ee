/**
 * @file NotificationThread.h
 * @brief Tells whether the calling thread is one on which the library runs
 *        application slots: a receive thread of any port, a port
 *        watcher's thread, or a timer thread. A close from such a thread must not wait for another one
 *        of them, which may in turn be waiting for it.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_NOTIFICATIONTHREAD_H
#define UARTIX_NOTIFICATIONTHREAD_H

#include "Uartix/itimer.hpp"

namespace uartix_detail
{

/// Set for the whole life of every receive thread.
inline thread_local bool t_onReceiveThread = false;

/// Set for the whole life of every port watcher's thread.
inline thread_local bool t_onWatcherThread = false;

inline bool onNotificationThread()
{
    return t_onReceiveThread || t_onWatcherThread || tovenar::i_on_timer_thread();
}

} // namespace uartix_detail

#endif // UARTIX_NOTIFICATIONTHREAD_H
