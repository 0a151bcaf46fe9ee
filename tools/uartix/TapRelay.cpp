/*
 * Relays bytes between a pseudo-terminal and the real device in one poll loop, recording both
 * directions. run() opens the capture, the device and the pseudo-terminal in that order, then
 * loops until a signal or the first failure. Bytes from the application are recorded and then
 * written to the device; bytes from the device are recorded and then queued in a bounded backlog
 * that is flushed without blocking. Changes of the application's terminal modes are noticed by
 * comparing them on each pass and are applied to the device before its next bytes.
 */
#include "TapRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "PortConnection.h"
#include "SerialCapture.h"
#include "SignalWatch.h"

namespace
{
struct RateConstant
{
    int rate;
    speed_t constant;
};

// The speed constants need not equal the rates they stand for, so both directions of the
// conversion go through this table.
constexpr RateConstant kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// 0 stands for a speed that is not in the table, B0 included; carried() then keeps the rate it was
// given.
int rateOf(speed_t constant)
{
    for (const RateConstant& entry : kRates)
        if (entry.constant == constant)
            return entry.rate;
    return 0;
}

// B0 serves as "no constant for this rate", and run() tests for it before setting a speed.
speed_t constantOf(int rate)
{
    for (const RateConstant& entry : kRates)
        if (entry.rate == rate)
            return entry.constant;
    return B0;
}

/// The part of the modes that carried() reads: a change elsewhere (echo,
/// line editing) is the application's own and leaves the device alone.
bool sameLine(const termios& a, const termios& b)
{
    // These masks have to cover each flag that carried() reads: a flag missing here could change
    // without the device being told.
    const tcflag_t cflags = CSTOPB | CRTSCTS;
    const tcflag_t iflags = IXON | IXOFF;
    return cfgetospeed(&a) == cfgetospeed(&b) && (a.c_cflag & cflags) == (b.c_cflag & cflags) &&
           (a.c_iflag & iflags) == (b.c_iflag & iflags);
}

/// Writes what the pseudo-terminal takes now; the rest stays in @p backlog.
bool flushBacklog(int master, std::string& backlog)
{
    while (!backlog.empty())
    {
        const ssize_t n = ::write(master, backlog.data(), backlog.size());
        if (n > 0)
        {
            backlog.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full pseudo-terminal is no failure: the rest waits for POLLOUT. On a real error errno
        // is left as write() set it, for the message in run().
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

/// The pseudo-terminal's pair, closed at the end of the run.
struct PtyEnds
{
    // With -1 in both, a return before openpty() succeeds closes nothing.
    int master = -1;
    int slave = -1;
    ~PtyEnds()
    {
        for (int fd : {master, slave})
            if (fd >= 0)
                ::close(fd);
    }
};
} // namespace

TapRelay::TapRelay(const LineSettings& settings, const Options& options)
    : m_settings(settings), m_options(options)
{
}

// Starts from a copy of the given settings and replaces what the modes can express. Hardware flow
// control wins when CRTSCTS and IXON are both set, and either of IXON and IXOFF alone is enough
// for software flow control.
LineSettings TapRelay::carried(const termios& modes, const LineSettings& device)
{
    LineSettings line = device;
    const int rate = rateOf(cfgetospeed(&modes));
    if (rate != 0)
        line.baudRate = rate;
    line.stopBits = (modes.c_cflag & CSTOPB) ? tovenar::StopTwo : tovenar::StopOne;
    if (modes.c_cflag & CRTSCTS)
        line.flow = tovenar::FlowHardware;
    else if (modes.c_iflag & (IXON | IXOFF))
        line.flow = tovenar::FlowSoftware;
    else
        line.flow = tovenar::FlowNone;
    return line;
}

int TapRelay::run()
{
    // Declared first and so destroyed last: the signals stay caught while the pseudo-terminal, the
    // connection and the capture are torn down.
    SignalWatch signals;
    SerialCapture capture;
    // The capture file comes before the device, so a path that cannot be opened ends the run
    // without touching the port.
    if (!capture.open(m_options.pcapPath))
    {
        std::fprintf(stderr, "uartix: %s\n", capture.error().c_str());
        return 1;
    }
    PortConnection connection(m_settings);
    if (!connection.open())
    {
        std::fprintf(stderr, "uartix: %s\n", connection.lastFailure().c_str());
        return 1;
    }

    // The application's end starts raw, at the device's settings. The
    // tap keeps the slave open too, so that the application may close and
    // open it again without the master seeing a hang-up.
    PtyEnds pty;
    termios modes;
    std::memset(&modes, 0, sizeof modes);
    cfmakeraw(&modes);
    modes.c_cflag |= CREAD | CLOCAL;
    // A rate without a constant, such as 250000, leaves the zeroed speed in the modes, and
    // carried() then keeps the device's rate.
    if (constantOf(m_settings.baudRate) != B0)
        cfsetspeed(&modes, constantOf(m_settings.baudRate));
    if (m_settings.stopBits == tovenar::StopTwo)
        modes.c_cflag |= CSTOPB;
    if (m_settings.flow == tovenar::FlowHardware)
        modes.c_cflag |= CRTSCTS;
    else if (m_settings.flow == tovenar::FlowSoftware)
        modes.c_iflag |= IXON | IXOFF;
    if (::openpty(&pty.master, &pty.slave, nullptr, &modes, nullptr) != 0)
    {
        std::fprintf(stderr, "uartix: cannot make a pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    ::fcntl(pty.master, F_SETFD, FD_CLOEXEC);
    ::fcntl(pty.slave, F_SETFD, FD_CLOEXEC);
    ::fcntl(pty.master, F_SETFL, ::fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    const char* name = ::ttyname(pty.slave);
    // ttyname() returns storage that a later call may overwrite, hence the copy.
    const std::string ptyPath = name != nullptr ? name : "";
    // On Linux the master reads the slave's modes: the application's.
    termios seen;
    ::tcgetattr(pty.master, &seen);
    // Two states are kept from here on: seen holds the modes last looked at, line the settings the
    // device runs with.
    LineSettings line = carried(seen, m_settings);

    if (!m_options.linkPath.empty())
    {
        struct stat status;
        // lstat() also finds a link whose target is gone, as after an earlier tap ended; symlink()
        // would fail on it.
        if (::lstat(m_options.linkPath.c_str(), &status) == 0)
        {
            // A link left by an earlier tap is replaced; anything else is not ours.
            if (!S_ISLNK(status.st_mode))
            {
                std::fprintf(stderr, "uartix: %s exists and is not a symbolic link; name another --link\n",
                             m_options.linkPath.c_str());
                return 1;
            }
            ::unlink(m_options.linkPath.c_str());
        }
        if (::symlink(ptyPath.c_str(), m_options.linkPath.c_str()) != 0)
        {
            std::fprintf(stderr, "uartix: cannot make the link %s: %s\n", m_options.linkPath.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    // The link is removed only while it still points to this pseudo-terminal, because another tap
    // may have replaced it in the meantime.
    const auto removeLink = [&]() {
        if (m_options.linkPath.empty())
            return;
        char target[256];
        const ssize_t n = ::readlink(m_options.linkPath.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == ptyPath)
            ::unlink(m_options.linkPath.c_str());
    };

    // Standard output carries the path alone, flushed at once, so a script can read it while the
    // tap runs; the messages go to standard error.
    std::cout << ptyPath << std::endl;
    const std::string alias = m_options.linkPath.empty() ? "" : " (" + m_options.linkPath + ")";
    std::fprintf(stderr, "uartix: %s%s relays to %s, recorded into %s; Ctrl-C or SIGTERM ends\n",
                 ptyPath.c_str(), alias.c_str(), connection.path().c_str(), m_options.pcapPath.c_str());
    capture.start(connection.port());

    std::string backlog;
    unsigned long long dropped = 0;
    int status = 0;
    const auto fail = [&](const std::string& what) {
        std::fprintf(stderr, "uartix: %s\n", what.c_str());
        status = 1;
    };
    // Applies the application's settings when they changed: before its
    // next bytes go out, they go at the rate it asked for.
    const auto followSettings = [&]() {
        termios now;
        if (::tcgetattr(pty.master, &now) != 0 || sameLine(now, seen))
            return;
        // Stored before the device is asked, so settings it refuses are not tried again on each
        // pass, only after the application's next change.
        seen = now;
        // Built over line, not m_settings, so a speed without a table entry keeps the rate now in
        // force.
        const LineSettings wanted = carried(now, line);
        tovenar::Uartix& port = connection.port();
        port.setBaudRate(wanted.baudRate);
        port.setStopBits(wanted.stopBits);
        port.setFlowControl(wanted.flow);
        if (port.reconfigure())
        {
            line = wanted;
            return;
        }
        std::fprintf(stderr, "uartix: %s refused the application's settings (%d bit/s): %s\n",
                     connection.path().c_str(), wanted.baudRate, port.getLastErrorString().c_str());
        // After a refusal the port object gets back the values of line.
        port.setBaudRate(line.baudRate);
        port.setStopBits(line.stopBits);
        port.setFlowControl(line.flow);
    };

    while (status == 0)
    {
        int timeout = kSettingsCheckMs;
        const int check = capture.checkIntervalMs();
        // The shorter wait wins, and a negative interval is ignored: 5 gives 5 ms, while 50 or -1
        // gives kSettingsCheckMs.
        if (check >= 0 && check < timeout)
            timeout = check;
        // POLLOUT is asked for only with a backlog; otherwise a writable pseudo-terminal would
        // wake poll() at once, again and again.
        pollfd fds[3] = {{pty.master, static_cast<short>(POLLIN | (backlog.empty() ? 0 : POLLOUT)), 0},
                         {connection.wakeFd(), POLLIN, 0},
                         {signals.fd(), POLLIN, 0}};
        // An interrupted poll() goes on to the signal check below, with the revents still 0 from
        // their initialisation.
        if (::poll(fds, 3, timeout) < 0 && errno != EINTR)
        {
            fail(std::string("waiting failed: ") + std::strerror(errno));
            break;
        }
        if (signals.caught() != 0)
            break;
        followSettings();
        if (fds[0].revents & POLLIN)
        {
            char buffer[4096];
            const ssize_t n = ::read(pty.master, buffer, sizeof buffer);
            if (n > 0)
            {
                const std::string bytes(buffer, static_cast<std::size_t>(n));
                // Recorded before it is sent, so nothing reaches the device that the capture
                // failed to take.
                if (!capture.sent(bytes, std::chrono::system_clock::now()))
                    fail(capture.error());
                else if (!connection.write(bytes.data(), static_cast<int>(bytes.size())))
                    fail("writing to " + connection.path() + " failed: " +
                         connection.port().getLastErrorString());
            }
        }
        for (PortConnection::Chunk& chunk : connection.takeChunks())
        {
            if (!capture.received(chunk.bytes, chunk.at))
            {
                fail(capture.error());
                break;
            }
            // This cannot wrap below zero, since the append below never goes past room. With
            // 262000 bytes waiting, room is 144: a chunk of 200 bytes has 144 queued and 56
            // counted as dropped, though all 200 are in the capture.
            const std::size_t room = kMaxBacklog - backlog.size();
            if (chunk.bytes.size() > room)
                dropped += chunk.bytes.size() - room;
            backlog.append(chunk.bytes, 0, std::min(room, chunk.bytes.size()));
        }
        if (status == 0 && !flushBacklog(pty.master, backlog))
            fail(std::string("writing to ") + ptyPath + " failed: " + std::strerror(errno));
        if (status == 0 && !capture.checkLine(std::chrono::system_clock::now()))
            fail(capture.error());
        // Tested after the chunks are taken, so bytes that arrived before the loss are still
        // recorded and passed on.
        if (status == 0 && connection.lost())
            fail(connection.path() + " was lost");
    }
    // A signal leaves status at 0, so the capture is finished here; after a failure this is
    // skipped and the first error stands.
    if (status == 0 && !capture.finish(std::chrono::system_clock::now()))
        fail(capture.error());
    if (dropped != 0)
        std::fprintf(stderr, "uartix: %llu bytes from %s were dropped: the application did not read them\n",
                     dropped, connection.path().c_str());
    removeLink();
    return status;
}
