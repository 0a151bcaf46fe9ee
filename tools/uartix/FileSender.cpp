/*
 * Copies one file to the serial line in chunks of up to 4096 bytes and turns the outcome into an
 * exit status. The input is opened before the port, so an unreadable file never touches the line.
 * One loop checks for a signal, reads, writes and updates the meter, and leaves with a non-zero
 * result on the first trouble. Only a run that reached the end of the input goes on to drain the
 * port.
 */
#include "FileSender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "PortConnection.h"
#include "ProgressMeter.h"
#include "SignalWatch.h"

FileSender::FileSender(const LineSettings& settings, std::string file)
    : m_settings(settings), m_file(std::move(file))
{
}

int FileSender::run()
{
    SignalWatch signals;
    const int in = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (in < 0 || ::fstat(in, &status) != 0)
    {
        std::fprintf(stderr, "uartix: cannot read %s: %s\n", m_file.c_str(), std::strerror(errno));
        // The descriptor is open here when fstat was the call that failed.
        if (in >= 0)
            ::close(in);
        return 1;
    }
    PortConnection connection(m_settings);
    if (!connection.open())
    {
        std::fprintf(stderr, "uartix: %s\n", connection.lastFailure().c_str());
        ::close(in);
        return 1;
    }

    // A pipe or a device has no size up front; the meter then shows 100 %
    // only at the end.
    const std::uint64_t total = S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
    ProgressMeter meter(STDERR_FILENO, total);
    std::uint64_t sent = 0;
    char buffer[4096];
    int result = 0;
    for (;;)
    {
        // Checked before each read, so a read interrupted by a signal comes back here through the
        // EINTR branch. A caught value of 2 gives exit status 130, the way a shell reports it.
        if (signals.caught() != 0)
        {
            std::fprintf(stderr, "\nuartix: stopped by signal after %llu bytes\n",
                         static_cast<unsigned long long>(sent));
            result = 128 + signals.caught();
            break;
        }
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            std::fprintf(stderr, "\nuartix: reading %s failed: %s\n", m_file.c_str(), std::strerror(errno));
            result = 1;
            break;
        }
        if (n == 0)
            break;
        if (!connection.write(buffer, static_cast<int>(n)))
        {
            std::fprintf(stderr, "\nuartix: writing to %s failed after %llu bytes: %s\n",
                         connection.path().c_str(), static_cast<unsigned long long>(sent),
                         connection.port().getLastErrorString().c_str());
            result = 1;
            break;
        }
        // Counted after the write succeeded, so the count in a failure message leaves out the
        // chunk that failed.
        sent += static_cast<std::uint64_t>(n);
        meter.update(sent);
    }
    ::close(in);
    if (result != 0)
        return result;
    // writeData returns once the kernel took every byte; the UART may still
    // hold some, which closing would cut off.
    if (!connection.port().drainOutput())
    {
        std::fprintf(stderr, "uartix: the output did not drain: %s\n",
                     connection.port().getLastErrorString().c_str());
        return 1;
    }
    meter.finish(sent);
    return 0;
}
