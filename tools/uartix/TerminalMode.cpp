#include "TerminalMode.h"

#include <unistd.h>

#include "SignalWatch.h"

TerminalMode::TerminalMode(int fd)
    : m_fd(fd)
{
    if (!::isatty(fd) || ::tcgetattr(fd, &m_saved) != 0)
        return;
    termios raw = m_saved;
    // Every key goes to the port: no echo, no line editing, no signals from
    // Ctrl-C or Ctrl-Z, no XON/XOFF. Output processing stays, so that a bare
    // line feed from the device still starts a new line on screen.
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    SignalWatch::protectTerminal(fd, &m_saved);
    m_raw = ::tcsetattr(fd, TCSAFLUSH, &raw) == 0;
    if (!m_raw)
        SignalWatch::protectTerminal(fd, nullptr);
}

TerminalMode::~TerminalMode()
{
    if (!m_raw)
        return;
    ::tcsetattr(m_fd, TCSAFLUSH, &m_saved);
    SignalWatch::protectTerminal(m_fd, nullptr);
}
