/*
 * One poll loop joins the keyboard, the port and the signals, and turns what they bring into bytes
 * for the port, text on screen and data in the log. run() opens the log and the port, sets the
 * terminal raw and then loops: keys pass through handleKeys() to the port, the menu or the
 * settings prompt, and received bytes pass through showReceived(). m_menuPending, m_waitingForPort
 * and the prompt outlive a single read, so the meaning of a key depends on what came before it.
 * Messages of the running session go to standard error, apart from the port's bytes on standard
 * output.
 */
#include "TerminalSession.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "SignalWatch.h"
#include "TerminalMode.h"

namespace
{
const char* const kHelp =
    "Ctrl-T then: q quit, d toggle DTR, r toggle RTS, b send break, l modem lines, "
    "e local echo, t timestamps, x hex view, f log to file, s change rate/frame/flow, "
    "c show settings, h help, Ctrl-T send Ctrl-T itself";

// ParityNone, like a value the enum does not name, leaves the switch and becomes N, the letter in
// 8N1.
const char* parityName(tovenar::Parity parity)
{
    switch (parity)
    {
    case tovenar::ParityEven: return "E";
    case tovenar::ParityOdd: return "O";
    case tovenar::ParitySpace: return "S";
    case tovenar::ParityMark: return "M";
    case tovenar::ParityNone: break;
    }
    return "N";
}

const char* flowName(tovenar::FlowControl flow)
{
    switch (flow)
    {
    case tovenar::FlowHardware: return "hw";
    case tovenar::FlowSoftware: return "sw";
    case tovenar::FlowNone: break;
    }
    return "none";
}

const char* onOff(bool on)
{
    return on ? "on" : "off";
}

/// "uartix-ttyUSB0-20240131-142501.log": a log file name of its own for each start.
std::string defaultLogName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // The stamp takes 15 characters and the closing null. It counts whole seconds, so two logs of
    // one port started within the same second share a name, and openLog() then appends.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return "uartix-" + name + "-" + stamp + ".log";
}
/// False for an input that can give no keys: a character device that is no
/// terminal, like the /dev/null of a service or a batch job. Its end at
/// once must not end a session that is there to log.
bool givesKeys(int fd)
{
    struct stat info{};
    // A terminal is a character device too, so it has to be accepted before the S_ISCHR test.
    // Pipes and regular files pass that test; a closed descriptor makes fstat() fail and counts as
    // giving no keys.
    if (::isatty(fd))
        return true;
    return ::fstat(fd, &info) == 0 && !S_ISCHR(info.st_mode);
}

/// How the line of @p path is set: " at N bit/s", or for a socket:// port,
/// where the tool sets nothing (raw TCP carries no settings), whose it is.
std::string lineText(const std::string& path, int baudRate)
{
    if (path.compare(0, 9, "socket://") == 0)
        return ", the line as the server sets it (socket:// carries no settings)";
    return " at " + std::to_string(baudRate) + " bit/s";
}

} // namespace

// The log and the port are opened by run(), which can report a failure as an exit status. Settings
// and options are kept as copies, because the menu changes them while the session runs.
TerminalSession::TerminalSession(const LineSettings& settings, const Options& options)
    : m_settings(settings),
      m_options(options),
      m_connection(settings, options.reconnect),
      m_renderer(options.hex ? ByteRenderer::Mode::Hex : ByteRenderer::Mode::Text),
      m_stamper(options.stampFormat),
      m_logStamper(options.stampFormat),
      m_screen(STDOUT_FILENO)
{
}

TerminalSession::~TerminalSession()
{
    // toggleLog() sets m_log to null after closing, so a log switched off from the menu is not
    // closed twice.
    if (m_log)
        std::fclose(m_log);
}

void TerminalSession::status(const std::string& text)
{
    // Raw input mode keeps output processing, so "\n" is a full new line.
    const std::string line = "\n[uartix] " + text + "\n";
    // The leading line feed takes the message off a half-finished line of device output. What the
    // device sends next starts a new line on screen, so the screen's stamper is told; the log's is
    // not, as no status text reaches the file.
    FdOutput(STDERR_FILENO).write(line);
    m_stamper.startLine();
}

bool TerminalSession::openLog(const std::string& path)
{
    // Append mode keeps what an earlier session, or this one before the log was switched off, left
    // in the file. On failure m_logPath stays as it was and errno tells the callers why.
    m_log = std::fopen(path.c_str(), "ab");
    if (m_log == nullptr)
        return false;
    m_logPath = path;
    m_logStamper.startLine();
    return true;
}

