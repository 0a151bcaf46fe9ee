// End-to-end runs of the `uartix` tool as its users run it: the test makes
// pseudo-terminal pairs, starts the built program on a slave and plays the
// device on the master. `term` runs in a tmux pane, typed into with
// send-keys and read back with capture-pane, as a person would use it.
#include <gtest/gtest.h>

#include <poll.h>

#include <netinet/in.h>

#include <arpa/inet.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OpenWatch.h"
#include "ScriptedServer.h"
#include "Ser2NetServer.h" // bindLoopback()
#include "TestSupport.h"
#include "TmuxPane.h"
#include "Uartix/SerialPort.h"
#include "Uartix/SerialPortInfo.h"

#ifndef UARTIX_TOOL_PATH

TEST(UartixTool, Runs)
{
    GTEST_SKIP() << "the uartix tool is not part of this build";
}

#else

namespace
{

// Generous: a sanitizer build on a busy machine is slow, and nothing here
// asserts a speed.
constexpr double kDeadlineSeconds = 15.0;

/// Keeps the test's pty ends out of the programs it starts, so that closing
/// the master really hangs up the line.
void keepToThisProcess(const testsupport::PtyPair& line)
{
    for (int fd : {line.master(), line.slave()})
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

/// A folder for one test's files, removed with everything in it.
class ScratchDir
{
public:
    ScratchDir()
    {
        char name[] = "/tmp/uartix-tool-XXXXXX";
        if (::mkdtemp(name))
            m_path = name;
    }
    ~ScratchDir()
    {
        if (!m_path.empty())
            std::system(("rm -rf '" + m_path + "'").c_str());
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

/// The tool, started with pipes on its standard streams; killed outright
/// if a test leaves it running.
class ToolProcess : public testsupport::ChildProcess
{
public:
    /// @p environment: env(1)'s words before the tool (NAME=value, -u NAME).
    explicit ToolProcess(const std::vector<std::string>& args, const std::vector<std::string>& environment = {})
        : ChildProcess(withPath(args, environment), options())
    {
    }

private:
    static std::vector<std::string> withPath(const std::vector<std::string>& args,
                                             const std::vector<std::string>& environment)
    {
        std::vector<std::string> words;
        if (!environment.empty())
        {
            words.push_back("/usr/bin/env");
            words.insert(words.end(), environment.begin(), environment.end());
        }
        words.push_back(UARTIX_TOOL_PATH);
        words.insert(words.end(), args.begin(), args.end());
        return words;
    }

    static Options options()
    {
        Options options;
        options.stopSignal = SIGKILL;
        options.deadlineSeconds = kDeadlineSeconds;
        return options;
    }
};

/// Runs the tool to its end with no input; for commands that end by themselves.
struct Finished
{
    int status;
    std::string out;
    std::string err;
};

Finished runTool(const std::vector<std::string>& args, const std::vector<std::string>& environment = {})
{
    ToolProcess tool(args, environment);
    tool.closeInput();
    const int status = tool.finish();
    return {status, tool.out(), tool.err()};
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

/// `uartix recv` on @p line with @p options; the test's ends stay its own.
std::unique_ptr<ToolProcess> startRecv(const testsupport::PtyPair& line,
                                       const std::vector<std::string>& options)
{
    keepToThisProcess(line);
    std::vector<std::string> args = {"recv", line.slavePath()};
    args.insert(args.end(), options.begin(), options.end());
    return std::unique_ptr<ToolProcess>(new ToolProcess(args));
}

/// A thread of @p pid, not its main thread, that takes @p signal (a
/// sanitizer's own threads block it); 0 if there is none yet.
pid_t someOtherThreadOf(pid_t pid, int signal)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return 0;
    pid_t found = 0;
    while (const dirent* entry = ::readdir(dir))
    {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (tid <= 0 || tid == pid)
            continue;
        std::ifstream status(path + "/" + entry->d_name + "/status");
        for (std::string field; status >> field;)
        {
            if (field != "SigBlk:")
                continue;
            unsigned long long blocked = 0;
            status >> std::hex >> blocked;
            if ((blocked & (1ULL << (signal - 1))) == 0)
                found = tid;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

size_t indexOf(const std::vector<std::string>& items, const std::string& item)
{
    return static_cast<size_t>(std::find(items.begin(), items.end(), item) - items.begin());
}

// ---------------------------------------------------------------- list

TEST(UartixToolList, ShowsPortsInTheLibrarysOrderWithTheirIdentity)
{
    testsupport::PtyPair first, second;
    ASSERT_TRUE(first.ok() && second.ok());

    const Finished plain = runTool({"list", "--all"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::vector<std::string> lines = linesOf(plain.out);
    const size_t a = indexOf(lines, first.slavePath() + "  pty");
    const size_t b = indexOf(lines, second.slavePath() + "  pty");
    ASSERT_LT(a, lines.size()) << plain.out;
    ASSERT_LT(b, lines.size()) << plain.out;

    // Other tests make and drop ptys meanwhile, so only the order of the
    // two made here is compared with the library's.
    std::vector<std::string> libraryOrder;
    for (const tovenar::SerialPortInfo& info : tovenar::UartixInfo::availablePortInfos())
        libraryOrder.push_back(info.portName);
    EXPECT_EQ(a < b, indexOf(libraryOrder, first.slavePath()) < indexOf(libraryOrder, second.slavePath()));

    // -v: every identity field the library has for a port that stays put
    // (not a pty) shows up in that port's block.
    const Finished verbose = runTool({"list", "-v"});
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    for (const tovenar::SerialPortInfo& info : tovenar::UartixInfo::availablePortInfos())
    {
        if (info.kind == tovenar::PseudoTerminalPort)
            continue;
        const size_t start = verbose.out.find(info.portName + "  ");
        ASSERT_NE(start, std::string::npos) << verbose.out;
        const size_t end = verbose.out.find("\n/", start);
        const std::string block =
            verbose.out.substr(start, end == std::string::npos ? end : end + 1 - start);
        for (const auto& field : std::vector<std::pair<std::string, std::string>>{
                 {"serial", info.serialNumber},     {"manufacturer", info.manufacturer},
                 {"product", info.product},         {"driver", info.driver},
                 {"location", info.location},       {"by-id", info.byIdPath}})
        {
            if (!field.second.empty())
            {
                EXPECT_NE(block.find("    " + field.first + ": " + field.second + "\n"), std::string::npos)
                    << field.first << " of " << info.portName << " missing in\n" << block;
            }
        }
    }
}

TEST(UartixToolList, MarksTheTerminalOfAStandardStream)
{
    // Standard error on a pty of the test's: that pty is one of the
    // tool's own terminals; another pty is not.
    testsupport::PtyPair own, other;
    ASSERT_TRUE(own.ok() && other.ok());
    keepToThisProcess(own);
    keepToThisProcess(other);
    testsupport::ChildProcess::Options options;
    options.deadlineSeconds = kDeadlineSeconds;
    testsupport::ChildProcess tool({"/bin/sh", "-c", "exec \"$0\" list --all 2>\"$1\"", UARTIX_TOOL_PATH, own.slavePath()},
                                   options);
    tool.closeInput();
    ASSERT_EQ(tool.finish(), 0) << tool.err();
    const std::vector<std::string> lines = linesOf(tool.out());
    EXPECT_LT(indexOf(lines, own.slavePath() + "  pty  (this session's terminal)"), lines.size()) << tool.out();
    EXPECT_LT(indexOf(lines, other.slavePath() + "  pty"), lines.size()) << tool.out();
}

TEST(UartixToolList, JsonIsValidAndCarriesEveryPort)
{
    testsupport::PtyPair line;
    ASSERT_TRUE(line.ok());
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());

    const Finished json = runTool({"list", "--json", "--all"});
    ASSERT_EQ(json.status, 0) << json.err;
    std::ofstream(dir.file("ports.json")) << json.out;
    // jq is the independent reader: it fails on anything that is not JSON.
    const std::string query = "jq -e --arg p '" + line.slavePath() +
                              "' 'map(select(.portName == $p and .kind == \"pty\" and "
                              ".vendorId == null)) | length == 1' " + dir.file("ports.json") +
                              " >/dev/null";
    EXPECT_EQ(std::system(query.c_str()), 0) << json.out;
}

TEST(UartixToolList, PseudoTerminalsOnlyWithAllOrWhenNamed)
{
    testsupport::PtyPair line;
    ASSERT_TRUE(line.ok());
    const std::string pty = line.slavePath() + "  pty";

    // Plain: every port the library finds but the pseudo-terminals.
    const Finished plain = runTool({"list"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::vector<std::string> lines = linesOf(plain.out);
    for (const std::string& shown : lines)
        EXPECT_NE(shown.rfind("/dev/pts/", 0), 0u) << shown;
    for (const tovenar::SerialPortInfo& info : tovenar::UartixInfo::availablePortInfos())
    {
        if (info.kind != tovenar::PseudoTerminalPort)
        {
            EXPECT_NE(plain.out.find(info.portName + "  "), std::string::npos) << info.portName << " missing:\n" << plain.out;
        }
    }

    const Finished all = runTool({"list", "--all"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_LT(indexOf(linesOf(all.out), pty), linesOf(all.out).size()) << all.out;
    EXPECT_GT(linesOf(all.out).size(), lines.size());

    // Named: that port alone, pty or not.
    const Finished named = runTool({"list", line.slavePath()});
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(linesOf(named.out), std::vector<std::string>{pty});

    // A name that is no port: said so, and the others still listed.
    const Finished unknown = runTool({"list", "no-such-port-here", line.slavePath()});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "uartix: no-such-port-here: no such port (uartix list --all shows every one)\n");
    EXPECT_EQ(linesOf(unknown.out), std::vector<std::string>{pty});
}

/// Runs the tool with @p args in a mount namespace of its own in which
/// /sys/class/tty/console/active names @p console (say "pts/4"), so that a
/// pty of the test's stands for the system console and the real one is
/// never the tool's to touch. Status 127 with the reason in err when no
/// such namespace can be made here; the tool only runs once the mount is in.
Finished runAsConsole(const std::string& console, const std::vector<std::string>& args)
{
    ScratchDir dir;
    std::ofstream(dir.file("active")) << console << "\n";
    std::vector<std::string> words = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                      "mount --bind \"$0\" /sys/class/tty/console/active && exec \"$@\"",
                                      dir.file("active"), UARTIX_TOOL_PATH};
    words.insert(words.end(), args.begin(), args.end());
    testsupport::ChildProcess::Options options;
    options.deadlineSeconds = kDeadlineSeconds;
    options.stopSignal = SIGKILL;
    testsupport::ChildProcess tool(words, options);
    tool.closeInput();
    const int status = tool.finish();
    return {status, tool.out(), tool.err()};
}

bool canStandInForTheConsole()
{
    return std::system("unshare -m /bin/sh -c 'mount --bind /dev/null /sys/class/tty/console/active' "
                       ">/dev/null 2>&1") == 0;
}

TEST(UartixToolConsole, IsMarkedAndRefusedUnlessForced)
{
    if (!canStandInForTheConsole())
        GTEST_SKIP() << "no mount namespace here (needs root) to make a pty stand for the system console";
    testsupport::PtyPair line, other;
    ASSERT_TRUE(line.ok() && other.ok());
    keepToThisProcess(line);
    const std::string console = line.slavePath().substr(5);

    const Finished listed = runAsConsole(console, {"list", line.slavePath(), other.slavePath()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(linesOf(listed.out), (std::vector<std::string>{line.slavePath() + "  pty  (the system console)",
                                                             other.slavePath() + "  pty"}));
    const Finished json = runAsConsole(console, {"list", "--json", line.slavePath(), other.slavePath()});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"portName\": \"" + line.slavePath() + "\""), std::string::npos) << json.out;
    EXPECT_EQ(json.out.find("\"systemConsole\": true"), json.out.rfind("\"systemConsole\": true")) << json.out;
    EXPECT_LT(json.out.find("\"systemConsole\": true"), json.out.find(other.slavePath())) << json.out;
    // Outside the namespace the pty is no console.
    const Finished outside = runTool({"list", line.slavePath()});
    EXPECT_EQ(linesOf(outside.out), std::vector<std::string>{line.slavePath() + "  pty"});

    ScratchDir dir;
    std::ofstream(dir.file("payload")) << "forced";
    termios before{};
    ASSERT_EQ(::tcgetattr(line.slave(), &before), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"term", line.slavePath()},
          std::vector<std::string>{"send", line.slavePath(), dir.file("payload")},
          std::vector<std::string>{"recv", line.slavePath(), "--idle", "10"}})
    {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const Finished refused = runAsConsole(console, args);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "uartix: " + line.slavePath() +
                                   " is the system console: the kernel writes its messages there and a login "
                                   "may run on it; name another port (`uartix list` marks it), or add --force "
                                   "to open it all the same\n");
        termios after{};
        ASSERT_EQ(::tcgetattr(line.slave(), &after), 0);
        EXPECT_TRUE(after.c_lflag == before.c_lflag && after.c_iflag == before.c_iflag)
            << "the port was set up before the refusal";
    }

    // --force opens it as any port.
    const Finished forced = runAsConsole(console, {"send", "--force", line.slavePath(), dir.file("payload")});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(line.receive(6, kDeadlineSeconds), "forced");
}

// ------------------------------------------- man page and shell completion

/// The commands that `uartix --help` lists, and for each (and for "", the
/// tool itself) the options of its --help: read from the help, so that a
/// command or option added later is asked for too.
std::map<std::string, std::vector<std::string>> helpedOptions()
{
    std::map<std::string, std::vector<std::string>> options;
    const auto optionsOf = [](const std::string& help) {
        std::vector<std::string> found;
        bool inOptions = false;
        for (const std::string& line : linesOf(help))
        {
            if (line.empty() || line[0] != ' ')
                inOptions = line == "Options:";
            else if (inOptions && line.compare(0, 3, "  -") == 0)
            {
                // "  -b,--baud INT:RATE=115200   bits per second"
                std::istringstream names(line.substr(2, line.find(' ', 2) - 2));
                // "-t{time}": an optional value's default follows the name.
                for (std::string name; std::getline(names, name, ',');)
                    found.push_back(name.substr(0, name.find('{')));
            }
        }
        return found;
    };
    const std::string top = runTool({"--help"}).out;
    options[""] = optionsOf(top);
    bool inCommands = false;
    for (const std::string& line : linesOf(top))
    {
        if (line.empty() || line[0] != ' ')
            inCommands = line == "Subcommands:";
        else if (inCommands)
        {
            const std::string command = line.substr(2, line.find(' ', 2) - 2);
            options[command] = optionsOf(runTool({command, "--help"}).out);
        }
    }
    return options;
}

/// @p text holds @p word with no letter, digit or '-' on either side.
bool namesWord(const std::string& text, const std::string& word)
{
    const auto part = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
    {
        const size_t end = at + word.size();
        if ((at == 0 || !part(text[at - 1])) && (end == text.size() || !part(text[end])))
            return true;
    }
    return false;
}

TEST(UartixToolDocs, TheManPageNamesEveryCommandAndOptionOfTheHelp)
{
    std::ifstream in(UARTIX_MAN_PAGE);
    ASSERT_TRUE(in) << UARTIX_MAN_PAGE;
    std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // As a reader sees it: roff's escaped hyphens and font changes undone.
    std::string text;
    for (size_t i = 0; i < page.size(); ++i)
    {
        if (page[i] == '\\' && i + 1 < page.size() && page[i + 1] == '-')
            text += '-', ++i;
        else if (page[i] == '\\' && i + 2 < page.size() && page[i + 1] == 'f')
            i += 2;
        else
            text += page[i];
    }
    const std::map<std::string, std::vector<std::string>> options = helpedOptions();
    ASSERT_GE(options.size(), 5u) << "no commands read from --help";
    for (const auto& command : options)
    {
        if (!command.first.empty())
        {
            EXPECT_TRUE(namesWord(text, "uartix " + command.first)) << "command " << command.first;
        }
        ASSERT_FALSE(command.second.empty()) << "no options read from the help of " << command.first;
        for (const std::string& option : command.second)
            EXPECT_TRUE(namesWord(text, option)) << option << " of " << command.first;
    }
}

TEST(UartixToolDocs, BashCompletesEveryCommandAndOptionOfTheHelp)
{
    /// The words bash offers for the command line @p words, the last one
    /// being completed.
    const auto complete = [](const std::string& words) {
        testsupport::ChildProcess::Options options;
        options.deadlineSeconds = kDeadlineSeconds;
        testsupport::ChildProcess bash({"/bin/bash", "-c",
                                        "source \"$0\" && COMP_WORDS=($1) && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) "
                                        "&& _uartix && printf '%s\\n' \"${COMPREPLY[@]}\"",
                                        UARTIX_BASH_COMPLETION, words},
                                       options);
        bash.closeInput();
        bash.finish();
        return linesOf(bash.out());
    };
    const std::map<std::string, std::vector<std::string>> options = helpedOptions();
    ASSERT_GE(options.size(), 5u);
    const std::vector<std::string> commands = complete("uartix ''");
    for (const auto& command : options)
    {
        if (!command.first.empty())
        {
            EXPECT_LT(indexOf(commands, command.first), commands.size()) << "command " << command.first;
        }
        const std::vector<std::string> offered = complete("uartix " + command.first + " -");
        for (const std::string& option : command.second)
            EXPECT_LT(indexOf(offered, option), offered.size()) << option << " of " << command.first;
    }
}

// ------------------------------------------------------ options and errors

TEST(UartixToolErrors, FailuresSayWhyOnStandardErrorAndExitNonZero)
{
    testsupport::PtyPair line;
    ASSERT_TRUE(line.ok());
    keepToThisProcess(line);
    struct Case
    {
        std::vector<std::string> args;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{"term", "/dev/uartix-test-no-such-port"}, "No such file or directory (ENOENT)"},
        {{"recv", "uartix-test-no-such-port", "--idle", "10"},
         "open /dev/uartix-test-no-such-port: No such file or directory (ENOENT)"},
        {{"send", line.slavePath(), "/nonexistent/file"}, "cannot read /nonexistent/file"},
    };
    for (const Case& c : cases)
    {
        const Finished run = runTool(c.args);
        EXPECT_EQ(run.status, 1) << c.reason;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << "wanted '" << c.reason << "' in:\n" << run.err;
    }
}

TEST(UartixToolErrors, UsageErrorsExitWithTwoAndSayWhatIsWrongInWords)
{
    testsupport::PtyPair line;
    ASSERT_TRUE(line.ok());
    keepToThisProcess(line);
    const std::string pty = line.slavePath();
    struct Case
    {
        std::vector<std::string> args;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{"term", pty, "-f", "9N1"}, "frame '9N1'"},
        {{"term", pty, "-f", "8X1"}, "frame '8X1'"},
        {{"term", pty, "-f", "8M1"}, "mark parity (M) is refused by libuartix's line configuration"},
        {{"recv", pty, "--flow", "rtscts"}, "flow control 'rtscts'"},
        {{"term", pty, "-b", "0"}, "--baud: the baud rate must be a whole number of bits per second from 1 to 2147483647, not '0'"},
        {{"term", pty, "-b", "fast"}, "not 'fast'"},
        {{"recv", pty, "--idle", "-5"}, "--idle: the idle time in milliseconds must be a whole number"},
        {{"recv", pty, "--bytes", "1e3"}, "--bytes: the byte count must be a whole number"},
        {{"term", pty, "--map", "ICRNL,OBOGUS"}, "unknown mapping 'OBOGUS'"},
        {{"term", pty, "--timestamp=utc"}, "--timestamp: the timestamp format must be time, iso, elapsed or delta, not 'utc'"},
        {{"recv", pty, "--timestamp=hours"}, "not 'hours'"},
        {{"recv", pty, "-t", "--pcap", "/dev/null"}, "excludes"},
        {{"recv", pty, "--duration", "0"}, "--duration: the duration must be a number of seconds above 0"},
        {{"recv", pty, "--duration", "soon"}, "not 'soon'"},
        {{"term", pty, "--reconnect", "--no-reconnect"}, "excludes"},
        {{"term", pty, "--frobnicate"}, "--frobnicate"},
        {{"term"}, "PORT is required"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{}, "subcommand"},
    };
    for (const Case& c : cases)
    {
        const Finished run = runTool(c.args);
        const std::string name = ::testing::PrintToString(c.args);
        EXPECT_EQ(run.status, 2) << name << "\n" << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << "wanted '" << c.reason << "' in:\n" << run.err;
        // Words, not the limits of a double.
        EXPECT_EQ(run.err.find("000000000000"), std::string::npos) << name << "\n" << run.err;
    }

    const Finished version = runTool({"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out.rfind("uartix ", 0), 0u) << version.out;
    EXPECT_NE(version.out.find(tovenar::Uartix().getVersion()), std::string::npos) << version.out;
}

/// The tool and the library it loads, copied where the user nobody can
/// run them: a build tree under a mode-0700 home cannot be entered.
class ReachableCopy
{
public:
    ReachableCopy()
    {
        if (m_dir.path().empty() || ::chmod(m_dir.path().c_str(), 0755) != 0)
            return;
        m_ok = copy(UARTIX_TOOL_PATH, m_dir.file("uartix"), 0755) &&
               copy(UARTIX_LIBRARY_PATH, m_dir.file(UARTIX_LIBRARY_SONAME), 0644);
    }
    bool ok() const { return m_ok; }
    /// The command words that run the copy.
    std::vector<std::string> command(const std::vector<std::string>& args) const
    {
        std::vector<std::string> words = {"/usr/bin/env", "LD_LIBRARY_PATH=" + m_dir.path(), m_dir.file("uartix")};
        words.insert(words.end(), args.begin(), args.end());
        return words;
    }

private:
    static bool copy(const std::string& from, const std::string& to, mode_t mode)
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary);
        out << in.rdbuf();
        out.close();
        return in && out && ::chmod(to.c_str(), mode) == 0;
    }

    ScratchDir m_dir;
    bool m_ok = false;
};

TEST(UartixToolErrors, PermissionDeniedNamesTheDialoutGroup)
{
    testsupport::PtyPair line;
    ASSERT_TRUE(line.ok());
    keepToThisProcess(line);
    // As root a copy of the tool runs as nobody; otherwise the pty is made unreadable.
    const bool root = ::geteuid() == 0;
    const std::vector<std::string> args = {"recv", line.slavePath(), "--idle", "10"};
    Finished run{};
    if (root)
    {
        const ReachableCopy copy;
        if (!copy.ok())
            GTEST_SKIP() << "cannot copy the tool and libuartix to a folder that nobody can enter";
        testsupport::ChildProcess::Options options;
        options.asNobody = true;
        options.deadlineSeconds = kDeadlineSeconds;
        testsupport::ChildProcess tool(copy.command(args), options);
        tool.closeInput();
        run.status = tool.finish();
        run.err = tool.err();
    }
    else
    {
        ASSERT_EQ(::chmod(line.slavePath().c_str(), 0), 0);
        run = runTool(args);
    }
    ASSERT_NE(run.status, 126) << "could not drop to nobody";
    ASSERT_NE(run.status, 127) << "the tool could not be started:\n" << run.err;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "uartix: open " + line.slavePath() +
                           ": Permission denied (EACCES): add the user to the dialout group"
                           " (sudo usermod -aG dialout $USER, then log in again)\n");
}

// A failed open is one line, in the library's words with the tool's advice:
// the library's own diagnostics are not printed beside it, and a path that
// is no terminal is not blamed on the line settings.
TEST(UartixToolErrors, AFailedOpenIsOneLineInTheLibrarysWords)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int tcp = testsupport::bindLoopback(listener); // bound, not listening: refused
    ASSERT_GT(tcp, 0);
    const std::string refused = "rfc2217://127.0.0.1:" + std::to_string(tcp);
    struct Case
    {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"term", "/dev/null"}, "uartix: open /dev/null: not a terminal\n"},
        {{"recv", "/dev/null", "--idle", "10"}, "uartix: open /dev/null: not a terminal\n"},
        {{"recv", "uartix-test-no-such-port", "--idle", "10"},
         "uartix: open /dev/uartix-test-no-such-port: No such file or directory (ENOENT): is the device plugged "
         "in? (`uartix list` shows the ports)\n"},
        {{"recv", refused, "--idle", "10"},
         "uartix: open " + refused +
             ": Connection refused (ECONNREFUSED) (is the server, e.g. ser2net, running and listening there?)\n"},
    };
    for (const Case& c : cases)
    {
        const Finished run = runTool(c.args);
        EXPECT_EQ(run.status, 1) << c.args[1];
        EXPECT_EQ(run.err, c.err);
    }
    ::close(listener);
}

TEST(UartixToolErrors, EveryCommandHasHelp)
{
    for (const std::string command : {"list", "term", "send", "recv", "serve"})
    {
        const Finished run = runTool({command, "--help"});
        EXPECT_EQ(run.status, 0) << command;
        EXPECT_NE(run.out.find("Usage:"), std::string::npos) << command << ":\n" << run.out;
    }
}

TEST(UartixToolOptions, LineSettingsReachThePort)
{
    // A pty forces CS8 and clears PARENB whatever is asked (CMSPAR stays), so the data
    // bits and whether there is parity cannot be seen from here; the rate,
    // odd against even, the stop bits and the flow control can.
    struct Case
    {
        std::vector<std::string> options;
        speed_t speed;
        tcflag_t cflagSet, cflagClear, iflagSet;
    };
    const std::vector<Case> cases = {
        {{}, B115200, 0, PARODD | CSTOPB | CRTSCTS | CMSPAR, 0},
        // Space parity is stick parity: CMSPAR with PARODD clear. (Not at
        // 38400, the rate a new pty has already.)
        {{"-f", "8S1", "-b", "1200"}, B1200, CMSPAR, PARODD | CSTOPB, 0},
        {{"-f", "7E1", "-b", "9600"}, B9600, 0, PARODD | CSTOPB, 0},
        {{"-f", "8o2", "-b", "19200"}, B19200, PARODD | CSTOPB, 0, 0},
        {{"--frame", "5N2", "--baud", "300"}, B300, CSTOPB, PARODD, 0},
        {{"--flow", "hw", "-b", "57600"}, B57600, CRTSCTS, 0, 0},
        {{"--flow", "sw", "-b", "4800"}, B4800, 0, CRTSCTS, IXON | IXOFF},
    };
    for (const Case& c : cases)
    {
        testsupport::PtyPair line;
        ASSERT_TRUE(line.ok());
        const std::string name = ::testing::PrintToString(c.options);
        const std::unique_ptr<ToolProcess> started = startRecv(line, c.options);
        ToolProcess& tool = *started;
        ASSERT_TRUE(tool.started());
        // The rate is set in the same call as the rest: once it shows, all do.
        termios attrs{};
        EXPECT_TRUE(testsupport::waitFor([&] {
            ::tcgetattr(line.slave(), &attrs);
            return cfgetospeed(&attrs) == c.speed;
        }, kDeadlineSeconds)) << name;
        EXPECT_EQ(attrs.c_cflag & c.cflagSet, c.cflagSet) << name;
        EXPECT_EQ(attrs.c_cflag & c.cflagClear, 0u) << name;
        EXPECT_EQ(attrs.c_iflag & c.iflagSet, c.iflagSet) << name;
        // SIGTERM is an ordinary end of a capture.
        tool.sendSignal(SIGTERM);
        EXPECT_EQ(tool.finish(), 0) << name << tool.err();
    }
}

// A process-wide signal may be handled on any thread, the port's receive
// thread among them; the capture must end the same way (and, under the
// thread sanitizer, without a race between that thread and the main loop).
TEST(UartixToolOptions, AStopSignalHandledOnALibraryThreadEndsTheCapture)
{
    testsupport::PtyPair line;
    ASSERT_TRUE(line.ok());
    const std::unique_ptr<ToolProcess> started = startRecv(line, {"-b", "9600"});
    ToolProcess& tool = *started;
    ASSERT_TRUE(tool.started());
    termios attrs{};
    ASSERT_TRUE(testsupport::waitFor([&] {
        ::tcgetattr(line.slave(), &attrs);
        return cfgetospeed(&attrs) == B9600;
    }, kDeadlineSeconds));
    // Once the port is open its receive thread runs beside the main one.
    pid_t other = 0;
    ASSERT_TRUE(testsupport::waitFor([&] {
        other = someOtherThreadOf(tool.pid(), SIGTERM);
        return other != 0;
    }, kDeadlineSeconds));
    ASSERT_EQ(::syscall(SYS_tgkill, tool.pid(), other, SIGTERM), 0);
    EXPECT_EQ(tool.finish(), 0) << tool.err();
}

// Every command that opens a port: with --no-reset the device is left with
// hang-up on close off once the tool has run; without it, as it was.
TEST(UartixToolOptions, NoResetLeavesHangUpOnCloseOffOnTheDevice)
{
    ScratchDir dir;
    std::ofstream(dir.file("payload")) << "hello";
    struct Case
    {
        std::vector<std::string> args; // PORT goes after the command
        bool noReset;
    };
    const std::vector<Case> cases = {
        {{"term"}, true},  {{"send", dir.file("payload")}, true},  {{"recv", "--idle", "200"}, true},
        {{"term"}, false}, {{"send", dir.file("payload")}, false}, {{"recv", "--idle", "200"}, false},
    };
    for (const Case& c : cases)
    {
        const std::string name = ::testing::PrintToString(c.args) + (c.noReset ? " --no-reset" : "");
        SCOPED_TRACE(name);
        testsupport::PtyPair line;
        ASSERT_TRUE(line.ok());
        keepToThisProcess(line);
        termios attrs{};
        ASSERT_EQ(::tcgetattr(line.slave(), &attrs), 0);
        attrs.c_cflag |= HUPCL;
        ASSERT_EQ(::tcsetattr(line.slave(), TCSANOW, &attrs), 0);

        std::vector<std::string> args = c.args;
        args.insert(args.begin() + 1, line.slavePath());
        if (c.noReset)
            args.push_back("--no-reset");
        ToolProcess tool(args);
        ASSERT_TRUE(tool.started());
        // term ends with its input; send and recv by themselves.
        if (c.args[0] == "term")
        {
            ASSERT_TRUE(testsupport::waitFor([&] { return tool.holds(line.slavePath()); }, kDeadlineSeconds));
            ASSERT_TRUE(tool.send("x"));
            EXPECT_EQ(line.receive(1, kDeadlineSeconds), "x");
        }
        tool.closeInput();
        EXPECT_EQ(tool.finish(), 0) << tool.err();
        ASSERT_EQ(::tcgetattr(line.slave(), &attrs), 0);
        EXPECT_EQ((attrs.c_cflag & HUPCL) != 0, !c.noReset);
    }
    // In the help of each, as the option is named.
    for (const char* command : {"term", "send", "recv"})
        EXPECT_NE(runTool({command, "--help"}).out.find("--no-reset"), std::string::npos) << command;
}

// ------------------------------------------------------------ send, recv

std::string testBytes(size_t size)
{
    std::string bytes(size, '\0');
    unsigned state = 12345;
    for (char& c : bytes)
    {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

TEST(UartixToolTransfer, SendWritesTheWholeFileWithProgressLines)
{
    testsupport::PtyPair line;
    ASSERT_TRUE(line.ok());
    keepToThisProcess(line);
    ScratchDir dir;
    const std::string content = testBytes(300 * 1024);
    std::ofstream(dir.file("payload"), std::ios::binary) << content;

    ToolProcess tool({"send", line.slavePath(), dir.file("payload"), "-b", "921600"});
    ASSERT_TRUE(tool.started());
    const std::string got = line.receive(content.size(), kDeadlineSeconds);
    EXPECT_EQ(tool.finish(), 0) << tool.err();
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content) << "the bytes differ";
    // Standard error is a pipe here: plain lines, the last one complete.
    const std::vector<std::string> progress = linesOf(tool.err());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().rfind("sent 307200 of 307200 bytes (100%)", 0), 0u) << tool.err();
    EXPECT_EQ(tool.err().find('\r'), std::string::npos) << "a bar drawn into a pipe";
}

TEST(UartixToolTransfer, RecvStopsAtItsByteCountOrWhenTheLineIsIdle)
{
    struct Case
    {
        std::vector<std::string> options;
        std::string sent;
        std::string captured;
    };
    const std::string big = testBytes(100 * 1024);
    const std::string binary("all of it\r\n\x1b\x00\xff", 14);
    const std::vector<Case> cases = {
        {{"--bytes", "5"}, "hello, world", "hello"},
        {{"--bytes", std::to_string(big.size())}, big + "tail", big},
        {{"--idle", "300"}, binary, binary},
    };
    for (const Case& c : cases)
    {
        testsupport::PtyPair line;
        ASSERT_TRUE(line.ok());
        const std::unique_ptr<ToolProcess> started = startRecv(line, c.options);
        ToolProcess& tool = *started;
        ASSERT_TRUE(tool.started());
        ASSERT_TRUE(testsupport::waitFor([&] { return tool.holds(line.slavePath()); }, kDeadlineSeconds));
        // The open configures the line after it holds the file; the frame
        // settling to raw says the port is ready.
        ASSERT_TRUE(testsupport::waitFor([&] {
            termios attrs{};
            ::tcgetattr(line.slave(), &attrs);
            return (attrs.c_lflag & ICANON) == 0 && cfgetospeed(&attrs) == B115200;
        }, kDeadlineSeconds));
        ASSERT_TRUE(line.send(c.sent));
        EXPECT_EQ(tool.finish(), 0) << tool.err();
        EXPECT_EQ(tool.out().size(), c.captured.size()) << c.options[0];
        EXPECT_TRUE(tool.out() == c.captured) << c.options[0];
    }
}

TEST(UartixToolTerm, PipedInputGoesToThePortAndItsEndQuits)
{
    testsupport::PtyPair line;
    ASSERT_TRUE(line.ok());
    keepToThisProcess(line);
    ToolProcess tool({"term", line.slavePath()});
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(testsupport::waitFor([&] { return tool.holds(line.slavePath()); }, kDeadlineSeconds));
    ASSERT_TRUE(tool.send("AT\r"));
    EXPECT_EQ(line.receive(3, kDeadlineSeconds), "AT\r");
    tool.closeInput();
    EXPECT_EQ(tool.finish(), 0) << tool.err();
}

// ---------------------------------------------------------------- serve

// `uartix serve` from the command line and from a configuration file's
// section: it says where it listens (loopback for a bare port), relays
// bytes both ways in raw mode, and ends with status 0 on SIGTERM. A
// malformed address is a usage error.
TEST(UartixToolServe, ServesThePortUntilASignal)
{
    ScratchDir dir;
    for (bool fromFile : {false, true})
    {
        SCOPED_TRACE(fromFile ? "config" : "command line");
        testsupport::PtyPair line;
        ASSERT_TRUE(line.ok());
        keepToThisProcess(line);
        std::ofstream(dir.file("config")) << "[bench]\nport = " << line.slavePath()
                                          << "\nlisten = 0\nraw = yes\nmax-clients = 1\n";
        ToolProcess tool(fromFile ? std::vector<std::string>{"serve", "bench", "--config", dir.file("config")}
                                  : std::vector<std::string>{"serve", line.slavePath(), "--listen", "0", "--raw"});
        ASSERT_TRUE(tool.started());
        const std::string prefix = "on 127.0.0.1:";
        ASSERT_TRUE(testsupport::waitFor([&] { return tool.err().find("\n") != std::string::npos; }, kDeadlineSeconds));
        const std::string said = tool.err();
        ASSERT_NE(said.find("uartix: serving " + line.slavePath() + " " + prefix), std::string::npos) << said;
        EXPECT_NE(said.find("socket://"), std::string::npos) << said;
        const int port = std::atoi(said.c_str() + said.find(prefix) + prefix.size());
        ASSERT_GT(port, 0);

        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        ASSERT_EQ(::write(fd, "up", 2), 2);
        EXPECT_EQ(line.receive(2, kDeadlineSeconds), "up");
        ASSERT_TRUE(line.send("down"));
        std::string got;
        testsupport::waitFor([&] {
            char block[16];
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 20) == 1)
            {
                const ssize_t n = ::read(fd, block, sizeof block);
                if (n > 0)
                    got.append(block, static_cast<size_t>(n));
            }
            return got.size() >= 4;
        }, kDeadlineSeconds);
        EXPECT_EQ(got, "down");
        ::close(fd);
        tool.sendSignal(SIGTERM);
        EXPECT_EQ(tool.finish(), 0) << tool.err();
    }
    for (const std::string address : {"12:34:56", "7000x", "[::1]", "host:"})
    {
        testsupport::PtyPair line;
        const Finished run = runTool({"serve", line.slavePath(), "--listen", address});
        EXPECT_EQ(run.status, 2) << address;
        EXPECT_EQ(run.err, "uartix: serve: malformed listen address '" + address + "': want [HOST:]PORT\n");
    }
}

