// pyserial's rfc2217:// client, run as a child: pyserial_client.py does the
// network phase's round trips and takes its stream, and answers in lines.
#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "NetLine.h"
#include "Results.h"
#include "Support.h"

#ifndef UARTIX_BENCH_PYSERIAL_CLIENT
#error "UARTIX_BENCH_PYSERIAL_CLIENT names pyserial_client.py (set by bench/CMakeLists.txt)"
#endif

namespace bench
{

// A python3 that has pyserial, or empty. The distribution's own comes
// first: python3-serial installs there, whatever python3 is first on PATH.
std::string pythonWithPyserial()
{
    for (const char* candidate : {"/usr/bin/python3", "python3"})
    {
        // An absolute path is tested directly, a bare name is looked up on PATH as execlp() does;
        // a candidate that is absent costs no fork.
        if (candidate[0] == '/' ? ::access(candidate, X_OK) != 0 : !onPath(candidate))
            continue;
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            // A failed import prints a traceback; sent to /dev/null, it stays out of the
            // benchmark's own output.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp(candidate, candidate, "-c", "import serial.rfc2217", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Status 0 means that the import worked. A failed exec ends with 127, and a probe still
        // running after 20 s is killed and counts as -1; both lead on to the next candidate.
        if (pid > 0 && reapChild(pid, 20.0) == 0)
            return candidate;
    }
    return std::string();
}

// Runs a fixed dialogue over two pipes: the script's rtt line, its "ready", our "go", its
// throughput line. The first step that fails sets problem and skips the later ones, but after the
// fork each outcome passes through the same clean-up, and figures are reported only when problem
// is still empty.
void pyserialRow(NetLine& line, const std::string& python, const Options& opt,
                 std::uint64_t total)
{
    const std::string impl = "pyserial_rfc2217";
    const char* const scriptPath = UARTIX_BENCH_PYSERIAL_CLIENT;
    if (::access(scriptPath, R_OK) != 0)
        return fail(impl + ": cannot read the client " + scriptPath);
    // The pipe ends close themselves at exec; the copies that dup2() puts on 0 and 1 do not
    // inherit the flag, so the script keeps just those two.
    int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
        return fail(impl + ": no pipe");
    // Built before the fork, so that the child has no strings to allocate before its exec.
    const std::string warmup = std::to_string(opt.warmup), trips = std::to_string(opt.roundTrips),
                      bytes = std::to_string(total);
    // ser2net acknowledges no SET-CONTROL for a pty (it has no DTR or RTS),
    // and pyserial's open() waits for one unless told not to.
    const std::string url = line.server->url("ign_set_control");
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::execlp(python.c_str(), python.c_str(), scriptPath, url.c_str(), warmup.c_str(),
                 trips.c_str(), bytes.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // pending holds what a read brought beyond a newline, so each readLine() on this pipe must get
    // the same string.
    std::string pending, text, problem;
    double p50 = 0, p99 = 0, mx = 0, mbps = 0;
    long long got = 0, bad = 0;
    std::atomic<bool> stop{false}, writeOk{true};
    std::thread writer;
    if (pid < 0)
        problem = "cannot start " + python;
    else if (!readLine(fromChild[0], pending, text, 120.0) ||
             std::sscanf(text.c_str(), "rtt %lf %lf %lf", &p50, &p99, &mx) != 3)
        problem = "round trips: " + (text.empty() ? std::string("no answer") : text);
    else if (!readLine(fromChild[0], pending, text, 120.0) || text != "ready")
        problem = "no stream: " + text;
    else
    {
        line.echo.stop();
        char drain[4096];
        while (::read(line.pty.master(), drain, sizeof drain) > 0)
        {
        }
        writeAll(toChild[1], "go\n", 3);
        // Written from a second thread, since this one waits for the result line meanwhile.
        writer = std::thread(
            [&] { writeOk = writePatternBounded(line.pty.master(), total, stop, wallSeconds() + 150.0); });
        // A negative third number means that no byte was wrong; the count is compared only then.
        if (!readLine(fromChild[0], pending, text, 150.0) ||
            std::sscanf(text.c_str(), "throughput %lf %lld %lld", &mbps, &got, &bad) != 3)
            problem = "throughput: " + (text.empty() ? std::string("no answer") : text);
        else if (bad >= 0)
            problem = "throughput: sequence broken at byte " + std::to_string(bad);
        else if (got != static_cast<long long>(total))
            problem = "throughput: received " + std::to_string(got) + " of " + bytes + " bytes";
    }
    // Set before the join: if the client has stopped reading, the writer would otherwise wait for
    // room until its deadline.
    stop.store(true);
    if (writer.joinable())
        writer.join();
    ::close(toChild[1]);
    const int status = pid > 0 ? reapChild(pid, 10.0) : -1;
    ::close(fromChild[0]);
    // The status counts only when the dialogue went well, so that it does not replace an earlier,
    // more telling problem.
    if (problem.empty() && status != 0)
        problem = "the script ended with status " + std::to_string(status);
    if (!problem.empty())
        return fail(impl + " network " + problem);
    report(impl, "net_rtt_p50", p50, "us");
    report(impl, "net_rtt_p99", p99, "us");
    report(impl, "net_rtt_max", mx, "us");
    report(impl, "net_throughput", mbps, "MB/s");
}

} // namespace bench
