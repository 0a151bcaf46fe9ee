// `uartix term`: the keyboard goes to the port, the port's bytes go to the
// screen. Ctrl-T and a letter reach the menu.
#ifndef UARTIX_TOOL_TERMINALSESSION_H
#define UARTIX_TOOL_TERMINALSESSION_H

#include <cstdio>
#include <string>

#include "ByteRenderer.h"
#include "CharMapper.h"
#include "FdOutput.h"
#include "LinePrompt.h"
#include "LineSettings.h"
#include "LineStamper.h"
#include "PortConnection.h"

class TerminalSession
{
public:
    struct Options
    {
        bool hex = false;
        std::string logPath;
        bool reconnect = true;
        bool localEcho = false;
        bool timestamps = false;
        LineStamper::Format stampFormat = LineStamper::Format::Time;
        CharMapper mapper;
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
    void sendTyped(const std::string& keys);
    void showReceived();
    void showLineEvents();
    /// DTR or RTS, through @p set, reported as it came out.
    void toggleLine(const char* name, bool& state, void (tovenar::Uartix::*set)(bool));
    void sendBreak();
    void showModemLines();
    void toggleHex();
    void toggleLog();
    bool openLog(const std::string& path);
    void showSettings();
    void promptKey(char key);
    void applySettings(const std::string& answer);
    void status(const std::string& text);
    /// Why the last modem-line or break request failed, in words;
    /// @p unsupported for a device without the feature.
    std::string failureReason(const char* unsupported);

    LineSettings m_settings;
    Options m_options;
    PortConnection m_connection;
    ByteRenderer m_renderer;
    // Its own, so that a character typed across two reads stays whole.
    ByteRenderer m_echoRenderer{ByteRenderer::Mode::Text};
    LineStamper m_stamper;
    // The log's lines start apart from the screen's, which status lines break.
    LineStamper m_logStamper;
    LinePrompt m_prompt;
    FdOutput m_screen;
    std::FILE* m_log = nullptr;
    std::string m_logPath;
    bool m_menuPending = false;
    bool m_dtr = true;
    bool m_rts = true;
    bool m_waitingForPort = false;
    bool m_portClosed = false; // found closed by a settings change
};

#endif // UARTIX_TOOL_TERMINALSESSION_H
