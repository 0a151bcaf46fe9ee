/**
 * @file SerialPort.h
 * @brief tovenar::Uartix, the serial port that applications use.
 *
 * @code
 *   tovenar::Uartix port;
 *   port.init("/dev/ttyUSB0", 115200, tovenar::ParityNone, tovenar::DataBits8,
 *             tovenar::StopOne, tovenar::FlowNone, 4096);
 *   port.readReady.connect(&listener, &Listener::onData); // a has_slots object
 *   if (!port.open())
 *       std::printf("error %d\n", port.getLastError());
 *   port.writeData("hello", 5);
 * @endcode
 *
 * Threads: with a read interval timeout of 0 (the default) readReady is
 * emitted on the port's receive thread, once per received chunk. With an
 * interval of T ms it is emitted on a short-lived timer thread once no chunk
 * has come for T ms, and at once on the receive thread when the read buffer
 * is half full before the line goes quiet. deviceLost is emitted once, on
 * the receive thread, when the device hangs up or fails; with
 * setAutoReconnect(true), deviceRestored on the port's watcher thread once
 * the device is open again. Slots may call
 * readData(), readAllData(), writeData() and close(); they must not destroy
 * the port, nor connect to, disconnect from or emit the signal that is
 * calling them.
 */
#ifndef UARTIX_SERIALPORT_H
#define UARTIX_SERIALPORT_H

#include <functional>
#include <cstddef>
#include <string>
#include <string_view>

#include "Uartix/SerialPortBase.h"
#include "Uartix/SerialPortListener.h"
#include "Uartix/SerialPort_global.h"
#include "Uartix/itimer.hpp"
#include "Uartix/sigslot.h"

namespace tovenar
{

/// A serial port: a terminal device, or a serial device server reached as
/// "rfc2217://host:port" or "socket://host:port". The setters store, open()
/// and reconfigure() apply; received bytes wait in a read buffer and
/// readReady announces them. Failures are results (false, -1 or a
/// SerialPortError), with the code kept for getLastError().
class UARTIX_API Uartix : public sigslot::has_slots<sigslot::multi_threaded_local>
{
public:
    /// Data is ready to read; see the threads note above.
    sigslot::signal0<sigslot::multi_threaded_local> readReady;

    Uartix();
    /// A closed port with @p portName stored and every other setting at its
    /// default: 9600 baud, 8N1, no flow control, a 4096-byte read buffer, a read
    /// interval of 0.
    explicit Uartix(const std::string& portName);
    /// Closes the port if it is open. No slot of the port runs once it returns.
    ~Uartix() override;

    Uartix(const Uartix&) = delete;
    Uartix& operator=(const Uartix&) = delete;

    /// Stores every setting; the line settings apply at the next open().
    void init(std::string portName, int baudRate, Parity parity, DataBits dataBits,
              StopBits stopbits, FlowControl flowControl, unsigned int readBufferSize);
    /// How reads are served: from the read buffer (AsynchronousOperate, the
    /// default) or from the device, waiting for a byte (SynchronousOperate).
    /// Takes effect at the next read call.
    void setOperateMode(OperateMode operateMode);

    /// Opens and configures the device; false with getLastError() set on failure.
    bool open();
    /// Stops the receive thread and closes the device. From an ordinary
    /// thread it returns once no thread of the port runs any more, no
    /// readReady can follow and the descriptors are closed. From a slot (on
    /// any port's receive or timer thread) it returns without waiting for
    /// such threads; the thread that runs the slot ends once it returns.
    void close();
    /// True from a successful open() until close(); a port whose device was
    /// lost stays open until then.
    bool isOpened();

    /// Registers @p event (not owned), replacing any earlier one; the port
    /// stores it and never calls it (readReady is the notice). 0, or
    /// InvalidParameterError for a null listener.
    int connectReadEvent(UartixListener* event);
    /// Forgets the registered listener; 0.
    int disconnectReadEvent();

