// Puts the user's terminal into raw input mode for `uartix term` and puts
// it back as it was when the object goes, whatever way the command ends.
#ifndef UARTIX_TOOL_TERMINALMODE_H
#define UARTIX_TOOL_TERMINALMODE_H

#include <termios.h>

class TerminalMode
{
public:
    /// Does nothing when @p fd is not a terminal (input from a pipe).
    explicit TerminalMode(int fd);
    ~TerminalMode();

    TerminalMode(const TerminalMode&) = delete;
    TerminalMode& operator=(const TerminalMode&) = delete;

    bool isRaw() const { return m_raw; }

private:
    int m_fd;
    bool m_raw = false;
    termios m_saved;
};

#endif // UARTIX_TOOL_TERMINALMODE_H