// Several sections served at once, each on its own address and with its
// own keys: one raw, one RFC 2217.
TEST(UartixToolServe, SeveralSectionsAreServedAtOnce)
{
    ScratchDir dir;
    testsupport::PtyPair first, second;
    ASSERT_TRUE(first.ok() && second.ok());
    keepToThisProcess(first);
    keepToThisProcess(second);
    std::ofstream(dir.file("config")) << "[one]\nport = " << first.slavePath() << "\nlisten = 0\nraw = yes\n"
                                      << "[two]\nport = " << second.slavePath() << "\nlisten = 127.0.0.1:0\n";
    ToolProcess tool({"serve", "one", "two", "--config", dir.file("config")});
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(testsupport::waitFor([&] {
        const std::string& err = tool.err();
        return std::count(err.begin(), err.end(), '\n') >= 2;
    }, kDeadlineSeconds)) << tool.err();
    const std::vector<std::string> said = linesOf(tool.err());
    ASSERT_EQ(said.size(), 2u) << tool.err();
    const struct
    {
        const testsupport::PtyPair& line;
        const char* kind;
    } expected[] = {{first, "socket://"}, {second, "rfc2217://"}};
    std::vector<int> ports;
    for (std::size_t i = 0; i < 2; ++i)
    {
        const std::string prefix = "uartix: serving " + expected[i].line.slavePath() + " on 127.0.0.1:";
        ASSERT_EQ(said[i].rfind(prefix, 0), 0u) << said[i];
        EXPECT_NE(said[i].find(expected[i].kind), std::string::npos) << said[i];
        ports.push_back(std::atoi(said[i].c_str() + prefix.size()));
    }
    EXPECT_NE(ports[0], ports[1]);
    // The raw one passes bytes as they are.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(ports[0]));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::write(fd, "one", 3), 3);
    EXPECT_EQ(first.receive(3, kDeadlineSeconds), "one");
    ::close(fd);
    tool.sendSignal(SIGTERM);
    EXPECT_EQ(tool.finish(), 0) << tool.err();
}