    /// Up to @p size bytes into @p data, oldest first. Asynchronous mode: from
    /// the read buffer, 0 when it is empty. Synchronous mode: what the buffer
    /// holds, else waits until at least one byte comes. -1 when the port is not
    /// open (NotOpenError), closed while waiting, its device gone (ResourceError,
    /// synchronous mode), or for a negative size or a null buffer.
    int readData(void* data, int size);
    /// Everything a read would hand out now, as readData() hands it out; a
    /// buffer of getReadBufferCapacity() bytes is always enough.
    int readAllData(void* data);
    /// Always -1 (with NotOpenError on a closed port), as it always was:
    /// readLine() below is the line read.
    int readLineData(void* data, int size);
    /// Writes all @p size bytes, waiting while the line cannot take more
    /// (close() ends the wait). @p size, or what was written when the port closed
    /// meanwhile; -1 when the port is not open (NotOpenError), the device fails
    /// before a byte is written (WriteError), or for a negative size or a null
    /// buffer.
    int writeData(const void* data, int size);

    /// Kept for older applications; it has no effect.
    void setDebugModel(bool isDebug);

    /// 0: readReady at once per chunk; otherwise once the line was quiet this long.
    void setReadIntervalTimeout(unsigned int msecs);
    /// The read interval in milliseconds, a finer one rounded up; 0 (the
    /// default) announces every chunk.
    unsigned int getReadIntervalTimeout();
    /// The receive thread reads once at least this many bytes are waiting.
    void setMinByteReadNotify(unsigned int minByteReadNotify);

    /// The SerialPortError of the last failure, NoError while there was none.
    /// A later success leaves it as it is; clearError() resets it.
    int getLastError() const;
    /// Resets getLastError() to NoError and getLastSystemError() to 0.
    void clearError();

    /// The device path ("/dev/ttyUSB0", a /dev/serial/by-id/ link) or
    /// "rfc2217://host:port" or "socket://host:port", for the next open().
    void setPortName(std::string portName);
    /// The stored name; after deviceRestored, the one the device came back
    /// under.
    std::string getPortName() const;
    /// Bits per second, a BaudRate value or any other positive rate; stored,
    /// and applied by open() or reconfigure().
    void setBaudRate(int baudRate);
    /// The stored rate, 9600 by default; getActualBaudRate() is the device's.
    int getBaudRate() const;
    /// None (the default), odd, even or space; a terminal device refuses
    /// ParityMark. Stored, and applied by open() or reconfigure().
    void setParity(Parity parity);
    /// The stored parity, as open() and reconfigure() apply it.
    Parity getParity() const;
    /// 5 to 8 data bits per character, 8 by default; stored, and applied by
    /// open() or reconfigure().
    void setDataBits(DataBits dataBits);
    /// The stored data bits, as open() and reconfigure() apply them.
    DataBits getDataBits() const;
    /// One stop bit (the default) or two; a terminal device refuses
    /// StopOneAndHalf. Stored, and applied by open() or reconfigure().
    void setStopBits(StopBits stopbits);
    /// The stored stop bits, as open() and reconfigure() apply them.
    StopBits getStopBits() const;
    /// None (the default), RTS/CTS or XON/XOFF; with either handshake a full
    /// read buffer holds the sender back instead of dropping bytes. Stored, and
    /// applied by open() or reconfigure().
    void setFlowControl(FlowControl flowControl);
    /// The stored flow control, as open() and reconfigure() apply it.
    FlowControl getFlowControl() const;
    /// The bytes the read buffer is to hold, 4096 by default (0 also gives
    /// 4096); the buffer takes the size at the next open() or init().
    void setReadBufferSize(unsigned int size);
    /// The stored size; getReadBufferCapacity() tells what the buffer holds.
    unsigned int getReadBufferSize() const;
    /// Drives DTR or RTS on an open port; a device without modem lines is
    /// left as it is and UnsupportedOperationError recorded. Before open()
    /// the state is kept and applied as the port opens (quietly skipped on
    /// such a device). That cannot keep a board that resets on DTR from
    /// seeing a pulse: the kernel raises DTR and RTS as it opens a serial
    /// port whose DTR is down, and the library can lower the one asked for
    /// only once it has the descriptor, right after. What spares such a board
    /// is a DTR that never went down: setHangUpOnClose(false) in an earlier
    /// session (or `stty -hupcl` once), after which neither the close nor
    /// the next open changes DTR.
    void setDtr(bool set);
    /// As setDtr(), for RTS.
    void setRts(bool set);

