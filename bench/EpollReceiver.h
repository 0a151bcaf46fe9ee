// A line served by a thread of an EpollLoop (raw_epoll, raw_epoll_core).
#ifndef UARTIX_BENCH_EPOLLRECEIVER_H
#define UARTIX_BENCH_EPOLLRECEIVER_H

#include "EpollLoop.h"
#include "Receiver.h"

namespace bench
{

// The loop that raw_epoll receivers started now join.
extern EpollLoop* g_epollLoop;

class EpollReceiver : public Receiver
{
public:
    using Receiver::Receiver;
    ~EpollReceiver() override { stop(); }

    bool start(Pty& pty, unsigned int /*intervalMs*/, unsigned int /*ringSize*/) override;

    // Leaves the loop and closes the line's own descriptor, as a close of
    // the library's port does.
    void stop() override;

private:
    EpollLoop* m_loop = nullptr; // the loop it joined, which outlives it
    int m_fd = -1;
    bool m_added = false;
};

} // namespace bench

#endif // UARTIX_BENCH_EPOLLRECEIVER_H
