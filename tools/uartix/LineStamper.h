// Puts the time of arrival before every line shown by `uartix term`, or
// written by it to a log or by `uartix recv` to its output.
#ifndef UARTIX_TOOL_LINESTAMPER_H
#define UARTIX_TOOL_LINESTAMPER_H

#include <chrono>
#include <string>

class LineStamper
{
public:
    enum class Format
    {
        Time,    ///< "[14:25:01.123] ": the time of day, local
        Iso,     ///< "[2024-01-31T14:25:01.123+01:00] ": ISO 8601, local with its offset
        Elapsed, ///< "[12.345] ": seconds since the stamper was made
        Delta    ///< "[+0.250] ": seconds since the line before (since the start for the first)
    };

    explicit LineStamper(Format format = Format::Time);

    /// The format that @p name (time, iso, elapsed or delta) names; the
    /// reason in words, else an empty string.
    static std::string parseFormat(const std::string& name, Format& format);
    static const char* formatName(Format format);

    Format format() const { return m_format; }

    /// @p text with a stamp before each line that begins in it. A line
    /// begins with its first character, not with the line end before it,
    /// so a line is stamped when its text arrives.
    std::string stamp(const std::string& text);

    /// The next character starts a line (after a status message, say).
    void startLine() { m_atLineStart = true; }

private:
    std::string now();

    Format m_format;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastLine;
    bool m_atLineStart = true;
};

#endif // UARTIX_TOOL_LINESTAMPER_H