int TerminalSession::run()
{
    // Declared before the terminal mode, so it is destroyed after it and stays in place for as
    // long as the terminal is raw.
    SignalWatch signals;
    // The log comes first, so that a path that cannot be written ends the command before the port
    // is opened.
    if (!m_options.logPath.empty() && !openLog(m_options.logPath))
    {
        std::fprintf(stderr, "uartix: cannot open log file %s: %s\n", m_options.logPath.c_str(),
                     std::strerror(errno));
        return 1;
    }
    if (!m_connection.open())
    {
        std::fprintf(stderr, "uartix: %s\n", m_connection.lastFailure().c_str());
        return 1;
    }

    // Raw mode starts only once log and port are open, so the failures above are printed on a
    // terminal still in its normal mode. The destructor restores it on each return below.
    TerminalMode mode(STDIN_FILENO);
    status("connected to " + m_connection.path() + lineText(m_connection.path(), m_settings.baudRate) +
           "; Ctrl-T h for help");

    // Without keys the session runs until its signal; poll skips fd -1.
    const int keys = givesKeys(STDIN_FILENO) ? STDIN_FILENO : -1;
    for (;;)
    {
        // Built anew for each round, so revents is zero when poll() fails with EINTR and the tests
        // below find nothing stale. The signal descriptor only wakes poll(); the signal itself is
        // read through caught().
        pollfd fds[3] = {{keys, POLLIN, 0},
                         {m_connection.wakeFd(), POLLIN, 0},
                         {signals.fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 3, -1);
        if (ready < 0 && errno != EINTR)
            return 1;

        // Tested before the port and the keys, so a signal ends the session even while data keeps
        // coming. The status follows the shell's convention: SIGTERM, 15, gives 143.
        if (signals.caught() != 0)
        {
            status(std::string("ended by signal ") + ::strsignal(signals.caught()));
            return 128 + signals.caught();
        }
        if (fds[1].revents & POLLIN)
        {
            // Bytes come before events, so that what arrived ahead of a loss is shown above the
            // message about it.
            showReceived();
            showLineEvents();
            if (m_waitingForPort && !m_options.reconnect)
                return 1;
        }
        // A closed pipe may report POLLHUP without POLLIN. Reading in that case too finds the end
        // of input; otherwise poll() would return at once, again and again.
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
            // applySettings(), reached through handleKeys(), sets this when a change left the port
            // closed; the session then ends as a failure.
            if (m_portClosed)
                return 1;
        }
    }
}

void TerminalSession::showReceived()
{
    const std::string bytes = m_connection.takeReceived();
    if (bytes.empty())
        return;
    // The log keeps the bytes as received; stamped like the screen, so
    // only in the text view.
    const bool stamped = m_options.timestamps && m_renderer.mode() == ByteRenderer::Mode::Text;
    if (m_log)
    {
        // The log takes the bytes ahead of mapReceived() and the renderer, so character mappings
        // and the hex view change only the screen.
        const std::string logged = stamped ? m_logStamper.stamp(bytes) : bytes;
        std::fwrite(logged.data(), 1, logged.size(), m_log);
        // Flushed after each batch, so that the bytes have left the process's buffer even if it is
        // killed later.
        std::fflush(m_log);
    }
    if (m_renderer.mode() == ByteRenderer::Mode::Hex)
    {
        // Hex shows the bytes as they came, past mapReceived() and the stamper. The timestamps
        // option itself is kept and takes effect again in the text view.
        m_screen.write(m_renderer.render(bytes));
        return;
    }
    const std::string text = m_renderer.render(m_options.mapper.mapReceived(bytes));
    m_screen.write(stamped ? m_stamper.stamp(text) : text);
}

// Loss is handled before restoration, so when one wake-up brings both, they are reported in that
// order and m_waitingForPort ends up false. A further loss while already waiting is taken but not
// reported again.
void TerminalSession::showLineEvents()
{
    // The library waits for a lost device and opens it again itself.
    if (m_connection.takeLossEvent() && !m_waitingForPort)
    {
        m_waitingForPort = true;
        if (m_options.reconnect)
            status(m_connection.path() + " was lost; waiting for it to come back (Ctrl-T q quits)");
        else
            status(m_connection.path() + " was lost");
    }
    if (m_connection.takeRestoreEvent())
    {
        m_waitingForPort = false;
        status("reconnected to " + m_connection.path());
    }
}