// ------------------------------------------------------ configuration file

/// The section `board` for @p line, then @p rest.
std::string boardSection(const testsupport::PtyPair& line, const std::string& rest)
{
    return "[board]\nport = " + line.slavePath() + "\n" + rest;
}

/// How a running `term` shows one of its settings, in words.
using SettingProbe = std::function<std::string(testsupport::PtyPair&, ToolProcess&)>;

termios attributesOf(const testsupport::PtyPair& line)
{
    termios attrs{};
    ::tcgetattr(line.slave(), &attrs);
    return attrs;
}

/// Waits until the tool's standard output or error holds @p text.
bool outputShows(ToolProcess& tool, const std::string& text, bool standardError = false)
{
    return testsupport::waitFor(
        [&] { return (standardError ? tool.err() : tool.out()).find(text) != std::string::npos; },
        kDeadlineSeconds);
}

TEST(UartixToolTerm, TheConnectedLineTellsTheRateOnlyWhereTheToolSetsOne)
{
    // A listening socket is all a socket:// port needs to open.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int port = testsupport::bindLoopback(listener);
    ASSERT_GT(port, 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    testsupport::PtyPair line;
    ASSERT_TRUE(line.ok());
    keepToThisProcess(line);
    const std::string url = "socket://127.0.0.1:" + std::to_string(port);
    const std::pair<std::string, std::string> rows[] = {
        {url, "connected to " + url + ", the line as the server sets it (socket:// carries no settings);"},
        {line.slavePath(), "connected to " + line.slavePath() + " at 115200 bit/s;"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.first);
        ToolProcess tool({"term", row.first});
        ASSERT_TRUE(tool.started());
        EXPECT_TRUE(outputShows(tool, row.second, true)) << tool.err();
        // Ctrl-T c: the settings, in the same words.
        ASSERT_TRUE(tool.send("\x14" "c"));
        const std::string settings =
            row.first == url ? ", the line as the server sets it (socket:// carries no settings); map "
                             : " at 115200 bit/s, 8N1, flow none; map ";
        EXPECT_TRUE(outputShows(tool, row.first + settings, true)) << tool.err();
        tool.closeInput();
        EXPECT_EQ(tool.finish(), 0) << tool.err();
        if (row.first == url)
        {
            EXPECT_EQ(tool.err().find("bit/s"), std::string::npos) << tool.err();
        }
    }
    ::close(listener);
}

TEST(UartixToolConfig, TheCommandLineWinsForEveryKey)
{
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string fileLog = dir.file("file.log");
    const std::string optionLog = dir.file("option.log");
    const SettingProbe rate = [](testsupport::PtyPair& line, ToolProcess&) -> std::string {
        const termios attrs = attributesOf(line);
        const speed_t speed = cfgetospeed(&attrs);
        return speed == B9600 ? "9600" : speed == B19200 ? "19200" : "another rate";
    };
    // A pty keeps PARODD and CSTOPB, not the data bits nor PARENB.
    const SettingProbe frame = [](testsupport::PtyPair& line, ToolProcess&) {
        const tcflag_t flags = attributesOf(line).c_cflag;
        return std::string((flags & PARODD) ? "odd" : "not odd") + ((flags & CSTOPB) ? ", 2 stop" : ", 1 stop");
    };
    const SettingProbe flow = [](testsupport::PtyPair& line, ToolProcess&) -> std::string {
        const termios attrs = attributesOf(line);
        if (attrs.c_cflag & CRTSCTS)
            return "hw";
        return (attrs.c_iflag & IXON) && (attrs.c_iflag & IXOFF) ? "sw" : "none";
    };
    // Enter as the port gets it, up to a marker typed after it.
    const SettingProbe enter = [](testsupport::PtyPair& line, ToolProcess& tool) {
        std::string got;
        if (tool.send("\rX"))
            testsupport::waitFor([&] {
                got += line.receive(1, 0.05);
                return got.find('X') != std::string::npos;
            }, kDeadlineSeconds);
        return got;
    };
    // What is typed reaches the port before the device's reply is shown,
    // so the echo, if there is one, is on the screen by then.
    const SettingProbe echo = [](testsupport::PtyPair& line, ToolProcess& tool) -> std::string {
        if (!tool.send("typed") || line.receive(5, kDeadlineSeconds) != "typed" || !line.send("reply\r\n") ||
            !outputShows(tool, "reply"))
            return "no session";
        return tool.out().find("typed") != std::string::npos ? "echo" : "no echo";
    };
    const SettingProbe stamps = [](testsupport::PtyPair& line, ToolProcess& tool) -> std::string {
        if (!line.send("a line\r\n") || !outputShows(tool, "a line"))
            return "no session";
        return tool.out().find("] a line") != std::string::npos ? "stamped" : "plain";
    };
    const SettingProbe view = [](testsupport::PtyPair& line, ToolProcess& tool) -> std::string {
        if (!line.send("AB") || !testsupport::waitFor([&] {
                return tool.out().find("41 42") != std::string::npos || tool.out().find("AB") != std::string::npos;
            }, kDeadlineSeconds))
            return "no session";
        return tool.out().find("41 42") != std::string::npos ? "hex" : "text";
    };
    // The log is written before the screen.
    const SettingProbe log = [fileLog, optionLog](testsupport::PtyPair& line, ToolProcess& tool) -> std::string {
        if (!line.send("logged") || !outputShows(tool, "logged"))
            return "no session";
        const auto holds = [](const std::string& path) {
            std::ifstream in(path);
            std::string text;
            std::getline(in, text);
            return text == "logged";
        };
        return std::string(holds(fileLog) ? "file's log" : "") + (holds(optionLog) ? "option's log" : "");
    };
    const SettingProbe lost = [](testsupport::PtyPair& line, ToolProcess& tool) -> std::string {
        line.closeMaster();
        if (!outputShows(tool, " was lost", true))
            return "no session";
        return tool.err().find("waiting for it to come back") != std::string::npos ? "waits" : "ends";
    };

    struct Case
    {
        std::string fileLine;
        std::vector<std::string> option;
        const SettingProbe& probe;
        std::string fromFile;
        std::string fromOption;
    };
    // Every key a section takes but `port`, which no option gives: PORT
    // names the section.
    const std::vector<Case> cases = {
        {"baud = 9600", {"-b", "19200"}, rate, "9600", "19200"},
        {"baud = 9600", {"--baud", "19200"}, rate, "9600", "19200"},
        {"frame = 7E2", {"-f", "8O1"}, frame, "not odd, 2 stop", "odd, 1 stop"},
        {"frame = 8O1", {"--frame", "8N2"}, frame, "odd, 1 stop", "not odd, 2 stop"},
        {"flow = hw", {"--flow", "sw"}, flow, "hw", "sw"},
        {"flow = sw", {"--flow", "none"}, flow, "sw", "none"},
        {"map = OCRNL", {"-m", "OCRCRNL"}, enter, "\nX", "\r\nX"},
        {"map = OCRCRNL", {"--map", "OCRNL"}, enter, "\r\nX", "\nX"},
        {"local-echo = no", {"-e"}, echo, "no echo", "echo"},
        {"timestamp = no", {"-t"}, stamps, "plain", "stamped"},
        {"hex = no", {"--hex"}, view, "text", "hex"},
        {"log = " + fileLog, {"--log", optionLog}, log, "file's log", "option's log"},
        {"reconnect = no", {"--reconnect"}, lost, "ends", "waits"},
        {"reconnect = yes", {"--no-reconnect"}, lost, "waits", "ends"},
    };
    for (const Case& c : cases)
    {
        for (const bool withOption : {false, true})
        {
            const std::string name = c.fileLine + (withOption ? " against " + c.option[0] : " alone");
            SCOPED_TRACE(name);
            std::remove(fileLog.c_str());
            std::remove(optionLog.c_str());
            testsupport::PtyPair line;
            ASSERT_TRUE(line.ok());
            keepToThisProcess(line);
            std::ofstream(dir.file("config")) << boardSection(line, c.fileLine + "\n");
            std::vector<std::string> args = {"term", "board", "--config", dir.file("config")};
            if (withOption)
                args.insert(args.end(), c.option.begin(), c.option.end());
            ToolProcess tool(args);
            ASSERT_TRUE(tool.started());
            // The banner comes once the port is open with every setting.
            ASSERT_TRUE(outputShows(tool, "[uartix] connected to", true)) << tool.err();
            EXPECT_EQ(c.probe(line, tool), withOption ? c.fromOption : c.fromFile) << tool.err();
            tool.closeInput();
            EXPECT_NE(tool.finish(), -1) << "still running";
        }
    }
}

/// "[board]" and comment lines up to @p size bytes in all, the port's line last.
std::string paddedTo(size_t size, const std::string& portLine)
{
    std::string text = "[board]\n";
    const size_t end = size - portLine.size();
    while (text.size() < end)
    {
        const size_t length = std::min<size_t>(end - text.size(), 4000);
        text += length == 1 ? std::string("\n") : "#" + std::string(length - 2, 'x') + "\n";
    }
    return text + portLine;
}

TEST(UartixToolConfig, HostileFilesAreRefusedWithoutWaitingOrReadingPastTheBounds)
{
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir.file(name), std::ios::binary) << text;
        return dir.file(name);
    };
    const std::string more = " bytes, more than the 1048576 a configuration file may have";
    struct Case
    {
        std::string path;
        std::string message; // after "uartix: PATH"
    };
    const std::vector<Case> cases = {
        {dir.file("fifo"), ": a FIFO, not a regular file"},
        {"/dev/zero", ": a character device, not a regular file"},
        {dir.file("folder"), ": a directory, not a regular file"},
        // Cut at the NUL, the port would be /dev/null.
        {write("nul", std::string("[board]\nport = /dev/null\0/ttyUSB0\n", 34)), ":2: a NUL byte"},
        {write("nul-comment", std::string("[board]\n# \0\n", 12)), ":2: a NUL byte"},
        {write("long-line", "[board]\n#" + std::string(4096, 'x') + "\nport = /dev/null\n"),
         ":2: a line longer than 4096 bytes"},
        // The size the file states is refused before any read.
        {write("over-size", paddedTo(2 * 1048576, "port = /dev/null\n")), ": 2097152" + more},
        {write("one-line", "#" + std::string(50 * 1048576, 'x')), ": 52428801" + more},
        // A regular file that states no size: the read stops past the bound.
        {"/proc/self/pagemap", ": more than the 1048576 bytes a configuration file may have"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        const Finished run = runTool({"recv", "board", "--config", c.path, "--idle", "10"});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.err, "uartix: " + c.path + c.message + "\n");
    }
}

