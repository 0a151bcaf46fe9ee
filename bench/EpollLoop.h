#ifndef UARTIX_BENCH_EPOLLLOOP_H
#define UARTIX_BENCH_EPOLLLOOP_H

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Handler.h"

namespace bench
{

// Raw epoll receivers for many lines (manyports): @p threads threads, each
// with its own level-triggered epoll set and one 64 KiB read buffer that
// all its lines share, a line going to the thread with the fewest. With
// one thread per core the process may run on it is what a careful engineer
// would write for many ports, the anchor of the phase; with one thread it
// shows what a single thread can carry.
class EpollLoop
{
public:
    explicit EpollLoop(unsigned int threads);

    ~EpollLoop();

    EpollLoop(const EpollLoop&) = delete;
    EpollLoop& operator=(const EpollLoop&) = delete;

    bool add(int fd, Handler* handler);

    // Once it returns, the handler is not called again.
    void remove(int fd);

    // The cores the process may run on (its affinity), at least one.
    static unsigned int coresToRunOn();

    static constexpr int kBufferBytes = 64 * 1024;

private:
    struct Thread;

    std::vector<std::unique_ptr<Thread>> m_threads;
    std::mutex m_mutex; // m_owner
    std::vector<Thread*> m_owner; // by descriptor: the thread that serves it
};

} // namespace bench

#endif // UARTIX_BENCH_EPOLLLOOP_H
