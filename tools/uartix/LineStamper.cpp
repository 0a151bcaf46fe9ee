/*
 * Copies text through and puts the local time before the first character of each line, remembering
 * between calls whether a line is open, so one that arrives in pieces is stamped once.
 */
#include "LineStamper.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

namespace
{
std::string now()
{
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm local{};
    ::localtime_r(&tv.tv_sec, &local);
    char text[32];
    std::snprintf(text, sizeof text, "[%02d:%02d:%02d.%03ld] ", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<long>(tv.tv_usec / 1000));
    return text;
}
} // namespace

std::string LineStamper::stamp(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text)
    {
        // Line ends do not use up the pending stamp, so empty lines stay bare.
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