TEST(UartixToolConfig, ALineAndAFileAtTheirBoundsAreRead)
{
    testsupport::PtyPair line;
    ASSERT_TRUE(line.ok());
    keepToThisProcess(line);
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    // The port's line comes last: a file read only in part names no port.
    const std::string portLine = "port = " + line.slavePath() + "\n";
    struct Case
    {
        std::string text;
        std::string refusal; // empty: read, and the capture runs
    };
    const std::vector<Case> cases = {
        {"[board]\n#" + std::string(4095, 'x') + "\n" + portLine, ""},
        {"[board]\n#" + std::string(4096, 'x') + "\n" + portLine, ":2: a line longer than 4096 bytes"},
        {paddedTo(1048576, portLine), ""},
        {paddedTo(1048577, portLine), ": 1048577 bytes, more than the 1048576 a configuration file may have"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text.size());
        std::ofstream(dir.file("config"), std::ios::binary) << c.text;
        const Finished run = runTool({"recv", "board", "--config", dir.file("config"), "--idle", "10"});
        if (c.refusal.empty())
        {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
        }
        else
        {
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.err, "uartix: " + dir.file("config") + c.refusal + "\n");
        }
    }
}

TEST(UartixToolConfig, AFifoAtTheDefaultPlaceIsRefusedNotWaitedFor)
{
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    struct Case
    {
        std::vector<std::string> environment;
        std::string folder; // under the scratch folder
    };
    const std::vector<Case> cases = {
        {{"XDG_CONFIG_HOME=" + dir.file("xdg")}, "xdg/uartix"},
        {{"-u", "XDG_CONFIG_HOME", "HOME=" + dir.file("home")}, "home/.config/uartix"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.folder);
        ASSERT_EQ(std::system(("mkdir -p '" + dir.file(c.folder) + "'").c_str()), 0);
        const std::string fifo = dir.file(c.folder + "/config");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        for (const std::string command : {"term", "send", "recv"})
        {
            std::vector<std::string> args = {command, "uartix-test-no-such-port"};
            if (command == "send")
                args.push_back("/dev/null");
            const Finished run = runTool(args, c.environment);
            EXPECT_EQ(run.status, 2) << command << "\n" << run.err;
            EXPECT_EQ(run.err, "uartix: " + fifo + ": a FIFO, not a regular file\n") << command;
        }
    }
}

