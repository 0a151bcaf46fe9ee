// `uartix term`: the keyboard goes to the port, the port's bytes go to the
// screen. Ctrl-T and a letter reach the menu.
#ifndef UARTIX_TOOL_TERMINALSESSION_H
#define UARTIX_TOOL_TERMINALSESSION_H

#include <chrono>
#include <cstdio>
#include <string>

#include "ByteRenderer.h"
#include "FdOutput.h"
#include "LineSettings.h"
#include "PortConnection.h"

class TerminalSession
{
public:
    struct Options
    {
        bool hex = false;
        std::string logPath;
        bool reconnect = false;
    };

    TerminalSession(const LineSettings& settings, const Options& options);
    ~TerminalSession();

    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    /// Runs until quit, end of input, a signal or (without reconnect) a lost
    /// port; the process's exit status.
    int run();

    static constexpr char kMenuKey = 0x14; // Ctrl-T

private:
    enum class Step
    {
        Continue,
        Quit
    };

    Step handleKeys(const std::string& keys);
    Step handleMenu(char key);
    void showReceived();
    void portLost();
    void tryReconnect();
    void sendBreak();
    void showModemLines();
    void status(const std::string& text) const;
    /// Why the last line-control request failed, in words.
    std::string failureReason();

    LineSettings m_settings;
    Options m_options;
    PortConnection m_connection;
    ByteRenderer m_renderer;
    FdOutput m_screen;
    std::FILE* m_log = nullptr;
    bool m_menuPending = false;
    bool m_dtr = true;
    bool m_rts = true;
    bool m_waitingForPort = false;
    std::chrono::steady_clock::time_point m_nextAttempt;
};

#endif // UARTIX_TOOL_TERMINALSESSION_H