    /// The project's home page, " - V" and the version number.
    std::string getVersion();

    /// Connected to the backend's readReady; runs on the receive thread.
    void onReadReady();

    /// Bytes dropped from the read buffer since the last open(), because
    /// the application fell behind by more than its capacity (the buffer
    /// keeps the newest bytes). 0 while it keeps up, and always 0 on a
    /// network port or a line with RTS/CTS or XON/XOFF flow control, where
    /// a full buffer holds the sender back instead.
    unsigned long long getDroppedByteCount();

    /// Connected to the backend's deviceLost; runs on the receive thread.
    void onDeviceLost();

    /// Blocks until a read would hand out at least one byte, in both read
    /// modes, or @p msecs milliseconds have passed (-1: no limit). True when
    /// bytes are there; false on a time-out (TimeoutError), a closed port
    /// (close() from another thread ends the wait) or a lost device.
    /// With it a request/response exchange is a write, a wait and a read.
    bool waitForReadyRead(int msecs);
    /// As readData(), but waits at most @p msecs for the first byte, in both
    /// modes: 0 with TimeoutError when none came in time.
    int readDataWithTimeout(void* data, int size, int msecs);

    /// Where the library's one-line diagnostics go, for every port: by
    /// default they are printed as always (standard error; the thread-start
    /// failure on standard output). A handler receives each text, line end
    /// included, instead; one that does nothing silences them; an empty
    /// std::function brings the printing back. The handler runs on the
    /// thread whose call failed and must not call back into the port.
    static void setDiagnosticHandler(std::function<void(const std::string&)> handler);

private:
    UartixBase* p_serialPortBase;
    ITimer<sigslot::signal0<sigslot::multi_threaded_local>>* p_timer;

public:
    /// The device has hung up or failed (a pulled USB adapter; the far side
    /// of a pseudo-terminal closed): emitted once, on the receive thread,
    /// after ResourceError was recorded. The port stays open until close();
    /// a synchronous readData() then returns -1 and writeData() -1.
    sigslot::signal0<sigslot::multi_threaded_local> deviceLost;

    // Line control. Each call on a closed port fails with NotOpenError
    // (setExclusiveAccess, getExclusiveAccess and getLastSystemError work
    // at any time); on a device without the feature (a pseudo-terminal has
    // no modem lines) it fails with UnsupportedOperationError.