// ------------------------------------------------------------ timestamps

/// One format of -t: the stamp's pattern (its number groups) and how a
/// match reads as seconds.
struct StampFormat
{
    std::string option;
    std::string pattern; // before " one" or " two"
    bool fromStart;       // elapsed, delta: the first stamp counts from the tool's start
    bool sinceLineBefore; // delta: each stamp is the gap, not a point in time
    std::function<double(const std::smatch&)> seconds;
};

double clockSeconds(const std::smatch& m, size_t first)
{
    return std::stod(m[first]) * 3600 + std::stod(m[first + 1]) * 60 + std::stod(m[first + 2]);
}

const std::vector<StampFormat>& stampFormats()
{
    static const std::vector<StampFormat> formats = {
        {"-t", R"(\[(\d\d):(\d\d):(\d\d\.\d{3})\])", false, false,
         [](const std::smatch& m) { return clockSeconds(m, 1); }},
        {"--timestamp=iso", R"(\[(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d\.\d{3})[+-]\d\d:\d\d\])", false, false,
         [](const std::smatch& m) { return clockSeconds(m, 4); }},
        {"--timestamp=elapsed", R"(\[(\d+\.\d{3})\])", true, false,
         [](const std::smatch& m) { return std::stod(m[1]); }},
        {"--timestamp=delta", R"(\[\+(\d+\.\d{3})\])", true, true,
         [](const std::smatch& m) { return std::stod(m[1]); }},
    };
    return formats;
}