// Splits one read into runs for the port and single keys for the prompt or the menu. For a, b,
// Ctrl-T, d, c it sends ab, toggles DTR, then sends c. The pending menu key and the prompt carry
// over to the next read, so Ctrl-T and its letter may arrive apart.
TerminalSession::Step TerminalSession::handleKeys(const std::string& keys)
{
    std::string toPort;
    for (char key : keys)
    {
        // The prompt goes before the menu key, so a Ctrl-T typed into it reaches LinePrompt.
        // toPort is empty at this point, because it was sent before the menu opened the prompt.
        if (m_prompt.active())
        {
            promptKey(key);
            continue;
        }
        if (m_menuPending)
        {
            m_menuPending = false;
            if (key == kMenuKey)
            {
                toPort += key;
                continue;
            }
            // Keys typed before the menu key go out first, so that a break or a line change
            // follows them as typed. Without the clear() they would be sent again at the end.
            sendTyped(toPort);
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
    sendTyped(toPort);
    return Step::Continue;
}

void TerminalSession::sendTyped(const std::string& keys)
{
    // Keys typed while the port is lost are dropped, not stored for its return.
    if (keys.empty() || m_waitingForPort)
        return;
    const std::string bytes = m_options.mapper.mapTyped(keys);
    if (!m_connection.write(bytes.data(), static_cast<int>(bytes.size())))
    {
        status("writing to " + m_connection.path() + " failed");
        return;
    }
    // The echo shows the mapped bytes, as sent, and only after the write succeeded. It goes to the
    // screen alone, not into the log.
    if (m_options.localEcho)
        m_screen.write(m_echoRenderer.render(bytes));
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
        // m_dtr goes in by reference: toggleLine() flips it only when the library reports no
        // error, so a failed request leaves it as it was.
        toggleLine("DTR", m_dtr, &tovenar::Uartix::setDtr);
        break;
    case 'r':
    case 'R':
        toggleLine("RTS", m_rts, &tovenar::Uartix::setRts);
        break;
    case 'b':
    case 'B':
        sendBreak();
        break;
    case 'l':
    case 'L':
        showModemLines();
        break;
    case 'e':
        m_options.localEcho = !m_options.localEcho;
        status(std::string("local echo ") + onOff(m_options.localEcho));
        break;
    case 't':
        m_options.timestamps = !m_options.timestamps;
        status(std::string("timestamps ") + onOff(m_options.timestamps));
        break;
    case 'x':
        toggleHex();
        break;
    case 'f':
        toggleLog();
        break;
    case 's':
        status("new settings, any of: rate, frame, flow (like 9600 7E1 hw); Enter applies, Esc cancels");
        FdOutput(STDERR_FILENO).write("> ");
        // From here on handleKeys() gives the keys to promptKey() until the prompt is finished.
        m_prompt.start();
        break;
    case 'c':
        showSettings();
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

void TerminalSession::toggleLine(const char* name, bool& state, void (tovenar::Uartix::*set)(bool))
{
    // setDtr and setRts return nothing: the error code says whether it took.
    tovenar::Uartix& port = m_connection.port();
    // An error left by an earlier call would otherwise be taken for a failure of this one.
    port.clearError();
    (port.*set)(!state);
    if (port.getLastError() != tovenar::NoError)
    {
        status(std::string(name) + " not changed (still " + onOff(state) +
               "): " + failureReason("this device has no modem lines"));
        return;
    }
    state = !state;
    status(std::string(name) + " " + onOff(state));
}

void TerminalSession::sendBreak()
{
    m_connection.port().clearError();
    const bool sent = m_connection.port().sendBreak(250);
    if (sent && m_connection.port().getLastError() == tovenar::NoError)
        status("break sent (250 ms)");
    else
        status("break not sent: " + failureReason("this device cannot send a break"));
}

void TerminalSession::showModemLines()
{
    m_connection.port().clearError();
    const int lines = m_connection.port().getModemLines();
    // A negative value is a failure and not a set of bits, so it must not reach the bit tests
    // below.
    if (lines < 0)
    {
        status("modem lines: " + failureReason("this device has no modem lines"));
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
    // With only the DTR and CTS bits set, the text ends in DTR=1 RTS=0 CTS=1 DSR=0 DCD=0 RI=0.
    for (const auto& line : kLines)
        text += std::string(" ") + line.name + ((lines & line.bit) ? "=1" : "=0");
    status(text);
}

void TerminalSession::toggleHex()
{
    const bool toHex = m_renderer.mode() == ByteRenderer::Mode::Text;
    // The text setMode() returns belongs to the output so far, so it is written before the status
    // line.
    m_screen.write(m_renderer.setMode(toHex ? ByteRenderer::Mode::Hex : ByteRenderer::Mode::Text));
    status(std::string("hex view ") + onOff(toHex));
}

void TerminalSession::toggleLog()
{
    if (m_log)
    {
        std::fclose(m_log);
        m_log = nullptr;
        status("log to " + m_logPath + " off");
        return;
    }
    const std::string path =
        m_options.logPath.empty() ? defaultLogName(m_connection.path()) : m_options.logPath;
    if (!openLog(path))
    {
        status("cannot open log file " + path + ": " + std::strerror(errno));
        return;
    }
    status("log to " + path + " on");
}

void TerminalSession::showSettings()
{
    // The line as the port holds it: what a reconnection would open with.
    tovenar::Uartix& port = m_connection.port();
    std::ostringstream text;
    text << m_connection.path() << lineText(m_connection.path(), port.getBaudRate());
    // Eight data bits, no parity and one stop bit print as 8N1. A stop setting other than StopTwo
    // prints as 1.
    if (m_connection.path().compare(0, 9, "socket://") != 0)
        text << ", " << static_cast<int>(port.getDataBits()) << parityName(port.getParity())
             << (port.getStopBits() == tovenar::StopTwo ? 2 : 1) << ", flow " << flowName(port.getFlowControl());
    text << "; map " << m_options.mapper.names() << ", local echo " << onOff(m_options.localEcho)
         << ", timestamps " << onOff(m_options.timestamps) << ", hex view "
         << onOff(m_renderer.mode() == ByteRenderer::Mode::Hex) << ", log "
         << (m_log ? m_logPath : std::string("off")) << ", reconnect " << onOff(m_options.reconnect);
    status(text.str());
}

void TerminalSession::promptKey(char key)
{
    std::string echo;
    switch (m_prompt.feed(key, echo))
    {
    case LinePrompt::State::Done:
        // answer() is read after finish(), so finish() has to leave the text in place.
        m_prompt.finish();
        applySettings(m_prompt.answer());
        break;
    case LinePrompt::State::Cancelled:
        m_prompt.finish();
        status("settings unchanged");
        break;
    default:
        // The raw terminal echoes nothing itself, so what feed() wants shown is written here.
        FdOutput(STDERR_FILENO).write(echo);
        break;
    }
}

void TerminalSession::applySettings(const std::string& answer)
{
    // The words change a copy, so a bad frame after a good rate leaves the rate unchanged too. Of
    // two rates the last one counts.
    LineSettings next = m_settings;
    std::istringstream words(answer);
    bool any = false;
    for (std::string word; words >> word;)
    {
        any = true;
        // A word of digits alone is a rate; 7E1 holds a letter and goes on to the test for flow
        // and frame.
        if (word.find_first_not_of("0123456789") == std::string::npos)
        {
            const long long rate = std::atoll(word.c_str());
            // The upper bound is the largest int, so the cast below loses nothing. It has 10
            // digits, and a longer word is refused whatever its value: 00000009600 fails.
            if (word.size() > 10 || rate < 1 || rate > 2147483647)
            {
                status("settings unchanged: the rate " + word + " is not 1 to 2147483647 bit/s");
                return;
            }
            next.baudRate = static_cast<int>(rate);
            continue;
        }
        // A word that is none of the three flow names is tried as a frame, so a mistyped one is
        // reported in setFrame()'s words.
        const std::string problem =
            (word == "none" || word == "hw" || word == "sw") ? next.setFlow(word) : next.setFrame(word);
        if (!problem.empty())
        {
            status("settings unchanged: " + problem);
            return;
        }
    }
    if (!any)
    {
        status("settings unchanged");
        return;
    }
    // A lost port has no line to set until it is back.
    if (m_waitingForPort)
    {
        status("settings unchanged: " + m_connection.path() + " is not back yet");
        return;
    }
    if (!m_connection.apply(next, m_settings))
    {
        const bool open = m_connection.port().isOpened();
        status("settings not applied: " + m_connection.lastFailure() +
               (open ? "; the old settings stay" : "; the port is closed"));
        // Nothing would open it again: the session ends.
        m_portClosed = !open;
        return;
    }
    // The new values become the session's own only after the port took them; a failed change above
    // returns with the old ones kept.
    m_settings = next;
    showSettings();
}

// Reads the port's last error, so it has to be called right after the failed request, before
// clearError() or another request to the port.
std::string TerminalSession::failureReason(const char* unsupported)
{
    // What the device lacks is said in the tool's own terms; anything else
    // in the library's words.
    if (m_connection.port().getLastError() == tovenar::UnsupportedOperationError)
        return unsupported;
    return m_connection.port().getLastErrorString();
}