    /// ModemLine bits of the lines that are set: the inputs CTS, DSR, DCD
    /// and RI, and the outputs DTR and RTS as the device reports them. -1
    /// on failure.
    int getModemLines();
    /// Holds the line in break for @p msecs milliseconds (1 or more), then
    /// releases it; writes wait meanwhile. Returns early, with false, when
    /// the port is closed.
    bool sendBreak(unsigned int msecs);
    /// Puts the line into break, or takes it out, until told otherwise.
    bool setBreakEnabled(bool on);
    /// Drops what waits: received and unread (the device's queue and the
    /// read buffer), written and unsent, or both.
    bool discardBuffers(BufferDirection direction);
    /// Waits until everything written has left the device. false when the
    /// port is closed meanwhile (close() from another thread ends the wait).
    bool drainOutput();
    /// What a read would hand out now: the read buffer and, in
    /// SynchronousOperate, the bytes waiting on the device. -1 on failure.
    int bytesAvailable();
    /// Bytes written and not yet sent by the device. -1 on failure.
    int bytesToWrite();
    /// On by default: open() takes an advisory lock on the device (flock,
    /// as other terminal programs do) and sets TIOCEXCL, so a second
    /// opener fails with OpenError. false lets the port be shared; applies
    /// at the next open().
    void setExclusiveAccess(bool exclusive);
    /// The stored choice of setExclusiveAccess(), true by default.
    bool getExclusiveAccess() const;
    /// Turns the kernel's RS-485 mode on or off on the open port.
    bool setRs485(const Rs485Settings& settings);
    /// Asks the driver to hand over received bytes at once instead of
    /// batching them (the serial low-latency flag). On a UART whose driver
    /// lets its receive FIFO trigger be set (8250, 16550A and later), true
    /// also brings the trigger to one byte, and false puts back the level
    /// it had before; where that cannot be done the flag alone is set.
    bool setLowLatency(bool on);
    /// The system's error number of the failure that set getLastError(),
    /// 0 when it had no system cause; clearError() resets it.
    int getLastSystemError() const;
    /// Off by default. On: after deviceLost the port waits for its path to
    /// lead to a device again, reopens it with the same settings and emits
    /// deviceRestored; readReady then works as before. The path may be a
    /// stable alias (/dev/serial/by-id/..., a link that a program
    /// re-points), looked up afresh, so an adapter that comes back under
    /// another ttyUSB name is found. A USB adapter with a serial number is
    /// also found by its identity under another name, which the port then
    /// takes (getPortName() after deviceRestored); a different device given
    /// the port's path meanwhile is then left alone. The lost device is let go
    /// at once, so the kernel can give its name to it again. The wait rests
    /// on a port watcher's events (kernel uevents, inotify on /dev/pts/ and
    /// on the folders of the path and its link target), not on polling; a
    /// device back but held by another program is tried again with a
    /// back-off of up to 2 s. close() ends it.
    void setAutoReconnect(bool enable);
    /// The stored choice of setAutoReconnect(), false by default.
    bool isAutoReconnect() const;

    /// Connected to the backend's deviceRestored; runs on the watcher's thread.
    void onDeviceRestored();

    /// The lost device is open again: emitted once per return, on the
    /// thread of the port's internal watcher (a thread of the library that
    /// runs slots, so close() from here does not wait). Slots follow the
    /// rules of the other signals.
    sigslot::signal0<sigslot::multi_threaded_local> deviceRestored;

    /// True while a lost device is waited for (after deviceLost, with
    /// reconnection on) until it is back or the port is closed.
    bool isWaitingForDevice() const;

    /// Breaks and line errors the driver counted on the receiver since
    /// open() (the kernel's counters, less what they were at the open).
    /// False with UnsupportedOperationError where the driver keeps none (a
    /// pseudo-terminal, a network port); @p counts is then left as it was.
    bool getLineErrorCounts(LineErrorCounts& counts);
    /// The rate the device runs at, as its driver reports it after open():
    /// within the 2% that open() accepts, it may differ from
    /// getBaudRate(). -1 on failure (NotOpenError on a closed port).
    int getActualBaudRate();

    // The quiet interval in finer units. Each replaces the interval that
    // setReadIntervalTimeout() gives, and the other way round;
    // getReadIntervalTimeout() gives it in milliseconds, rounded up.

    /// The read interval in microseconds; 0: readReady at once per chunk.
    void setReadIntervalTimeoutUs(unsigned int usecs);
    /// The read interval as @p characters character times: start, data,
    /// parity and stop bits at the baud rate, worked out from the line
    /// settings whenever the interval is used (so a later setBaudRate()
    /// applies too). @p modbusRule: above 19200 baud a character counts
    /// 500 us, as the Modbus serial line fixes it, so 3.5 characters give
    /// 1.75 ms there; at 9600 8N1 they give 3646 us either way.
    void setReadIntervalCharacters(double characters, bool modbusRule = false);
    /// The read interval in microseconds, at the line settings of now.
    unsigned long long getReadIntervalTimeoutUs();
    /// Microseconds of @p characters character times at the line settings
    /// of now, rounded up: characterTimeUs(1.5, true) is the Modbus limit
    /// between two characters of a frame (750 us above 19200 baud).
    unsigned long long characterTimeUs(double characters, bool modbusRule = false);