using TestClock = std::chrono::steady_clock;

double secondsFrom(TestClock::time_point from, TestClock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// A line's stamp is taken between its sending and its showing up; the test
// keeps this gap before each line so that the formats tell apart.
constexpr double kStampGap = 0.3;
// Stamps have whole milliseconds.
constexpr double kStampRounding = 0.002;

/// Plays "one" and then "two" into @p line, each after kStampGap of quiet,
/// waiting for @p shows to see each; the instants the stamps must fall in.
struct TwoLines
{
    TestClock::time_point sentOne, sawOne, sentTwo, sawTwo;
};

bool playTwoLines(const testsupport::PtyPair& line, const std::function<std::string()>& shows, TwoLines& at)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(kStampGap));
    at.sentOne = TestClock::now();
    if (!line.send("one\r\n") ||
        !testsupport::waitFor([&] { return shows().find("one\r\n") != std::string::npos; }, kDeadlineSeconds))
        return false;
    at.sawOne = TestClock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kStampGap));
    at.sentTwo = TestClock::now();
    if (!line.send("two\r\n") ||
        !testsupport::waitFor([&] { return shows().find("two\r\n") != std::string::npos; }, kDeadlineSeconds))
        return false;
    at.sawTwo = TestClock::now();
    return true;
}

/// @p text is exactly the two lines, each stamped in @p format, the stamps
/// in order and as far apart as the test kept them.
void expectStampedLines(const std::string& text, const StampFormat& format, const TwoLines& at)
{
    const std::regex whole("^" + format.pattern + " one\r\n" + format.pattern + " two\r\n$");
    ASSERT_TRUE(std::regex_match(text, whole)) << format.option << ": " << text;
    std::smatch one, two;
    const std::regex stamp("^" + format.pattern);
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_TRUE(std::regex_search(lines[0], one, stamp));
    ASSERT_TRUE(std::regex_search(lines[1], two, stamp));
    const double first = format.seconds(one);
    double second = format.seconds(two);
    // The first line comes at least kStampGap after the start.
    if (format.fromStart)
    {
        EXPECT_GE(first, kStampGap - kStampRounding) << format.option << ": " << text;
    }
    if (!format.sinceLineBefore && second < first)
        second += 24 * 3600; // past midnight
    const double apart = format.sinceLineBefore ? second : second - first;
    EXPECT_GE(apart, secondsFrom(at.sawOne, at.sentTwo) - kStampRounding) << format.option << ": " << text;
    EXPECT_LE(apart, secondsFrom(at.sentOne, at.sawTwo) + kStampRounding) << format.option << ": " << text;
}

/// Waits until the tool holds @p line and has set it up.
bool portReady(testsupport::ChildProcess& tool, const testsupport::PtyPair& line)
{
    return testsupport::waitFor([&] { return tool.holds(line.slavePath()); }, kDeadlineSeconds) &&
           testsupport::waitFor([&] {
               termios attrs{};
               ::tcgetattr(line.slave(), &attrs);
               return (attrs.c_lflag & ICANON) == 0 && cfgetospeed(&attrs) == B115200;
           }, kDeadlineSeconds);
}

TEST(UartixToolStamps, RecvStampsEachLineInEveryFormat)
{
    for (const StampFormat& format : stampFormats())
    {
        testsupport::PtyPair line;
        ASSERT_TRUE(line.ok());
        const std::unique_ptr<ToolProcess> started = startRecv(line, {format.option});
        ToolProcess& tool = *started;
        ASSERT_TRUE(tool.started());
        ASSERT_TRUE(portReady(tool, line)) << format.option;
        TwoLines at;
        ASSERT_TRUE(playTwoLines(line, [&] { return tool.out(); }, at)) << format.option << ": " << tool.out();
        tool.sendSignal(SIGTERM);
        EXPECT_EQ(tool.finish(), 0) << tool.err();
        expectStampedLines(tool.out(), format, at);
    }
}

TEST(UartixToolStamps, TermWithoutKeysLogsStampedLinesUntilItsSignal)
{
    // As a service or a batch job starts it: standard input is /dev/null.
    for (const StampFormat& format : stampFormats())
    {
        ScratchDir dir;
        testsupport::PtyPair line;
        ASSERT_TRUE(line.ok());
        keepToThisProcess(line);
        testsupport::ChildProcess::Options options;
        options.stopSignal = SIGKILL;
        options.deadlineSeconds = kDeadlineSeconds;
        testsupport::ChildProcess tool({"/bin/sh", "-c", "exec \"$0\" \"$@\" </dev/null", UARTIX_TOOL_PATH,
                                        "term", line.slavePath(), format.option, "--log", dir.file("log")},
                                       options);
        ASSERT_TRUE(tool.started());
        ASSERT_TRUE(portReady(tool, line)) << format.option << ": " << tool.err();
        const auto logged = [&] {
            std::ifstream log(dir.file("log"), std::ios::binary);
            std::stringstream text;
            text << log.rdbuf();
            return text.str();
        };
        TwoLines at;
        ASSERT_TRUE(playTwoLines(line, logged, at)) << format.option << ": " << logged();
        tool.sendSignal(SIGTERM);
        EXPECT_EQ(tool.finish(), 128 + SIGTERM) << tool.err();
        expectStampedLines(logged(), format, at);
        // The screen has the same stamps before the same lines.
        EXPECT_TRUE(std::regex_search(tool.out(), std::regex(format.pattern + " one\r\n" + format.pattern +
                                                             " two\r\n")))
            << format.option << ": " << tool.out();
    }
}

TEST(UartixToolStamps, RecvEndsByItsDurationWithWhatCameUntilThen)
{
    testsupport::PtyPair line;
    ASSERT_TRUE(line.ok());
    const TestClock::time_point before = TestClock::now();
    const std::unique_ptr<ToolProcess> started = startRecv(line, {"--duration", "1.5"});
    ToolProcess& tool = *started;
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(portReady(tool, line));
    ASSERT_TRUE(line.send("kept"));
    ASSERT_TRUE(outputShows(tool, "kept")) << tool.out();
    EXPECT_EQ(tool.finish(), 0) << tool.err();
    EXPECT_GE(secondsFrom(before, TestClock::now()), 1.5) << "ended before its duration";
    EXPECT_EQ(tool.out(), "kept");
}

// ------------------------------------------------------------- term in tmux

/// The shell words that run the tool with @p args, after @p environment
/// ("NAME=value ..."), in a tmux pane.
std::string toolCommand(const std::string& args, const std::string& environment = "")
{
    return (environment.empty() ? "" : "env " + environment + " ") + "'" + UARTIX_TOOL_PATH + "' " + args;
}

/// `uartix term PORT OPTIONS` for a tmux pane.
std::string termCommand(const std::string& port, const std::string& options)
{
    return toolCommand("term '" + port + "' " + options);
}

using testsupport::TmuxPane;

class UartixToolTmux : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (std::system("command -v tmux >/dev/null") != 0)
            GTEST_SKIP() << "tmux is not installed (scripts/deps.sh installs it)";
        ASSERT_TRUE(m_line.ok());
        keepToThisProcess(m_line);
    }

    /// Runs @p command (see toolCommand()) in a new pane.
    void openPane(const std::string& command, TmuxPane::Layout layout = TmuxPane::Layout::Alone)
    {
        m_pane.reset(new TmuxPane(command, layout, kDeadlineSeconds));
    }

    /// Starts the tool and waits for its banner; the pane then is raw.
    void start(const std::string& options = "")
    {
        openPane(termCommand(m_line.slavePath(), options));
        ASSERT_TRUE(m_pane->started());
        ASSERT_TRUE(m_pane->shows("[uartix] connected to " + m_line.slavePath())) << m_pane->screen();
    }

    /// The tool ended with @p status and left the pane's modes as it found them.
    void expectRestored(int status)
    {
        EXPECT_EQ(m_pane->exitStatus(), status) << m_pane->screen();
        EXPECT_FALSE(m_pane->modesBefore().empty());
        EXPECT_EQ(m_pane->modesAfter(), m_pane->modesBefore());
    }

    testsupport::PtyPair m_line;
    std::unique_ptr<TmuxPane> m_pane;
};

