#include "TerminalSession.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "SignalWatch.h"
#include "TerminalMode.h"

namespace
{
// How often a lost port is looked for again with --reconnect.
constexpr auto kReconnectEvery = std::chrono::milliseconds(500);

const char* const kHelp =
    "Ctrl-T then: q quit, d toggle DTR, r toggle RTS, b send break, l modem lines, "
    "h help, Ctrl-T send Ctrl-T itself";
} // namespace

TerminalSession::TerminalSession(const LineSettings& settings, const Options& options)
    : m_settings(settings),
      m_options(options),
      m_connection(settings),
      m_renderer(options.hex ? ByteRenderer::Mode::Hex : ByteRenderer::Mode::Text),
      m_screen(STDOUT_FILENO)
{
}

TerminalSession::~TerminalSession()
{
    if (m_log)
        std::fclose(m_log);
}

void TerminalSession::status(const std::string& text) const
{
    // Raw input mode keeps output processing, so "\n" is a full new line.
    const std::string line = "\n[uartix] " + text + "\n";
    FdOutput(STDERR_FILENO).write(line);
}

int TerminalSession::run()
{
    SignalWatch signals;
    if (!m_options.logPath.empty())
    {
        m_log = std::fopen(m_options.logPath.c_str(), "ab");
        if (m_log == nullptr)
        {
            std::fprintf(stderr, "uartix: cannot open log file %s: %s\n", m_options.logPath.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    if (!m_connection.open())
    {
        std::fprintf(stderr, "uartix: %s\n", m_connection.lastFailure().c_str());
        return 1;
    }

    TerminalMode mode(STDIN_FILENO);
    status("connected to " + m_connection.path() + " at " + std::to_string(m_settings.baudRate) +
           " bit/s; Ctrl-T h for help");

    for (;;)
    {
        pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0},
                         {m_connection.wakeFd(), POLLIN, 0},
                         {signals.fd(), POLLIN, 0}};
        const int timeout = m_waitingForPort ? static_cast<int>(kReconnectEvery.count()) : -1;
        const int ready = ::poll(fds, 3, timeout);
        if (ready < 0 && errno != EINTR)
            return 1;

        if (signals.caught() != 0)
        {
            status(std::string("ended by signal ") + ::strsignal(signals.caught()));
            return 128 + signals.caught();
        }
        if (fds[1].revents & POLLIN)
        {
            showReceived();
            if (m_connection.lost() && !m_waitingForPort)
            {
                portLost();
                if (!m_options.reconnect)
                    return 1;
            }
        }
        if (m_waitingForPort)
            tryReconnect();
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
        {
            char buffer[1024];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return 0; // end of input ends the session like quit
            if (handleKeys(std::string(buffer, static_cast<size_t>(n))) == Step::Quit)
                return 0;
        }
    }
}

void TerminalSession::showReceived()
{
    const std::string bytes = m_connection.takeReceived();
    if (bytes.empty())
        return;
    if (m_log)
    {
        std::fwrite(bytes.data(), 1, bytes.size(), m_log);
        std::fflush(m_log);
    }
    m_screen.write(m_renderer.render(bytes));
}

void TerminalSession::portLost()
{
    m_connection.close();
    if (!m_options.reconnect)
    {
        status(m_connection.path() + " was lost");
        return;
    }
    status(m_connection.path() + " was lost; waiting for it to come back (Ctrl-T q quits)");
    m_waitingForPort = true;
    m_nextAttempt = std::chrono::steady_clock::now() + kReconnectEvery;
}

void TerminalSession::tryReconnect()
{
    const auto now = std::chrono::steady_clock::now();
    if (now < m_nextAttempt)
        return;
    m_nextAttempt = now + kReconnectEvery;
    // Only a path that exists again is worth an open (and the library's
    // complaint on standard error when it fails).
    if (::access(m_connection.path().c_str(), F_OK) != 0 || !m_connection.open())
        return;
    m_waitingForPort = false;
    status("reconnected to " + m_connection.path());
}

TerminalSession::Step TerminalSession::handleKeys(const std::string& keys)
{
    std::string toPort;
    for (char key : keys)
    {
        if (m_menuPending)
        {
            m_menuPending = false;
            if (key == kMenuKey)
            {
                toPort += key;
                continue;
            }
            if (!toPort.empty() && !m_waitingForPort)
                m_connection.write(toPort.data(), static_cast<int>(toPort.size()));
            toPort.clear();
            if (handleMenu(key) == Step::Quit)
                return Step::Quit;
            continue;
        }
        if (key == kMenuKey)
            m_menuPending = true;
        else
            toPort += key;
    }
    if (!toPort.empty() && !m_waitingForPort &&
        !m_connection.write(toPort.data(), static_cast<int>(toPort.size())))
        status("writing to " + m_connection.path() + " failed");
    return Step::Continue;
}

TerminalSession::Step TerminalSession::handleMenu(char key)
{
    switch (key)
    {
    case 'q':
    case 'Q':
        status("quit");
        return Step::Quit;
    case 'd':
    case 'D':
        m_dtr = !m_dtr;
        m_connection.port().setDtr(m_dtr);
        status(std::string("DTR ") + (m_dtr ? "on" : "off"));
        break;
    case 'r':
    case 'R':
        m_rts = !m_rts;
        m_connection.port().setRts(m_rts);
        status(std::string("RTS ") + (m_rts ? "on" : "off"));
        break;
    case 'b':
    case 'B':
        sendBreak();
        break;
    case 'l':
    case 'L':
        showModemLines();
        break;
    case 'h':
    case 'H':
    case '?':
        status(kHelp);
        break;
    default:
        status("unknown menu key; " + std::string(kHelp));
        break;
    }
    return Step::Continue;
}

void TerminalSession::sendBreak()
{
    status(m_connection.port().sendBreak(250) ? "break sent (250 ms)"
                                              : "break failed: " + failureReason());
}

void TerminalSession::showModemLines()
{
    const int lines = m_connection.port().getModemLines();
    if (lines < 0)
    {
        status("modem lines: " + failureReason());
        return;
    }
    static const struct
    {
        int bit;
        const char* name;
    } kLines[] = {{tovenar::ModemLineDtr, "DTR"}, {tovenar::ModemLineRts, "RTS"},
                  {tovenar::ModemLineCts, "CTS"}, {tovenar::ModemLineDsr, "DSR"},
                  {tovenar::ModemLineDcd, "DCD"}, {tovenar::ModemLineRi, "RI"}};
    std::string text = "modem lines:";
    for (const auto& line : kLines)
        text += std::string(" ") + line.name + ((lines & line.bit) ? "=1" : "=0");
    status(text);
}

std::string TerminalSession::failureReason()
{
    return m_connection.port().getLastError() == tovenar::UnsupportedOperationError
               ? "this device has no modem lines or break"
               : "error " + std::to_string(m_connection.port().getLastError());
}
