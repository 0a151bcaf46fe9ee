/*
 * Turns byte counts into progress output, measured from the moment of construction. update() can
 * be called after every chunk because it draws only when enough time has passed, while finish()
 * draws regardless. Both use draw(), which chooses between bar and log line and takes the amounts,
 * rate and time left from describe(). The rate is an average over the whole run, so the meter
 * should be created just before the transfer starts.
 */
#include "ProgressMeter.h"

#include <unistd.h>

#include <cstdio>

#include "FdOutput.h"

namespace
{

std::string bytesText(double bytes)
{
    const char* const units[] = {"B", "KiB", "MiB", "GiB"};
    int unit = 0;
    // 1536 bytes become "1.5 KiB"; GiB is the last unit, so larger amounts stay in it.
    while (bytes >= 1024.0 && unit < 3)
    {
        bytes /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit ? "%.1f %s" : "%.0f %s", bytes, units[unit]);
    return text;
}

} // namespace

ProgressMeter::ProgressMeter(int fd, std::uint64_t total)
    : m_fd(fd), m_terminal(::isatty(fd) == 1), m_total(total), m_start(Clock::now()),
      m_lastDraw(m_start)
{
}

std::string ProgressMeter::describe(std::uint64_t done) const
{
    const double seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
    const double rate = seconds > 0.0 ? static_cast<double>(done) / seconds : 0.0;
    std::string text = bytesText(static_cast<double>(done)) + " of " +
                       bytesText(static_cast<double>(m_total)) + ", " +
                       bytesText(rate) + "/s";
    if (done < m_total && rate > 0.0)
    {
        // Adding 0.5 rounds to the nearest second: 1000 bytes left at 16 bytes/s is 62.5 s, shown
        // as "1:03".
        const auto left = static_cast<long>(static_cast<double>(m_total - done) / rate + 0.5);
        char eta[32];
        std::snprintf(eta, sizeof eta, ", %ld:%02ld left", left / 60, left % 60);
        text += eta;
    }
    return text;
}

void ProgressMeter::draw(std::uint64_t done)
{
    m_lastDraw = Clock::now();
    // A total of zero counts as complete, which also avoids dividing by zero.
    const int percent = m_total ? static_cast<int>(done * 100 / m_total) : 100;
    if (!m_terminal)
    {
        FdOutput(m_fd).write("sent " + std::to_string(done) + " of " + std::to_string(m_total) +
                             " bytes (" + std::to_string(percent) + "%), " + describe(done) + "\n");
        return;
    }
    constexpr int kWidth = 30;
    // 45% fills 45 * 30 / 100 = 13 of the 30 cells. The caller must keep done within the total, or
    // the number of dots would go below zero.
    const int filled = percent * kWidth / 100;
    const std::string bar = std::string(static_cast<size_t>(filled), '#') +
                            std::string(static_cast<size_t>(kWidth - filled), '.');
    // \033[K clears what a longer earlier line left behind.
    FdOutput(m_fd).write("\r[" + bar + "] " + std::to_string(percent) + "% " + describe(done) +
                         "\033[K");
}

void ProgressMeter::update(std::uint64_t done)
{
    // Lines for a log come once a second, the bar a few times a second.
    const auto every = m_terminal ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000);
    // m_lastDraw starts at construction, so a transfer shorter than one interval shows only its
    // final state.
    if (Clock::now() - m_lastDraw >= every)
        draw(done);
}

void ProgressMeter::finish(std::uint64_t done)
{
    draw(done);
    if (m_terminal)
        FdOutput(m_fd).write("\n");
}