TEST_F(UartixToolTmux, TypedKeysReachThePeerAndItsBytesAppearEscaped)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // Raw: no echo, no line editing; Enter is a carriage return and a
    // Ctrl-C is a byte for the device, not a signal for the tool.
    ASSERT_TRUE(m_pane->type("hello"));
    ASSERT_TRUE(m_pane->sendKey("Enter"));
    ASSERT_TRUE(m_pane->sendKey("C-c"));
    EXPECT_EQ(m_line.receive(7, kDeadlineSeconds), "hello\r\x03");
    EXPECT_EQ(m_pane->screen().find("hello"), std::string::npos) << "echoed:\n" << m_pane->screen();

    // A clear-screen sequence would wipe the banner; escaped it is shown.
    ASSERT_TRUE(m_line.send("from the device\r\n\x1b[2J\x07 done\r\n"));
    ASSERT_TRUE(m_pane->shows("\\x1B[2J\\x07 done")) << m_pane->screen();
    EXPECT_NE(m_pane->screen().find("from the device"), std::string::npos);
    EXPECT_NE(m_pane->screen().find("[uartix] connected"), std::string::npos) << m_pane->screen();
}

TEST_F(UartixToolTmux, HexShowsADumpAndTheLogKeepsTheRawBytes)
{
    ScratchDir dir;
    ASSERT_NO_FATAL_FAILURE(start("--hex --log " + dir.file("log")));
    const std::string bytes = std::string("AB\r\n\x1b\x00\xff", 7) + "0123456789";
    ASSERT_TRUE(m_line.send(bytes));
    ASSERT_TRUE(m_pane->shows("00000000  41 42 0d 0a 1b 00 ff 30 31 32 33 34 35 36 37 38")) << m_pane->screen();
    ASSERT_TRUE(m_pane->shows("00000010  39")) << m_pane->screen();
    std::ifstream log(dir.file("log"), std::ios::binary);
    std::stringstream logged;
    logged << log.rdbuf();
    EXPECT_TRUE(logged.str() == bytes) << logged.str();
}

TEST_F(UartixToolTmux, MenuHelpTogglesAndSendsItsOwnKey)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(m_pane->sendKey("C-t") && m_pane->type("h"));
    ASSERT_TRUE(m_pane->shows("q quit, d toggle DTR")) << m_pane->screen();
    // A pseudo-terminal has no modem lines: the toggles say that they did
    // not take, and the state stays as it was.
    ASSERT_TRUE(m_pane->sendKey("C-t") && m_pane->type("d"));
    ASSERT_TRUE(m_pane->shows("[uartix] DTR not changed (still on): this device has no modem lines"))
        << m_pane->screen();
    ASSERT_TRUE(m_pane->sendKey("C-t") && m_pane->type("r"));
    ASSERT_TRUE(m_pane->shows("[uartix] RTS not changed (still on): this device has no modem lines"))
        << m_pane->screen();
    // It takes a break, though.
    ASSERT_TRUE(m_pane->sendKey("C-t") && m_pane->type("b"));
    ASSERT_TRUE(m_pane->shows("[uartix] break sent (250 ms)")) << m_pane->screen();
    ASSERT_TRUE(m_pane->sendKey("C-t") && m_pane->type("l"));
    ASSERT_TRUE(m_pane->shows("modem lines: this device has no modem lines\n")) << m_pane->screen();
    const std::string screen = m_pane->screen();
    EXPECT_EQ(screen.find("DTR off"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("RTS off"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("or break"), std::string::npos) << screen;
    // Ctrl-T twice sends one Ctrl-T; no menu letter reaches the device.
    ASSERT_TRUE(m_pane->sendKey("C-t") && m_pane->sendKey("C-t") && m_pane->type("x"));
    EXPECT_EQ(m_line.receive(2, kDeadlineSeconds), "\x14x");
}

TEST_F(UartixToolTmux, EveryWayOutRestoresTheTerminal)
{
    struct Case
    {
        const char* name;
        std::function<void(TmuxPane&, testsupport::PtyPair&)> end;
        int status;
    };
    const std::vector<Case> cases = {
        {"menu quit", [](TmuxPane& pane, testsupport::PtyPair&) { pane.sendKey("C-t"); pane.type("q"); }, 0},
        {"SIGTERM", [](TmuxPane& pane, testsupport::PtyPair&) { ::kill(pane.toolPid(), SIGTERM); },
         128 + SIGTERM},
        {"SIGHUP", [](TmuxPane& pane, testsupport::PtyPair&) { ::kill(pane.toolPid(), SIGHUP); },
         128 + SIGHUP},
        {"lost port", [](TmuxPane&, testsupport::PtyPair& line) { line.closeMaster(); }, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start("--no-reconnect"));
        c.end(*m_pane, m_line);
        ASSERT_NO_FATAL_FAILURE(expectRestored(c.status));
    }
}

TEST_F(UartixToolTmux, ReconnectIsOnByDefaultAndWaitsForThePathToComeBack)
{
    // The path is a link, as a /dev/serial/by-id/ alias is: it goes when
    // the device goes and comes back pointing at the new tty.
    ScratchDir dir;
    const std::string alias = dir.file("by-id-link");
    ASSERT_EQ(::symlink(m_line.slavePath().c_str(), alias.c_str()), 0);
    openPane(termCommand(alias, ""));
    ASSERT_TRUE(m_pane->started());
    ASSERT_TRUE(m_pane->shows("[uartix] connected to " + alias)) << m_pane->screen();

    m_line.closeMaster();
    ::unlink(alias.c_str());
    ASSERT_TRUE(m_pane->shows("waiting for it to come back")) << m_pane->screen();
    // A settings change reopens the port, which would end the wait: refused.
    ASSERT_TRUE(m_pane->sendKey("C-t") && m_pane->type("s"));
    ASSERT_TRUE(m_pane->shows("Enter applies")) << m_pane->screen();
    ASSERT_TRUE(m_pane->type("9600"));
    ASSERT_TRUE(m_pane->sendKey("Enter"));
    ASSERT_TRUE(m_pane->shows("settings unchanged: " + alias + " is not back yet")) << m_pane->screen();

    testsupport::PtyPair next;
    ASSERT_TRUE(next.ok());
    keepToThisProcess(next);
    ASSERT_EQ(::symlink(next.slavePath().c_str(), alias.c_str()), 0);
    ASSERT_TRUE(m_pane->shows("[uartix] reconnected to " + alias)) << m_pane->screen();
    ASSERT_TRUE(m_pane->type("again"));
    EXPECT_EQ(next.receive(5, kDeadlineSeconds), "again");
    ASSERT_TRUE(m_pane->sendKey("C-t") && m_pane->type("q"));
    expectRestored(0);
}

TEST_F(UartixToolTmux, ListMarksTheTerminalsOfTheSessionAndTheyAreRefused)
{
    // The list runs in the second window of a tmux session: its own pane
    // is its terminal, the first window's pane one of its multiplexer's.
    openPane(toolCommand("list --all"), TmuxPane::Layout::BesideAnother);
    ASSERT_TRUE(m_pane->started());
    ASSERT_EQ(m_pane->exitStatus(), 0) << m_pane->screen();
    const std::string own = m_pane->paneTty(1);
    const std::string other = m_pane->paneTty(0);
    ASSERT_EQ(own.rfind("/dev/pts/", 0), 0u) << own;
    ASSERT_EQ(other.rfind("/dev/pts/", 0), 0u) << other;
    const std::vector<std::string> lines = linesOf(m_pane->screen());
    EXPECT_LT(indexOf(lines, own + "  pty  (this session's terminal)"), lines.size()) << m_pane->screen();
    EXPECT_LT(indexOf(lines, other + "  pty  (a tmux pane of this session)"), lines.size()) << m_pane->screen();
    // A pty of someone else stays as it was.
    EXPECT_LT(indexOf(lines, m_line.slavePath() + "  pty"), lines.size()) << m_pane->screen();

    // With no standard stream on a terminal, the controlling terminal tells.
    openPane(toolCommand("list --all </dev/null 2>/dev/null | cat"));
    ASSERT_TRUE(m_pane->started());
    ASSERT_EQ(m_pane->exitStatus(), 0) << m_pane->screen();
    const std::vector<std::string> piped = linesOf(m_pane->screen());
    EXPECT_LT(indexOf(piped, m_pane->paneTty(0) + "  pty  (this session's terminal)"), piped.size())
        << m_pane->screen();

    // term on the terminal it runs in: refused, and the terminal untouched.
    openPane(toolCommand("term \"$(tty)\""));
    ASSERT_TRUE(m_pane->started());
    ASSERT_NO_FATAL_FAILURE(expectRestored(1));
    EXPECT_NE(m_pane->screen().find("is this session's terminal: opening it would take over this terminal"),
              std::string::npos)
        << m_pane->screen();
}

TEST_F(UartixToolTmux, LocalEchoAndMappingsBothWays)
{
    // IGNCR: a bare CR from the device no longer sends the cursor back over
    // the line; OCRNL and ODELBS: Enter goes as LF, Backspace as BS.
    ASSERT_NO_FATAL_FAILURE(start("--local-echo --map igncr,OCRNL,ODELBS"));
    ASSERT_TRUE(m_line.send("abc\rdef\r\n"));
    ASSERT_TRUE(m_pane->shows("abcdef")) << m_pane->screen();
    ASSERT_TRUE(m_pane->type("typed"));
    ASSERT_TRUE(m_pane->sendKey("Enter") && m_pane->sendKey("BSpace"));
    EXPECT_EQ(m_line.receive(7, kDeadlineSeconds), "typed\n\b");
    ASSERT_TRUE(m_pane->shows("typed")) << "no local echo:\n" << m_pane->screen();
    // Ctrl-T e turns the echo off.
    ASSERT_TRUE(m_pane->sendKey("C-t") && m_pane->type("e"));
    ASSERT_TRUE(m_pane->shows("[uartix] local echo off")) << m_pane->screen();
    ASSERT_TRUE(m_pane->type("quiet"));
    EXPECT_EQ(m_line.receive(5, kDeadlineSeconds), "quiet");
    ASSERT_TRUE(m_line.send("marker\r\n"));
    ASSERT_TRUE(m_pane->shows("marker")) << m_pane->screen();
    EXPECT_EQ(m_pane->screen().find("quiet"), std::string::npos) << m_pane->screen();
}

TEST_F(UartixToolTmux, TimestampsHexViewAndLogToggleInsideTheSession)
{
    ScratchDir dir;
    ASSERT_NO_FATAL_FAILURE(start("-t --log " + dir.file("log")));
    ASSERT_TRUE(m_line.send("first\r\n"));
    ASSERT_TRUE(m_pane->shows("] first")) << m_pane->screen();
    {
        const std::string screen = m_pane->screen();
        const size_t at = screen.find("] first");
        ASSERT_GE(at, 13u);
        // [HH:MM:SS.mmm] before the line.
        const std::string stamp = screen.substr(at - 13, 14);
        EXPECT_TRUE(stamp[0] == '[' && stamp[3] == ':' && stamp[6] == ':' && stamp[9] == '.') << stamp;
    }
    // Off: no stamp; hex on: a dump; logging off: not in the log.
    ASSERT_TRUE(m_pane->sendKey("C-t") && m_pane->type("t"));
    ASSERT_TRUE(m_pane->shows("[uartix] timestamps off")) << m_pane->screen();
    ASSERT_TRUE(m_line.send("second\r\n"));
    ASSERT_TRUE(m_pane->shows("\nsecond")) << m_pane->screen();
    ASSERT_TRUE(m_pane->sendKey("C-t") && m_pane->type("f"));
    ASSERT_TRUE(m_pane->shows("[uartix] log to " + dir.file("log") + " off")) << m_pane->screen();
    ASSERT_TRUE(m_pane->sendKey("C-t") && m_pane->type("x"));
    ASSERT_TRUE(m_pane->shows("[uartix] hex view on")) << m_pane->screen();
    ASSERT_TRUE(m_line.send("AB"));
    ASSERT_TRUE(m_pane->shows("00000000  41 42")) << m_pane->screen();
    // Back to text, logging again.
    ASSERT_TRUE(m_pane->sendKey("C-t") && m_pane->type("x"));
    ASSERT_TRUE(m_pane->shows("[uartix] hex view off")) << m_pane->screen();
    ASSERT_TRUE(m_pane->sendKey("C-t") && m_pane->type("f"));
    ASSERT_TRUE(m_pane->shows("[uartix] log to " + dir.file("log") + " on")) << m_pane->screen();
    ASSERT_TRUE(m_line.send("third"));
    ASSERT_TRUE(m_pane->shows("\nthird")) << m_pane->screen();
    ASSERT_TRUE(m_pane->sendKey("C-t") && m_pane->type("q"));
    ASSERT_NO_FATAL_FAILURE(expectRestored(0));
    std::ifstream log(dir.file("log"), std::ios::binary);
    std::stringstream logged;
    logged << log.rdbuf();
    // Stamped like the screen while its stamps were on.
    EXPECT_TRUE(std::regex_match(logged.str(), std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3}\] first\r\nsecond\r\nthird)")))
        << logged.str();
}

