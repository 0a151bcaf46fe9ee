/*
 * Inserts a time stamp before each non-empty line of a stream that may arrive in arbitrary pieces.
 * stamp() copies the text character by character and calls now() at a line's first character; the
 * line-start flag outlives the call, so a line split over two calls is stamped once. now() also
 * moves the reference time for Delta, so it must run once per line.
 */
#include "LineStamper.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

namespace
{
const struct
{
    LineStamper::Format format;
    const char* name;
} kFormats[] = {{LineStamper::Format::Time, "time"},
                {LineStamper::Format::Iso, "iso"},
                {LineStamper::Format::Elapsed, "elapsed"},
                {LineStamper::Format::Delta, "delta"}};

double secondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}
} // namespace

// m_start is declared before m_lastLine, so it is already set when copied here.
LineStamper::LineStamper(Format format)
    : m_format(format), m_start(std::chrono::steady_clock::now()), m_lastLine(m_start)
{
}

std::string LineStamper::parseFormat(const std::string& name, Format& format)
{
    for (const auto& known : kFormats)
    {
        if (name == known.name)
        {
            format = known.format;
            return std::string();
        }
    }
    return "the timestamp format must be time, iso, elapsed or delta, not '" + name + "'";
}

const char* LineStamper::formatName(Format format)
{
    for (const auto& known : kFormats)
        if (format == known.format)
            return known.name;
    return "time";
}

std::string LineStamper::now()
{
    char text[64];
    if (m_format == Format::Elapsed || m_format == Format::Delta)
    {
        // The monotonic clock: a wall-clock step must not make a gap negative.
        const auto at = std::chrono::steady_clock::now();
        if (m_format == Format::Elapsed)
            std::snprintf(text, sizeof text, "[%.3f] ", secondsBetween(m_start, at));
        else
            std::snprintf(text, sizeof text, "[+%.3f] ", secondsBetween(m_lastLine, at));
        m_lastLine = at;
        return text;
    }
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm local{};
    ::localtime_r(&tv.tv_sec, &local);
    // Cut, not rounded: 999999 microseconds show as 999, never as a four-digit 1000.
    const long ms = static_cast<long>(tv.tv_usec / 1000);
    if (m_format == Format::Time)
    {
        std::snprintf(text, sizeof text, "[%02d:%02d:%02d.%03ld] ", local.tm_hour, local.tm_min,
                      local.tm_sec, ms);
        return text;
    }
    // strftime's %z has no colon; ISO 8601's extended form wants one.
    char date[32];
    char zone[8] = "+0000";
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    // %z normally gives five characters, such as +0530; any other length falls back to a zero
    // offset.
    if (std::strftime(zone, sizeof zone, "%z", &local) != 5)
        std::snprintf(zone, sizeof zone, "+0000");
    // Splits +0530 into +05 and 30 around the colon, giving +05:30.
    std::snprintf(text, sizeof text, "[%s.%03ld%.3s:%.2s] ", date, ms, zone, zone + 3);
    return text;
}

std::string LineStamper::stamp(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text)
    {
        // Line ends at the start of a line pass unstamped and leave the flag set, so a blank line
        // gets no stamp.
        if (m_atLineStart && c != '\n' && c != '\r')
        {
            out += now();
            m_atLineStart = false;
        }
        out += c;
        if (c == '\n')
            m_atLineStart = true;
    }
    return out;
}
