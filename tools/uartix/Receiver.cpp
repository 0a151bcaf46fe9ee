/*
 * Copies what a port receives to standard output or into a capture file until a limit, a quiet
 * line, a signal or a failure ends it. A single loop polls the connection's wake descriptor and
 * the signal descriptor, with the nearest deadline as timeout. Each pass then looks at the signal
 * first, next at the queued chunks, then at the line counts, and at the loss of the device last.
 */
#include "Receiver.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <string>

#include "FdOutput.h"
#include "LineStamper.h"
#include "PortConnection.h"
#include "SerialCapture.h"
#include "SignalWatch.h"

Receiver::Receiver(const LineSettings& settings, const Options& options)
    : m_settings(settings), m_options(options)
{
}

int Receiver::run()
{
    using Clock = std::chrono::steady_clock;
    SignalWatch signals;
    PortConnection connection(m_settings);
    SerialCapture capture;
    const bool recording = !m_options.pcapPath.empty();
    // Comes before the port is opened, so a path that cannot be written ends the command without
    // opening the device.
    if (recording && !capture.open(m_options.pcapPath))
    {
        std::fprintf(stderr, "uartix: %s\n", capture.error().c_str());
        return 1;
    }
    // An explicit gap wins over the 3.5 characters even with modbus set: a gap of 5 with modbus
    // passes 5 and true.
    if (m_options.modbus || m_options.frameGap > 0)
        connection.port().setReadIntervalCharacters(m_options.frameGap > 0 ? m_options.frameGap : 3.5,
                                                    m_options.modbus);
    if (!connection.open())
    {
        std::fprintf(stderr, "uartix: %s\n", connection.lastFailure().c_str());
        return 1;
    }
    if (recording)
        capture.start(connection.port());
    // A capture file is marked complete at every ordinary end.
    const auto done = [&]() {
        if (recording && !capture.finish(std::chrono::system_clock::now()))
        {
            std::fprintf(stderr, "uartix: %s\n", capture.error().c_str());
            return 1;
        }
        return 0;
    };
    const FdOutput out(STDOUT_FILENO);
    LineStamper::Format format = LineStamper::Format::Time;
    const bool stamped = LineStamper::parseFormat(m_options.timestamp, format).empty();
    LineStamper stamper(format);
    std::uint64_t received = 0;
    // The idle time counts from the start too: a silent line ends the capture.
    Clock::time_point lastByte = Clock::now();
    const Clock::time_point endAt =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(m_options.durationSeconds));
    for (;;)
    {
        // -1 waits without limit, and each of the three checks below can only shorten it. With
        // 5000 ms of duration left, 2000 ms of idle time left and a count check every 100 ms,
        // poll() gets 100. The cap of 1 << 30 keeps a long duration within an int; the loop simply
        // works out the rest again.
        int timeout = -1;
        if (m_options.durationSeconds > 0)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(endAt - Clock::now());
            if (left.count() <= 0)
                return done();
            // Rounded up: a poll that ends a little early would only spin.
            timeout = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
        }
        if (m_options.idleMs != 0)
        {
            const auto idleFor = std::chrono::duration_cast<std::chrono::milliseconds>(
                Clock::now() - lastByte);
            // Signed on both sides, so that an overrun turns negative and ends the capture instead
            // of wrapping to a huge wait.
            const long left = static_cast<long>(m_options.idleMs) - static_cast<long>(idleFor.count());
            if (left <= 0)
                return done();
            if (timeout < 0 || left < timeout)
                timeout = static_cast<int>(left);
        }
        const int check = recording ? capture.checkIntervalMs() : -1;
        if (check >= 0 && (timeout < 0 || check < timeout))
            timeout = check;
        pollfd fds[2] = {{connection.wakeFd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
            return 1;
        // Stopping a capture with Ctrl-C or SIGTERM is its ordinary end.
        if (signals.caught() != 0)
            return done();
        for (PortConnection::Chunk& chunk : connection.takeChunks())
        {
            std::string& bytes = chunk.bytes;
            // Taken from the steady clock as the chunk is handled, not from chunk.at, which
            // follows the system clock and can jump when that is set.
            lastByte = Clock::now();
            // Cuts the last chunk so that the total meets the limit exactly: with a limit of 10, 8
            // received and 5 more here, 2 are kept.
            if (m_options.bytes != 0 && received + bytes.size() > m_options.bytes)
                bytes.resize(static_cast<size_t>(m_options.bytes - received));
            received += bytes.size();
            if (recording)
            {
                if (!capture.received(bytes, chunk.at))
                {
                    std::fprintf(stderr, "uartix: %s\n", capture.error().c_str());
                    return 1;
                }
            }
            else if (!out.write(stamped ? stamper.stamp(bytes) : bytes))
            {
                std::perror("uartix: writing the capture failed");
                return 1;
            }
            if (m_options.bytes != 0 && received >= m_options.bytes)
                return done();
        }
        if (recording && !capture.checkLine(std::chrono::system_clock::now()))
        {
            std::fprintf(stderr, "uartix: %s\n", capture.error().c_str());
            return 1;
        }
        // Tested after the chunks, so that bytes taken in this pass are written before the loss
        // ends the command. This exit does not go through done(), so the capture file gets no
        // completion record.
        if (connection.lost())
        {
            std::fprintf(stderr, "uartix: %s was lost after %llu bytes\n", connection.path().c_str(),
                         static_cast<unsigned long long>(received));
            return 1;
        }
    }
}
