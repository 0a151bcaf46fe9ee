// tmux for the end-to-end tests of the interactive programs: the program
// runs in a pane of a tmux server of the test's own, is typed into with
// send-keys and read back with capture-pane.
#ifndef UARTIX_TESTS_TMUXPANE_H
#define UARTIX_TESTS_TMUXPANE_H

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "TestSupport.h"

namespace testsupport
{

/// A command in a tmux pane of its own server, where a person would type
/// it. The pane's shell saves the terminal modes before and after the
/// command and its exit status, then stays, so that the screen can still
/// be read.
class TmuxPane
{
public:
    enum class Layout
    {
        Alone,
        /// The session's first window runs a plain shell and the command
        /// gets a second one.
        BesideAnother
    };

    /// @p command: shell words; @p deadlineSeconds: how long each wait may take.
    TmuxPane(const std::string& command, Layout layout, double deadlineSeconds)
        : m_deadlineSeconds(deadlineSeconds)
    {
        const bool besideAnother = layout == Layout::BesideAnother;
        if (!m_dir.ok())
            return;
        m_socket = "uartix-test-" + std::to_string(::getpid()) + "-" + std::to_string(++s_count);
        // The shell outlives a Ctrl-C that ends the command (a trap, unlike
        // an ignored signal, is not passed on to the command).
        std::ofstream(m_dir.path("run.sh"))
            << "trap : INT\n"
            << "stty -g > " << m_dir.path("before") << "\n"
            << command << "\n"
            << "echo $? > " << m_dir.path("status.tmp") << "\n"
            << "stty -g > " << m_dir.path("after") << "\n"
            << "mv " << m_dir.path("status.tmp") << " " << m_dir.path("status") << "\n"
            << "exec sleep 600\n";
        const std::string run = "'sh " + m_dir.path("run.sh") + "'";
        if (besideAnother)
            m_started = tmux("new-session -d -x 120 -y 40 'exec sleep 600'") == 0 &&
                        tmux("new-window -d -t :1 " + run) == 0;
        else
            m_started = tmux("new-session -d -x 120 -y 40 " + run) == 0;
        m_target = besideAnother ? ":1" : ":0";
    }

    ~TmuxPane()
    {
        if (m_started)
            tmux("kill-server");
    }

    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;

    bool started() const { return m_started; }

    /// Types @p keys literally; sendKey() for named keys like C-t.
    bool type(const std::string& keys) { return tmux("send-keys -t " + m_target + " -l -- '" + keys + "'") == 0; }
    bool sendKey(const std::string& key) { return tmux("send-keys -t " + m_target + " " + key) == 0; }

    /// What the command's pane has shown, the lines scrolled off included
    /// (a machine with many ports has a long list).
    std::string screen()
    {
        const std::string file = m_dir.path("screen");
        tmux("capture-pane -p -J -S - -t " + m_target + " > " + file);
        return readFile(file);
    }

    /// The pseudo-terminal of window @p window (0, or 1 beside another).
    std::string paneTty(int window)
    {
        const std::string file = m_dir.path("tty");
        tmux("display-message -p -t :" + std::to_string(window) + " '#{pane_tty}' > " + file);
        std::string tty = readFile(file);
        while (!tty.empty() && tty.back() == '\n')
            tty.pop_back();
        return tty;
    }

    /// Waits until the pane shows @p text.
    bool shows(const std::string& text)
    {
        return waitFor([&] { return screen().find(text) != std::string::npos; }, m_deadlineSeconds);
    }

    /// The command's process: the pane shell's child.
    pid_t toolPid()
    {
        const std::string file = m_dir.path("pane");
        tmux("display-message -p -t " + m_target + " '#{pane_pid}' > " + file);
        const std::string shell = readFile(file);
        const std::string children =
            readFile("/proc/" + std::to_string(std::atoi(shell.c_str())) + "/task/" +
                     std::to_string(std::atoi(shell.c_str())) + "/children");
        return static_cast<pid_t>(std::atoi(children.c_str()));
    }

    /// The command's exit status once it ended, -1 if it still runs at the deadline.
    int exitStatus()
    {
        if (!waitFor([&] { return ::access(m_dir.path("status").c_str(), F_OK) == 0; }, m_deadlineSeconds))
            return -1;
        return std::atoi(readFile(m_dir.path("status")).c_str());
    }

    std::string modesBefore() const { return readFile(m_dir.path("before")); }
    std::string modesAfter() const { return readFile(m_dir.path("after")); }

private:
    static std::string readFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    int tmux(const std::string& command)
    {
        // -u: the pane shows UTF-8 whatever the test's locale.
        return std::system(("env -u TMUX tmux -u -L " + m_socket + " -f /dev/null " + command).c_str());
    }

    static inline int s_count = 0;
    TempTree m_dir;
    double m_deadlineSeconds;
    std::string m_socket;
    std::string m_target;
    bool m_started = false;
};


} // namespace testsupport

#endif // UARTIX_TESTS_TMUXPANE_H
