// The raw loop: a thread of its own in poll() and read() on the slave side,
// what the machine allows.
#ifndef UARTIX_BENCH_RAWRECEIVER_H
#define UARTIX_BENCH_RAWRECEIVER_H

#include <unistd.h>

#include <cstddef>
#include <thread>
#include <vector>

#include "Receiver.h"

namespace bench
{

class RawReceiver : public Receiver
{
public:
    using Receiver::Receiver;
    ~RawReceiver() override;

    // With an interval, bytes gather in a buffer of @p ringSize until the
    // line has been quiet that long (or the buffer is full): the raw form
    // of the library's read interval timeout.
    bool start(Pty& pty, unsigned int intervalMs, unsigned int ringSize) override;
    // The same with the interval in microseconds, the loop's thread asking
    // for @p slackNs of timer slack (0: the default 50 us), as the
    // library's timer thread asks for 1 us.
    bool startFine(Pty& pty, unsigned int intervalUs, unsigned int ringSize, unsigned long slackNs);

    void stop() override;

private:
    // Blocks in poll() until the line or the stop pipe has something; with
    // gathered bytes waiting, at most one interval (nothing gathered, no
    // time-out: waking for nothing would only cost).
    void loop();

    int writeBack(const char* p, int n) { return static_cast<int>(::write(m_fd, p, size_t(n))); }

    void gather();

    // Hands the gathered bytes to the application as its read.
    void announce();

    int m_fd = -1;
    unsigned int m_intervalUs = 0;
    unsigned long m_slackNs = 0;
    std::vector<char> m_gathered;
    std::size_t m_used = 0;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};

} // namespace bench

#endif // UARTIX_BENCH_RAWRECEIVER_H
