/*
 * Measures what the tap tool adds to a one-byte round trip. startTap() runs the tool on one pty
 * and hands back a pipe, from which tapPhase() reads the path of the pseudo-terminal to open as
 * the application. Echoes on both masters return each byte, and trips through the tool alternate
 * with trips on a second, direct pty. The first problem is kept in a string while the clean-up
 * runs, and figures are reported only if there was none and the tool exited with 0.
 */
#include "Phases.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "MasterEcho.h"
#include "Pattern.h"
#include "Pty.h"
#include "Results.h"
#include "Support.h"

namespace bench
{
namespace
{

// `uartix tap` on @p device, its standard output on a pipe for the path it prints.
pid_t startTap(const std::string& device, const std::string& capture, int& out)
{
    // Both ends close on exec; dup2() clears that flag on the copy, so the tool keeps only its
    // standard output.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    std::string tool = UARTIX_BENCH_TOOL_PATH;
    // Built before the fork, so the child allocates nothing; execv() wants writable pointers,
    // hence the strings of its own.
    std::string words[] = {tool, "tap", device, "--pcap", capture};
    char* argv[] = {&words[0][0], &words[1][0], &words[2][0], &words[3][0], &words[4][0], nullptr};
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::execv(argv[0], argv);
        // Leaves without flushing the stdio buffers copied from the parent, which would print
        // their contents twice.
        _exit(127);
    }
    ::close(pipeFds[1]);
    // With the parent's write end closed, the pipe reads as ended once the tool exits.
    out = pipeFds[0];
    return pid;
}

} // namespace

// 9. Tap: one-byte round trips through `uartix tap` (application, its
// pseudo-terminal, the tool, the device's pty, an echo, and back), beside
// the same trip on a pty opened directly, in alternating order.
void tapPhase(const Options& opt)
{
#ifndef UARTIX_BENCH_TOOL_PATH
    (void)opt;
    std::printf("# tap: skipped, the uartix tool is not part of this build\n");
#else
    Pty device, direct;
    if (!device.open() || !direct.open())
        return fail("tap: cannot open a pty");
    // mkdtemp() writes the final name into this array, so it cannot be a string literal.
    char folder[] = "/tmp/uartix-bench-tap-XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        return fail("tap: cannot make a folder for the capture");
    const std::string capture = std::string(folder) + "/tap.pcap";
    int out = -1;
    const pid_t tool = startTap(device.path(), capture, out);
    if (tool <= 0)
        return fail("tap: cannot start the tool");
    std::string pending, ptyPath;
    const bool started = readLine(out, pending, ptyPath, 10.0);
    // O_NOCTTY keeps the pseudo-terminal from becoming the bench's controlling terminal.
    int app = started ? ::open(ptyPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    std::vector<double> us[2];
    std::string problem = app < 0 ? "tap: the tool gave no pseudo-terminal" : "";
    // Without raw mode the terminal would hold an echoed byte back until a newline came.
    if (app >= 0 && !makeRaw(app))
        problem = "tap: cannot make the application's end raw";
    if (problem.empty())
    {
        MasterEcho deviceEcho, directEcho;
        if (!deviceEcho.start(device.master()) || !directEcho.start(direct.master()))
            problem = "tap: cannot start the echoes";
        const int fds[2] = {app, direct.slave()};
        makeRaw(direct.slave());
        // The first opt.warmup trips run but are not recorded: with 10 and 100, i goes from 0 to
        // 109 and the samples start at 10.
        for (int i = 0; i < opt.warmup + opt.roundTrips && problem.empty(); ++i)
        {
            for (int k = 0; k < 2 && problem.empty(); ++k)
            {
                // Index 0 is the tap, 1 the direct pty. Even trips go 0, 1 and odd ones 1, 0, so
                // neither gains from its place.
                const int v = (i + k) % 2;
                const char sent = static_cast<char>(patternByte(static_cast<std::uint64_t>(i)));
                char back = 0;
                const double t0 = wallSeconds();
                if (!writeAll(fds[v], &sent, 1) || !readOneByte(fds[v], back, 2000) || back != sent)
                    problem = std::string("tap: no echo, or a wrong one, within 2 s at trip ") +
                              std::to_string(i) + (v == 0 ? " through the tap" : " on the direct pty");
                else if (i >= opt.warmup)
                    us[v].push_back((wallSeconds() - t0) * 1e6);
            }
        }
        // Stopped before the masters they serve are closed, and before failed() is asked.
        deviceEcho.stop();
        directEcho.stop();
        if (problem.empty() && (deviceEcho.failed() || directEcho.failed()))
            problem = "tap: an echo write failed";
    }
    if (app >= 0)
        ::close(app);
    ::kill(tool, SIGTERM);
    // The pipe stays open until the tool is reaped, so a late print cannot hit a closed pipe.
    const int status = reapChild(tool, 10.0);
    ::close(out);
    ::unlink(capture.c_str());
    ::rmdir(folder);
    // Comes before the exit status, since an earlier problem may be what made the tool end badly.
    if (!problem.empty())
        return fail(problem);
    if (status != 0)
        return fail("tap: the tool ended with status " + std::to_string(status));
    reportSpread("uartix", "tap_rtt", us[0], "us");
    reportSpread("raw", "tap_rtt", us[1], "us");
    // The target: at most 2 ms more than the direct trip at p99.
    const Figure* tapped = findFigure("uartix", "tap_rtt_p99");
    // The difference of two percentiles, not the percentile of differences: 180 us tapped and 60
    // us direct give 120.
    const Figure* plain = findFigure("raw", "tap_rtt_p99");
    if (tapped != nullptr && plain != nullptr)
        report("uartix", "tap_added_p99", tapped->value - plain->value, "us");
#endif
}

} // namespace bench
