#ifndef UARTIX_BENCH_EPOLLLOOP_H
#define UARTIX_BENCH_EPOLLLOOP_H

#include <map>
#include <mutex>
#include <thread>

#include "Handler.h"

namespace bench
{

// One thread serving many lines through epoll: what it would cost to serve
// every port from a single thread, beside a thread per port (manyports).
class EpollLoop
{
public:
    EpollLoop();

    ~EpollLoop();

    EpollLoop(const EpollLoop&) = delete;
    EpollLoop& operator=(const EpollLoop&) = delete;

    bool add(int fd, Handler* handler);

    // Once it returns, the handler is not called again.
    void remove(int fd);

private:
    void loop();

    const int m_epoll;
    const int m_wake;
    bool m_ok = false;
    std::mutex m_mutex; // m_lines, and no handler runs while it is taken elsewhere
    std::map<int, Handler*> m_lines;
    std::thread m_thread;
};

} // namespace bench

#endif // UARTIX_BENCH_EPOLLLOOP_H
