#ifndef UARTIX_BENCH_MASTERECHO_H
#define UARTIX_BENCH_MASTERECHO_H

#include <atomic>
#include <thread>

namespace bench
{

// The far end of the line: echoes on the pty master whatever the port sends.
class MasterEcho
{
public:
    ~MasterEcho();

    bool start(int master);

    void stop();

    void closePipe();

    bool failed() const { return m_failed.load(); }

private:
    void loop();

    int m_fd = -1;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    std::thread m_thread;
};

} // namespace bench

#endif // UARTIX_BENCH_MASTERECHO_H
