/**
 * @file Transport.h
 * @brief The wire under one open port: a terminal device, or a TCP
 *        connection to a serial device server. The session, the receive
 *        loop and the port's calls reach the wire only through this
 *        interface and never ask which kind it is.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_TRANSPORT_H
#define UARTIX_TRANSPORT_H

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

#include "wire/PortSettings.h"
#include "Uartix/SerialPort_global.h"
#include "Uartix/ithread.hpp"

namespace uartix_detail
{

/// What a transport needs of its session while it waits: every wait ends
/// when the session is told to stop.
class WireWait
{
public:
    virtual bool stopping() const = 0;
    /// Sleeps for @p ns unless a stop comes first.
    virtual void sleep(long long ns) const = 0;
    /// Waits for @p events on the wire, or a stop, at most @p timeoutMs
    /// (-1: no limit); the wire's revents, 0 on a time-out.
    virtual short waitWire(short events, int timeoutMs = -1) const = 0;

protected:
    ~WireWait() = default;
};

class Transport
{
public:
    /// What a line-control request answers where this wire has no such
    /// thing; recorded as UnsupportedOperationError with no system cause.
    static constexpr int kNotOnThisWire = -2;
    /// What reconfigure() answers when the device refuses a setting (the
    /// line left as it was); recorded as InvalidParameterError.
    static constexpr int kRefused = -3;
    /// The poll() results that mean hang-up or failure (POLLRDHUP: a socket
    /// whose server has gone reports only that and POLLIN).
    static constexpr short kFaultEvents = POLLHUP | POLLERR | POLLNVAL | POLLRDHUP;

    /// Closes the descriptor if it is still open.
    virtual ~Transport();

    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    /// The descriptor to poll for input and for room to write.
    int descriptor() const { return m_fd; }

    /// The lock that keeps each write, and any control request sent in the
    /// same stream, contiguous on the wire.
    tovenar::IMutex& writeLock() { return m_writeLock; }

    /// The session's waits, for the transport's own; set once, before use.
    void attach(const WireWait& wait) { p_wait = &wait; }

    // -- Data ---------------------------------------------------------------

    /// One read of data bytes that never waits, with read()'s results; a
    /// read that brought only protocol bytes gives -1 with EAGAIN.
    virtual ssize_t readSome(char* data, std::size_t size) = 0;
    /// With the write lock held: all @p size caller bytes, waiting while the
    /// wire takes no more (until a stop, or @p timeoutMs in all; -1: no
    /// limit, 0: what it takes now). Returns how many went out whole;
    /// @p failed is set when the wire failed.
    virtual int writeAll(const char* data, int size, bool& failed, int timeoutMs = -1) = 0;
    /// True while the far end has suspended our output.
    virtual bool outputSuspended() const { return false; }
    /// Bytes waiting to be read, as the wire counts them; -1 on failure.
    virtual int bytesWaiting() const;
    /// True when the wire reports hang-up or an error right now.
    bool hungUp() const;
    /// True when bytes left unread make the far end wait instead of being
    /// lost: the TCP window, or a line's RTS/CTS or XON/XOFF flow control.
    /// A full read buffer then stops the reads rather than giving way.
    virtual bool holdsSenderBack() const { return false; }

    // -- Control bytes owed to the far end (protocol answers) --------------

    /// True while answers wait to be sent.
    virtual bool controlOwed() const { return false; }
    /// With the write lock held: sends what is owed. With @p mayWait false
    /// only what the wire takes now (the rest stays owed). False when the
    /// wire failed.
    virtual bool sendOwedControl(bool mayWait)
    {
        (void)mayWait;
        return true;
    }

    // -- The open's life ----------------------------------------------------

    /// Drops exclusive access to the device, at the stop.
    virtual void releaseExclusive() {}
    /// Puts the line back as it was before the open, for an open that fails
    /// after the transport was made.
    virtual void restoreLine() {}
    /// Closes the descriptor (once).
    void closeWire();

    // -- Line control: 0 (or the value asked for), -1 with errno, or
    // kNotOnThisWire. -----------------------------------------------------

    virtual int modemLines() = 0;
    virtual int setModemLine(tovenar::ModemLine line, bool on) = 0;
    /// Holds the line in break for @p ns, ended early by a stop.
    virtual int sendBreak(long long ns) = 0;
    virtual int setBreak(bool on) = 0;
    virtual int outputQueue() = 0;
    /// False while a UART still shifts bits out.
    virtual bool transmitterEmpty() { return true; }
    // What only a device has: a wire without it answers kNotOnThisWire.
    virtual int flushQueues(tovenar::BufferDirection direction);
    virtual int setRs485(const tovenar::Rs485Settings& settings);
    virtual int setLowLatency(bool on);
    /// The receiver's breaks and line errors since the open.
    virtual int lineErrorCounts(tovenar::LineErrorCounts& counts);
    /// The rate the line runs at.
    virtual int runningRate();
    /// Applies @p settings' line settings to the open wire, leaving the
    /// modem lines and the input waiting alone; kRefused when the device
    /// refuses a setting, which leaves the line as it was.
    virtual int reconfigure(const PortSettings& settings);
    /// Sets or clears hang-up on the last close (HUPCL).
    virtual int setHangUpOnClose(bool on);

    /// True for the errors after which the same call may succeed later.
    static bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

protected:
    explicit Transport(int fd) : m_fd(fd) {}

    /// One write of wire bytes that never waits, with write()'s results.
    virtual ssize_t writeSome(const char* data, std::size_t size) = 0;
    /// With the write lock held: @p size bytes as they are, waiting while
    /// the wire takes no more and, when @p honourSuspend, while the far end
    /// has suspended our output (owed control still goes out meanwhile).
    /// Returns how many went out; @p failed is set when the wire failed.
    /// No wait goes past @p timeoutMs in all (-1: no limit).
    int writeRaw(const char* data, int size, bool honourSuspend, bool& failed, int timeoutMs = -1);

    const WireWait& wait() const { return *p_wait; }

private:
    int m_fd;
    const WireWait* p_wait = nullptr;
    tovenar::IMutex m_writeLock;
};

} // namespace uartix_detail

#endif // UARTIX_TRANSPORT_H
