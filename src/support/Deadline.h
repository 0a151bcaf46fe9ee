/**
 * @file Deadline.h
 * @brief A point on the monotonic clock a number of milliseconds ahead, for
 *        the waits that a caller bounds; a negative time-out never passes.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_DEADLINE_H
#define UARTIX_DEADLINE_H

#include <ctime>

namespace uartix_detail
{

class Deadline
{
public:
    explicit Deadline(int timeoutMs) : m_unlimited(timeoutMs < 0)
    {
        clock_gettime(CLOCK_MONOTONIC, &m_end);
        if (m_unlimited)
            return;
        m_end.tv_sec += timeoutMs / 1000;
        m_end.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (m_end.tv_nsec >= 1000000000L)
        {
            ++m_end.tv_sec;
            m_end.tv_nsec -= 1000000000L;
        }
    }

    /// Milliseconds left, rounded up; -1 without a limit.
    int remainingMs() const
    {
        if (m_unlimited)
            return -1;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long ns = (static_cast<long long>(m_end.tv_sec) - now.tv_sec) * 1000000000LL +
                             (m_end.tv_nsec - now.tv_nsec);
        return ns <= 0 ? 0 : static_cast<int>((ns + 999999LL) / 1000000LL);
    }

    bool unlimited() const { return m_unlimited; }
    bool passed() const { return !m_unlimited && remainingMs() == 0; }

private:
    bool m_unlimited;
    timespec m_end;
};

} // namespace uartix_detail

#endif // UARTIX_DEADLINE_H