TEST_F(UartixToolTmux, RateAndFrameChangeInsideTheSession)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const auto lineIs = [this](speed_t speed, tcflag_t set, tcflag_t clear) {
        return testsupport::waitFor([&] {
            termios attrs{};
            ::tcgetattr(m_line.slave(), &attrs);
            return cfgetospeed(&attrs) == speed && (attrs.c_cflag & set) == set && (attrs.c_cflag & clear) == 0;
        }, kDeadlineSeconds);
    };
    ASSERT_TRUE(lineIs(B115200, 0, CSTOPB | PARODD));
    // The change is made on the open port: the device is neither closed
    // nor opened again, so DTR stays as it is.
    testsupport::OpenWatch opens(m_line.slavePath());
    ASSERT_TRUE(opens.ok());
    ASSERT_TRUE(m_pane->sendKey("C-t") && m_pane->type("s"));
    ASSERT_TRUE(m_pane->shows("Enter applies")) << m_pane->screen();
    ASSERT_TRUE(m_pane->type("9600 8O2"));
    ASSERT_TRUE(m_pane->sendKey("Enter"));
    ASSERT_TRUE(m_pane->shows("at 9600 bit/s, 8O2, flow none")) << m_pane->screen();
    EXPECT_TRUE(lineIs(B9600, CSTOPB | PARODD, 0));
    EXPECT_EQ(opens.events(), 0) << "the port was closed and opened again";
    // Refused settings leave the line as it is, and say why.
    ASSERT_TRUE(m_pane->sendKey("C-t") && m_pane->type("s"));
    ASSERT_TRUE(m_pane->type("8M1"));
    ASSERT_TRUE(m_pane->sendKey("Enter"));
    ASSERT_TRUE(m_pane->shows("settings unchanged: frame '8M1': mark parity (M) is refused")) << m_pane->screen();
    // The port still carries keys both ways after the reopen.
    ASSERT_TRUE(m_pane->type("after"));
    EXPECT_EQ(m_line.receive(5, kDeadlineSeconds), "after");
    ASSERT_TRUE(m_line.send("reply\r\n"));
    ASSERT_TRUE(m_pane->shows("reply")) << m_pane->screen();
    EXPECT_TRUE(lineIs(B9600, CSTOPB | PARODD, 0));
    EXPECT_EQ(opens.events(), 0) << "the port was closed and opened again";
    // The watch sees the close at the end: its silence above means something.
    ASSERT_TRUE(m_pane->sendKey("C-t") && m_pane->type("q"));
    ASSERT_NO_FATAL_FAILURE(expectRestored(0));
    EXPECT_GT(opens.events(), 0);
}

// A server that takes the COM-PORT option and then never answers a line
// command: the new settings are not confirmed, the old ones stay (also for
// what `c` shows), and the session goes on over the same connection.
TEST_F(UartixToolTmux, SettingsTheServerNeverConfirmsLeaveTheOldOnesInForce)
{
    testsupport::ScriptedServer server([](testsupport::ScriptedServer& s, int client) {
        if (s.readUntil(client, std::string{'\xff', '\xfb', 44}) &&
            s.sendAll(client, std::string{'\xff', '\xfd', 44}))
            s.readUntil(client, "after");
    });
    ASSERT_TRUE(server.ok());
    const std::string url = server.url("rfc2217");
    openPane(termCommand(url, "--no-reconnect"));
    ASSERT_TRUE(m_pane->started());
    ASSERT_TRUE(m_pane->shows("[uartix] connected to " + url)) << m_pane->screen();
    ASSERT_TRUE(m_pane->sendKey("C-t") && m_pane->type("s"));
    ASSERT_TRUE(m_pane->shows("Enter applies")) << m_pane->screen();
    ASSERT_TRUE(m_pane->type("9600 7E2"));
    ASSERT_TRUE(m_pane->sendKey("Enter"));
    ASSERT_TRUE(m_pane->shows("settings not applied: " + url + ": timed out; the old settings stay"))
        << m_pane->screen();
    ASSERT_TRUE(m_pane->sendKey("C-t") && m_pane->type("c"));
    ASSERT_TRUE(m_pane->shows(url + " at 115200 bit/s, 8N1, flow none")) << m_pane->screen();
    ASSERT_TRUE(m_pane->type("after"));
    EXPECT_TRUE(testsupport::waitFor([&] { return server.finished(); }, kDeadlineSeconds));
    ASSERT_TRUE(m_pane->sendKey("C-t") && m_pane->type("q"));
    ASSERT_NO_FATAL_FAILURE(expectRestored(0));
}

TEST_F(UartixToolTmux, ValidUtf8IsShownAsTextAndTheRestEscaped)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // A character cut between two writes, a C1 control, a stray
    // continuation byte and an overlong form.
    ASSERT_TRUE(m_line.send("gr\xC3"));
    // The first part is shown before the rest is sent: the character is
    // split between two reads for sure.
    ASSERT_TRUE(m_pane->shows("gr")) << m_pane->screen();
    ASSERT_TRUE(m_line.send("\xBC\xC3\x9F\x65 \xE2\x82\xAC|\xC2\x9B|\x80|\xC0\xAF!\r\n"));
    ASSERT_TRUE(m_pane->shows("gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC|\\xC2\\x9B|\\x80|\\xC0\\xAF!")) << m_pane->screen();
}

TEST_F(UartixToolTmux, ConfigFileNamesAPortAndTheCommandLineWins)
{
    ScratchDir dir;
    ASSERT_EQ(::mkdir(dir.file("uartix").c_str(), 0755), 0);
    std::ofstream(dir.file("uartix/config"))
        << "# a board on a pty\n[board]\nport = " << m_line.slavePath()
        << "\nbaud = 9600\nframe = 7E2\nmap = OCRNL\nlocal-echo = yes\n";
    // The default place under XDG_CONFIG_HOME; -b given on the command line wins.
    openPane(toolCommand("term board -b 19200", "XDG_CONFIG_HOME=" + dir.path()));
    ASSERT_TRUE(m_pane->started());
    ASSERT_TRUE(m_pane->shows("[uartix] connected to " + m_line.slavePath() + " at 19200")) << m_pane->screen();
    termios attrs{};
    ::tcgetattr(m_line.slave(), &attrs);
    EXPECT_EQ(cfgetospeed(&attrs), static_cast<speed_t>(B19200));
    EXPECT_EQ(attrs.c_cflag & (CSTOPB | PARODD), static_cast<tcflag_t>(CSTOPB));
    ASSERT_TRUE(m_pane->type("hi") && m_pane->sendKey("Enter"));
    EXPECT_EQ(m_line.receive(3, kDeadlineSeconds), "hi\n");
    ASSERT_TRUE(m_pane->shows("hi")) << m_pane->screen();

    // A mistake in the file names the file, and its line where it has one.
    const std::vector<std::pair<std::string, std::string>> mistakes = {
        {"[board]\nport = " + m_line.slavePath() + "\nspeed = 9600\n", ":3: unknown key 'speed'"},
        {"[board]\nbaud = 0\n", ":2: the baud rate must be a whole number"},
        {"[board]\nbaud = 9600\n", ": section [board] has no port = line"},
        {"port = " + m_line.slavePath() + "\n", ":1: a key before the first [name]"},
    };
    for (const auto& mistake : mistakes)
    {
        std::ofstream(dir.file("bad")) << mistake.first;
        const Finished run = runTool({"recv", "board", "--config", dir.file("bad")});
        EXPECT_EQ(run.status, 2) << mistake.first;
        EXPECT_NE(run.err.find(dir.file("bad") + mistake.second), std::string::npos) << run.err;
    }
}

} // namespace

#endif // UARTIX_TOOL_PATH
