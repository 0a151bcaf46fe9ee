// Puts the time of arrival before every line shown by `uartix term`.
#ifndef UARTIX_TOOL_LINESTAMPER_H
#define UARTIX_TOOL_LINESTAMPER_H

#include <string>

class LineStamper
{
public:
    /// @p text with "[HH:MM:SS.mmm] " (local time) before each line that
    /// begins in it. A line begins with its first character, not with the
    /// line end before it, so a line is stamped when its text arrives.
    std::string stamp(const std::string& text);

    /// The next character starts a line (after a status message, say).
    void startLine() { m_atLineStart = true; }

private:
    bool m_atLineStart = true;
};

#endif // UARTIX_TOOL_LINESTAMPER_H