    // Reads that end where the application wants, in both read modes. Each
    // waits at most @p msecs milliseconds in all (-1: no limit) and returns
    // why it stopped, a SerialPortError: NoError when it ended where asked,
    // BufferFullError when the buffer (or @p maxSize) filled first,
    // TimeoutError, NotOpenError when the port is closed (close() from
    // another thread ends the wait), ResourceError when the device is lost.
    // What it got is handed out in every case and is gone from the read
    // buffer; a failure is also recorded for getLastError(). Bad arguments
    // give InvalidParameterError and touch nothing. The std::string forms
    // replace the string's content.

    /// Reads up to the end of the first @p delimiter (a byte or several);
    /// what follows it waits for the next read. @p count: on entry what
    /// @p data already holds from an earlier call (0 for a fresh read; a
    /// delimiter may begin among those bytes), on return all it holds.
    int readUntil(void* data, int size, std::string_view delimiter, int msecs, int& count);
    /// readUntil() into @p text, which grows as the bytes come, up to
    /// @p maxSize bytes (BufferFullError once that many came without the
    /// delimiter).
    int readUntil(std::string& text, std::string_view delimiter, int msecs, std::size_t maxSize = 65536);
    /// readUntil() up to "\n", line end included; with @p crlf up to "\r\n".
    int readLine(std::string& line, int msecs, bool crlf = false);
    /// Waits until the read interval ends a frame and hands out exactly that
    /// frame's bytes (the rest of it, after a read that ended with
    /// BufferFullError). The frame ends where readReady announces it: the
    /// line was quiet for the interval. A frame still arriving at the
    /// deadline stays whole for the next read; on a close or a lost device
    /// the bytes that came are handed out. Needs a read interval above 0
    /// (otherwise InvalidParameterError).
    int readFrame(void* data, int size, int msecs, int& count);
    /// The std::string form holds a frame of up to getReadBufferCapacity() bytes.
    int readFrame(std::string& frame, int msecs);
    /// writeData() of a whole string (a literal, a std::string, a view).
    int writeData(std::string_view data);

    /// Reading without a copy, for a slot that parses in place: @p view
    /// gets the bytes of the read buffer, oldest first, in one span or two
    /// where they wrap; then consumeData() says how many were used. The
    /// total viewed, -1 when the port is not open. The bytes stay put
    /// until consumeData(), readData() or discardBuffers(); init() replaces
    /// the buffer. One reader at a time.
    int peekData(ReadView& view);
    /// Removes up to @p count of the oldest bytes; the count removed, -1
    /// for a negative count or a closed port.
    int consumeData(int count);

    /// Driving the port from the application's own event loop (epoll,
    /// Boost.Asio, Qt, libuv) instead of its receive thread, which stays
    /// the default. With setReceiveThreadEnabled(false) before open(), the
    /// application polls getReceiveDescriptor() for input and calls
    /// runReceivePass() when it is readable: the bytes are read and
    /// readReady is emitted (at once, or after the read interval on the
    /// timer thread) as the receive thread would, on the calling thread.
    void setReceiveThreadEnabled(bool enabled);
    /// False once setReceiveThreadEnabled(false) or ReceiveDriver::Caller was
    /// chosen; true by default.
    bool isReceiveThreadEnabled() const;
    /// Readable when bytes wait or the device hung up; -1 when not open.
    int getReceiveDescriptor();
    /// The bytes read, 0 when none, -1 when not open, driven by a receive
    /// thread, or the device is gone.
    int runReceivePass();

    /// Many ports on few threads: with setSharedReceiveLoop(true) before
    /// open(), the port is served by the library's shared receive loop (one
    /// thread per core the process may run on, through epoll) instead of a
    /// receive thread of its own; readReady comes on one of those threads,
    /// one at a time for a port, and the other ports of that thread wait
    /// while a slot runs; a port with fewer bytes waiting than its minimum
    /// byte count is looked at again after about the time the missing bytes
    /// take.
    void setSharedReceiveLoop(bool shared);
    /// The stored choice of setSharedReceiveLoop() (ReceiveDriver::SharedLoop
    /// sets it, the other drivers clear it); false by default. It counts only
    /// while the receive thread is on.
    bool isSharedReceiveLoop() const;

