// Progress of `uartix send`: a bar redrawn in place on a terminal (bytes,
// rate, time left), plain lines otherwise, so a log stays readable.
#ifndef UARTIX_TOOL_PROGRESSMETER_H
#define UARTIX_TOOL_PROGRESSMETER_H

#include <chrono>
#include <cstdint>
#include <string>

class ProgressMeter
{
public:
    ProgressMeter(int fd, std::uint64_t total);

    /// @p done bytes so far; draws at most a few times a second.
    void update(std::uint64_t done);
    /// The last state, always drawn, and the end of the line.
    void finish(std::uint64_t done);

private:
    std::string describe(std::uint64_t done) const;
    void draw(std::uint64_t done);

    using Clock = std::chrono::steady_clock;
    int m_fd;
    bool m_terminal;
    std::uint64_t m_total;
    Clock::time_point m_start;
    Clock::time_point m_lastDraw;
};

#endif // UARTIX_TOOL_PROGRESSMETER_H