    /// The most bytes the read buffer holds: getReadBufferSize(), or the
    /// buffer's own 4096 when that is 0. A buffer of this many bytes is
    /// always enough for readAllData(); a frame longer than this cannot be
    /// read whole. 0 without a backend.
    unsigned int getReadBufferCapacity() const;

    /// Every setting in one value, each as its own getter gives it.
    UartixSettings getSettings() const;
    /// Sets every setting at once, as the individual setters do: stored,
    /// the line settings applied at the next open() or by reconfigure().
    /// The read buffer is replaced, as init() replaces it.
    void setSettings(const UartixSettings& settings);
    /// Who runs the receive passes, for the next open(): the port's own
    /// thread (the default), the shared receive loop, or the application's
    /// loop. The same choice as setReceiveThreadEnabled() and
    /// setSharedReceiveLoop(), in one call.
    void setReceiveDriver(ReceiveDriver driver);
    /// The driver the next open() uses, as the two older switches say it too:
    /// Caller while the receive thread is off, else SharedLoop or OwnThread.
    ReceiveDriver getReceiveDriver() const;
    /// Applies the stored line settings (rate, parity, data bits, stop bits,
    /// flow control) to the open port now, without closing it and without
    /// touching DTR or RTS; the bytes waiting on the line stay to be read.
    /// Setters only store; open() and reconfigure() apply. False with the
    /// error recorded when the port is not open, on a socket:// port
    /// (UnsupportedOperationError), when the device refuses a setting
    /// (InvalidParameterError; the line is left as it was), or when an
    /// rfc2217:// server does not answer (TimeoutError). The receive passes
    /// read that server's answers: with ReceiveDriver::Caller, not from the
    /// thread that runs them.
    bool reconfigure();
    /// The last failure in words: what failed, on which port, and why, as
    /// "open /dev/ttyUSB0: Permission denied (EACCES): add the user to the
    /// dialout group". Empty while getLastError() is NoError.
    std::string getLastErrorString() const;
    /// Whether the kernel lowers DTR and RTS when the device is last closed
    /// (HUPCL). Off keeps a board that resets on DTR from being reset by a
    /// close, and so by the DTR edge of the next open: DTR stays up, and the
    /// next open, in this process or another, finds it up. The flag is the
    /// device's and outlives the close. Applied at once to an open port and
    /// kept for the next opens; until called, the device keeps what it has.
    /// False with the error recorded when the device refuses it
    /// (UnsupportedOperationError on a network port); the wish is kept.
    bool setHangUpOnClose(bool on);
    /// Drops everything received, what waits and what comes, until no byte
    /// has come for @p quietMs milliseconds (1 or more), waiting at most
    /// @p timeoutMs in all (-1: no limit). Before a command, it keeps a late
    /// reply to an earlier command, or to another program's, from being
    /// taken for this one's: ser2net, for one, keeps what the device sent
    /// while no client was connected and hands it to the next. True once
    /// the line was quiet that long. False with the error recorded: the
    /// line never was quiet in time (TimeoutError), the port is not open or
    /// is closed meanwhile (NotOpenError), the device is lost
    /// (ResourceError), or @p quietMs is 0 or @p timeoutMs below -1
    /// (InvalidParameterError). Works on every kind of port and in both
    /// read modes; bytes that readReady announced before it took them are
    /// dropped all the same.
    bool discardUntilQuiet(unsigned int quietMs, int timeoutMs);
    /// As writeData(), but no wait for the line to take more lasts past
    /// @p msecs milliseconds in all (-1: no limit, as writeData(); 0: only
    /// what the line takes now, never waiting). The count written: @p size,
    /// or fewer with TimeoutError recorded when the time ran out first; -1
    /// as writeData() gives it (also for @p msecs below -1).
    int writeDataWithTimeout(const void* data, int size, int msecs);

private:
    /// The timer's call once the read interval has passed without a chunk:
    /// announces unless bytes came that the receive thread has not
    /// announced yet (it was held up), which start the countdown again.
    void onLineQuiet();

    // What the timer emits; its one slot is onLineQuiet().
    sigslot::signal0<sigslot::multi_threaded_local> m_lineQuiet;
};

} // namespace tovenar

#endif // UARTIX_SERIALPORT_H
