/**
 * @file SerialPortUnixBase.h
 * @brief The POSIX port backend: stored line settings, the receive ring
 *        buffer and the backend's signals. Each successful openPort()
 *        creates a session that owns the wire (a terminal device or a
 *        connection to a serial device server), a wake-up descriptor and
 *        the receive thread; closePort() ends exactly that session.
 *
 * Applications normally use tovenar::Uartix, which owns one of these.
 *
 * The rooms of the backend (internal files under src/), who calls whom;
 * every arrow points down, and no room calls the one that composes it:
 *
 *   UartixUnixBase (backend/SerialPortUnixBase*.cpp): the public calls; fills
 *     |  the hooks (PortHooks: its signals and its virtual readDataUnix())
 *     v
 *   Private (backend/SerialPortUnixBasePrivate): composes the rooms below and
 *     |  answers the receive loop (ReceiveOwner), the pool (PoolClient) and
 *     |  the reconnector (ReconnectTarget); reaches the public class only
 *     |  through the hooks; holds the caller-pass lock and the calls' gate
 *     +-> PortLifecycle: open (settings -> transport -> session -> what runs
 *     |     the passes: own thread, pool or caller) and stop, the session
 *     |     list, the lifecycle lock; for openPort()/closePort() and the
 *     |     reconnector's reopen alike
 *     +-> StoredSettings: the seven stored settings; their leaf lock
 *     +-> Reconnector (discovery/): the watcher and the reopen; its reconnect
 *     |     lock; reopens through ReconnectTarget, on its watcher's thread
 *     +-> ReceivePool (session/): the shared loop's worker threads, each with
 *     |     its worker lock; runs a pass through PoolClient::poolPass()
 *     +-> ReceiveLoop (session/): a pass; reports to ReceiveOwner, never
 *     |     emits, starts or sends itself
 *     +-> Announcement (session/): when a pass, the half-full ring, the end
 *     |     of a quiet interval and the owed announcement tell the
 *     |     application, and where a frame ends; for all three drivers. The
 *     |     facade's timer asks it once per event (announcementAfterPass(),
 *     |     announcementWhenQuiet())
 *     +-> SessionCalls (session/): reads, writes, waits and device requests
 *     |     on a session; takes the port lock (p_mutex) for reads
 *     +-> PortSession (session/): one open; the transport, the wake-up
 *     |     descriptors, the receive thread (RunThread), calls in use; its
 *     |     leaf lock
 *     +-> ReadBuffer (session/): the ring (p_buffer), its writer and leaf
 *     |     locks, limit, dropped count, frame ends; the readers' wake-up lock
 *     +-> Transport (wire/): the wire; owns the write lock
 *     |     +- TtyTransport: open, exclusive lock, line setup, line control
 *     |     +- NetworkTransport (network/): connect, Telnet decode/escape,
 *     |        answers owed, SET-CONTROL; its leaf lock guards the decoder
 *     +-> ErrorRecord (wire/): the error code with its system error; its leaf
 *
 * Locks, outermost first; none is held while a thread is joined, and only
 * the caller-pass lock while a signal is emitted:
 * 0. the caller-pass lock: runReceivePass() holds it for its pass, slots
 *    included (which may call anything, even open or close); it is only
 *    ever tried, so a pass run from such a slot finds it held and does
 *    nothing, and it never waits;
 * 1. the reconnect lock: a reopen after a lost device (which takes the
 *    lifecycle lock inside it), and the brief steps that start or end the
 *    wait for the device (the loss report, closePort());
 * 2. the lifecycle lock: an open (with the pool's add inside it) and the
 *    brief middle step of a stop (the session is detached and told to
 *    stop); the pool is left before and after it, never inside;
 * 3. a pool worker's lock: an entry added or removed (a remove waits on it
 *    for the entry's pass under way, with no lock of the port held), and a
 *    worker's look at an entry before its pass, which counts the pass in
 *    the calls' gate inside it; the pass itself runs without it;
 * 4. the port lock (p_mutex): readData(), readLineData() and a pass's
 *    read-and-store step, so that a synchronous reader and the receive
 *    driver never take bytes out of order;
 * 5. the write lock of the session's transport: keeps each writeData()
 *    and each control request contiguous on the wire; a writer never waits
 *    behind a synchronous read (the line is full duplex). A pass only ever
 *    tries it, to send owed answers, and never waits;
 * 6. the readers' wake-up lock (waitForReadyRead(), readUntil(),
 *    readFrame()), held while they look at the ring and the session; and
 *    the read buffer's writer lock (a pass's store, a new ring), held
 *    while the ring lock is taken;
 * 7. leaves, taken last and never nested in one another: the session list,
 *    the ring buffer, the stored settings, the error record, one session's
 *    own state (with a thread record's inside it), the calls' gate, the
 *    lifecycle's note of the pooled session, the connect gate (a stop takes
 *    it before the lifecycle lock, to end an open that waits for its
 *    server), a network transport's decoder, the reconnector's identity
 *    and its list of arming threads.
 *
 * Every wait on the wire (for input, for room to write, for a partial
 * chunk) is a poll() that the session's wake-up descriptor ends, so
 * closePort() never waits for the line.
 *
 * Threads:
 * - readReady is emitted on the receive thread after each read pass, and
 *   deviceLost once when the device hangs up or fails; slots run there,
 *   without any lock of the backend, and may read, write and close.
 * - closePort() from an ordinary thread returns once the receive threads
 *   have ended, the calls under way on the device have left it and the
 *   descriptors are closed. From a thread of the library that runs slots
 *   (any port's receive thread or timer thread) it only stops the session:
 *   the thread ends once its slot returns, closing the descriptors as it
 *   goes, and is joined by the next openPort(), closePort() or the
 *   destructor.
 * - Destroying the backend closes it and waits for calls still inside
 *   readData(), readAllData() or writeData() to leave.
 * - With setAutoReconnect(true), a lost device is waited for by a port
 *   watcher (see SerialPortWatcherUnixBase.h) that the backend owns; the
 *   reopen and deviceRestored run on that watcher's thread, which counts as
 *   a thread that runs slots. closePort() ends the wait and stops the
 *   watcher, waiting for its thread under the same rule as for the
 *   receive threads.
 */
#ifndef UARTIX_SERIALPORTUNIXBASE_H
#define UARTIX_SERIALPORTUNIXBASE_H

#include <atomic>
#include <memory>
#include <string>

#include "Uartix/SerialPortBase.h"
#include "Uartix/SerialPort_global.h"
#include "Uartix/ibuffer.hpp"
#include "Uartix/ithread.hpp"
#include "Uartix/sigslot.h"

namespace uartix_detail
{
class PortSession;
}

/// The POSIX backend of a port; see this file's notes for its rooms, locks
/// and threads. tovenar::Uartix owns one.
class UARTIX_API UartixUnixBase : public UartixBase
{
public:
    /// Emitted on the receive thread after each read pass.
    sigslot::signal0<sigslot::multi_threaded_local> readReady;

    UartixUnixBase();
    /// A closed port with @p portName stored and the default settings: 9600
    /// baud, 8N1, no flow control, a 4096-byte read buffer.
    explicit UartixUnixBase(const std::string& portName);
    /// Closes the port if it is open and waits for calls under way.
    ~UartixUnixBase() override;

    /// Stores the seven settings and replaces the ring buffer (its bytes are
    /// lost). On an open port the new ring takes over at once; the line
    /// settings take effect at the next openPort() or reconfigure(), the
    /// name at the next openPort().
    void init(std::string portName, int baudRate, tovenar::Parity parity,
              tovenar::DataBits dataBits, tovenar::StopBits stopbits,
              tovenar::FlowControl flowControl, unsigned int readBufferSize) override;

    /// Opens and configures the device and starts the receive thread.
    /// "rfc2217://host:port" and "socket://host:port" (IPv6 in brackets;
    /// "?timeout=<ms>" for the connect, 5000 by default) connect to a serial
    /// device server instead; rfc2217:// sends the line settings to it.
    /// Failures: OpenError (cannot open, already open, or busy: another
    /// holder has the exclusive lock or TIOCEXCL), SystemError
    /// (the wake-up descriptor or thread creation),
    /// InvalidParameterError (a baud rate of 0 or below, or line settings
    /// refused). A failed open leaves the port closed and the settings
    /// unchanged. A ring buffer size set since the last open applies now.
    bool openPort() override;
    /// Stops the session and closes the device; harmless when closed. See
    /// the threads note above for what it waits for.
    void closePort() override;
    /// As closePort(), but never waits for a thread or a call: the session
    /// is told to stop, and its thread is joined by the next openPort(),
    /// closePort() or the destructor. For a caller that must not block.
    void closePortNoWait();
    bool isOpened() override;

    /// Asynchronous mode: up to @p size bytes from the ring buffer, 0 when
    /// it is empty. Synchronous mode: bytes the receive thread already took
    /// come first, oldest first; otherwise waits until at least one byte
    /// arrives and returns at most @p size. -1 when the port is not open
    /// (NotOpenError), when the device is gone (ResourceError, synchronous
    /// mode), when closed while waiting, and for a negative size or a null
    /// buffer with a size above 0 (which touch nothing).
    int readData(void* data, int size) override;
    /// Everything that a read hands out now, up to getReadBufferCapacity()
    /// bytes: a buffer of that size is always enough.
    int readAllData(void* data) override;
    /// Not supported: always -1 (NotOpenError when the port is closed).
    int readLineData(void* data, int size) override;
    /// Writes all @p size bytes, waiting (interruptibly by closePort())
    /// while the line cannot take more. Returns @p size, or what was
    /// written when the port closed meanwhile; -1 when the port is not open
    /// (NotOpenError) or the device fails before a byte is written
    /// (WriteError, also recorded when it fails later).
    int writeData(const void* data, int size) override;

    void setDebugModel(bool isDebug) override;
    void setReadIntervalTimeout(unsigned int msecs) override;
    void setMinByteReadNotify(unsigned int minByteReadNotify) override;

    int getLastError() const override;
    /// Resets the stored code to NoError.
    void clearError() override;

    void setPortName(std::string portName) override;
    std::string getPortName() const override;
    void setBaudRate(int baudRate) override;
    int getBaudRate() const override;
    void setParity(tovenar::Parity parity) override;
    tovenar::Parity getParity() const override;
    void setDataBits(tovenar::DataBits dataBits) override;
    tovenar::DataBits getDataBits() const override;
    void setStopBits(tovenar::StopBits stopbits) override;
    tovenar::StopBits getStopBits() const override;
    void setFlowControl(tovenar::FlowControl flowControl) override;
    tovenar::FlowControl getFlowControl() const override;
    /// Stores the size; the ring buffer takes it at the next openPort() or init().
    void setReadBufferSize(unsigned int size) override;
    unsigned int getReadBufferSize() const override;
    /// Drive the output line now when the port is open (SET-CONTROL on an
    /// rfc2217:// port) and at every later open. A failure on an open port
    /// is recorded: UnsupportedOperationError where the device or server
    /// has no such line (socket://, a pseudo-terminal). Low before the open
    /// still gives a pulse where the kernel raises DTR at the open; see
    /// tovenar::Uartix::setDtr().
    void setDtr(bool set) override;
    void setRts(bool set) override;

    /// Bytes the ring buffer dropped, oldest first, because the application
    /// fell behind by more than its capacity; counted since the last open.
    unsigned long long getDroppedByteCount() override;

    /// The run flag of the current session's receive thread.
    bool isThreadRunning();

    /// Waits until a read would hand out at least one byte (the ring holds
    /// one or, in synchronous mode, the device has one), at most @p msecs
    /// milliseconds (-1: no limit). False on a time-out (TimeoutError), when
    /// the port is not open (NotOpenError), closed meanwhile, or the device
    /// is gone (ResourceError).
    bool waitForReadyRead(int msecs) override;
    /// readData() that waits at most @p msecs milliseconds for the first
    /// byte (-1: as readData()). 0 with TimeoutError when none came.
    int readDataWithTimeout(void* data, int size, int msecs) override;

    /// Emitted once per session, on the receive thread, when the device
    /// hangs up or fails (a pulled adapter; the far side of a
    /// pseudo-terminal closed). ResourceError is recorded first. The port
    /// stays open until closePort().
    sigslot::signal0<sigslot::multi_threaded_local> deviceLost;

    // Line control: see tovenar::Uartix. Each device request runs inside
    // a session's enter()/leave(), so a close never closes the descriptor
    // under it; sendBreak() and drainOutput() wait in a poll() that the
    // close ends. sendBreak() holds the write lock for the break.
    int getModemLines() override;
    bool sendBreak(unsigned int msecs) override;
    bool setBreakEnabled(bool on) override;
    bool discardBuffers(tovenar::BufferDirection direction) override;
    bool drainOutput() override;
    int bytesAvailable() override;
    int bytesToWrite() override;
    void setExclusiveAccess(bool exclusive) override;
    bool getExclusiveAccess() const override;
    bool setRs485(const tovenar::Rs485Settings& settings) override;
    bool setLowLatency(bool on) override;
    int getLastSystemError() const override;
    /// Off by default. On: once deviceLost was reported, the backend waits
    /// for the port's path to lead to a device again (a stable alias such
    /// as /dev/serial/by-id/..., or a link re-pointed meanwhile, is looked
    /// up afresh), reopens it with the stored settings and emits
    /// deviceRestored; a USB adapter with a serial number is also found by
    /// its identity under another name, which becomes the port's name. It
    /// waits on a port watcher's events (kernel uevents and the folders of
    /// the path and of its link target), not by polling, and tries a device
    /// held by another program again with a bounded back-off. Until then the
    /// port stays open and lost, its device let go; closePort() ends the
    /// wait. Applies from the next loss on.
    void setAutoReconnect(bool enable) override;
    bool isAutoReconnect() const override;

    /// Emitted on the reconnecting watcher's thread once the lost device
    /// has been reopened; readReady follows on the new receive thread.
    sigslot::signal0<sigslot::multi_threaded_local> deviceRestored;

    /// True from the moment the wait for a lost device rests on the
    /// watcher's events (after deviceLost) until the device is back or the
    /// port is closed.
    bool isWaitingForDevice() const override;

    /// A one-line forward to the announcement rule, kept for the library's
    /// interface: announcementAfterPass().now, or with @p lineQuiet
    /// announcementWhenQuiet().
    bool isReadyToAnnounce(bool lineQuiet) override;

    /// Breaks and line errors counted by the driver since open; see
    /// tovenar::Uartix. UnsupportedOperationError where it keeps none.
    bool getLineErrorCounts(tovenar::LineErrorCounts& counts) override;
    /// The rate the device runs at, as its driver reports it.
    int getActualBaudRate() override;

    /// The read interval in microseconds (0: announce every chunk); the
    /// millisecond getter then gives it rounded up.
    void setReadIntervalTimeoutUs(unsigned int usecs) override;
    /// The read interval as @p characters character times (start, data,
    /// parity and stop bits at the baud rate), worked out afresh from the
    /// line settings whenever it is used. @p modbusRule: above 19200 baud a
    /// character counts 500 us, so 3.5 give 1750 us and 1.5 give 750 us.
    void setReadIntervalCharacters(double characters, bool modbusRule) override;
    unsigned long long getReadIntervalTimeoutUs() override;
    /// Microseconds of @p characters character times at the line settings.
    unsigned long long characterTimeUs(double characters, bool modbusRule) override;
    unsigned int getReadIntervalTimeout() override;
    /// See tovenar::Uartix::readUntil(). InvalidParameterError, recorded
    /// nowhere, for an empty delimiter, a count outside 0..size or a null
    /// buffer with a size.
    int readUntil(void* data, int size, std::string_view delimiter, int msecs, int& count) override;
    /// See tovenar::Uartix::readFrame(). InvalidParameterError, likewise,
    /// also without a read interval, which is what ends a frame.
    int readFrame(void* data, int size, int msecs, int& count) override;

    /// The stored bytes in place; the total, -1 when the port is not open
    /// (NotOpenError). Until consumeData(), readData() or a clear, no pass
    /// overwrites them (a full ring then waits for room); init() replaces
    /// the buffer and its bytes.
    int peekData(tovenar::ReadView& view) override;
    /// Removes up to @p count of the oldest bytes without copying them;
    /// the count removed, -1 for a negative count or a closed port.
    int consumeData(int count) override;
    /// On by default. Off: the next openPort() starts no receive thread;
    /// the application waits for getReceiveDescriptor() to be readable and
    /// calls runReceivePass(), which reads, stores and announces on the
    /// caller's thread. Takes effect at the next open.
    void setReceiveThreadEnabled(bool enabled) override;
    bool isReceiveThreadEnabled() const override;
    /// The open port's descriptor to poll for input (readable when bytes
    /// wait, or on a hang-up); -1 when not open (NotOpenError). It stays
    /// the port's: never read, write or close it.
    int getReceiveDescriptor() override;
    /// One receive pass on this thread, without waiting: what waits is read
    /// (up to the room the buffer has), stored and announced through
    /// readReady here, as the receive thread would. The count read, 0 when
    /// nothing was read, -1 when the port is not open (NotOpenError), has
    /// a receive thread (InvalidParameterError), or the device is gone
    /// (ResourceError; deviceLost is emitted here once).
    int runReceivePass() override;
    /// Off by default. On: the next openPort() hands the port's receive
    /// passes to the process's shared receive loop, a few threads (one per
    /// core the process may run on) that serve every such port through
    /// epoll, instead of a thread of its own. Each port is still served by
    /// one thread at a time, its slots run there (and hold up the other
    /// ports of that thread while they run), and a close from a slot never
    /// waits. Ignored while the receive thread is off.
    void setSharedReceiveLoop(bool shared) override;
    bool isSharedReceiveLoop() const override;
    /// The most bytes the read buffer holds: the size asked for, or the
    /// ring's own capacity where none was (0 gives 4096). A buffer of this
    /// many bytes is always enough for readAllData().
    unsigned int getReadBufferCapacity() const override;
    tovenar::UartixSettings getSettings() const override;
    void setSettings(const tovenar::UartixSettings& settings) override;
    void setReceiveDriver(tovenar::ReceiveDriver driver) override;
    tovenar::ReceiveDriver getReceiveDriver() const override;
    /// Applies the stored rate, parity, data bits, stop bits and flow
    /// control to the open port now, without closing it and without
    /// touching DTR or RTS: on a terminal with the setup and read-back of
    /// openPort(); on rfc2217:// through the COM-PORT commands, once the
    /// server has answered each (TimeoutError when it has not within the
    /// opener's answer wait). The input waiting on the line is kept. False
    /// with the error recorded when the port is not open (NotOpenError), on
    /// socket:// (UnsupportedOperationError), or when the device refuses a
    /// setting (InvalidParameterError; the line is then left exactly as it
    /// was).
    bool reconfigure() override;
    std::string getLastErrorString() const override;
    /// On: the kernel lowers DTR and RTS when the device is last closed
    /// (HUPCL); off: they stay as they are, so that a board that resets on
    /// DTR is not reset by the close, nor by the next open. Applied to an
    /// open port at once and kept for the next opens; until it is called
    /// the device keeps what it has. The flag stays on the device past the
    /// close. False with the error recorded when the device refuses it
    /// (UnsupportedOperationError on a network port).
    bool setHangUpOnClose(bool on) override;
    /// See tovenar::Uartix::discardUntilQuiet(). Reads and drops through
    /// the read calls, so every wire and both read modes behave alike.
    bool discardUntilQuiet(unsigned int quietMs, int timeoutMs) override;
    /// See tovenar::Uartix::writeDataWithTimeout().
    int writeDataWithTimeout(const void* data, int size, int msecs) override;

    // Not virtual, so that the entries of the virtual table stay as they
    // were: the facade's one question per event of the quiet-line rule.
    /// After a receive pass: announce now once the ring holds at least half
    /// of what it may hold (always without a read interval), and restart
    /// the countdown of the read interval.
    tovenar::PassAnnouncement announcementAfterPass();
    /// At the end of a quiet interval: true when the line really was quiet
    /// (the frame then ends there, and true also when the port is not
    /// open); false when bytes came that the receive driver has not
    /// announced yet (waiting on the device, or read and not yet
    /// announced): it then announces again once it has, so the caller
    /// holds back.
    bool announcementWhenQuiet();

protected:
    /// The raw read of the open port: reads at most @p size of the bytes
    /// waiting now (never waits for input) and stores them in the ring
    /// buffer, under the port lock. Returns the count, 0 when nothing was
    /// there, -1 when the port is not open (NotOpenError) or the device
    /// has hung up or failed. Every receive pass reads through it, so a
    /// subclass may override it (and call this one to do the reading).
    /// Called with the block a pass handed over, it reads the bytes into
    /// that block and stores them in the ring, so that an override finds
    /// them in @p data. (Without an override the passes read straight into
    /// the ring.)
    virtual int readDataUnix(void* data, int size);

private:
    struct Private;

    /// Starts @p session's receive passes: its own thread, the shared pool
    /// or the application's loop; false when none can be had (errno set).
    bool startThreadMonitor(const std::shared_ptr<uartix_detail::PortSession>& session);
    /// Ends the receive passes; with @p mayWait it also waits for their
    /// thread (never from that thread). Always true.
    bool stopThreadMonitor(bool mayWait);
    /// The receive thread's body; @p pParam is what startThreadMonitor() gave it.
    static void* commThreadMonitor(void* pParam);

    int uartSet(int fd, int baudRate, tovenar::Parity parity, tovenar::DataBits dataBits,
                tovenar::StopBits stopbits, tovenar::FlowControl flowControl);
    int rate2Constant(int baudrate);

    std::string m_portName;
    int m_baudRate;
    tovenar::Parity m_parity;
    tovenar::DataBits m_dataBits;
    tovenar::StopBits m_stopbits;
    tovenar::FlowControl m_flowControl;
    unsigned int m_readBufferSize;
    std::atomic<int> fd;                  // the current session's device descriptor, or -1
    tovenar::i_thread_t m_monitorThread;  // the current session's receive thread (lifecycle lock);
                                          // a close from that very thread never waits for it
    std::atomic<bool> m_isThreadRunning;
    tovenar::RingBuffer<char>* p_buffer;  // guarded by the ring lock

    Private* d;
};

#endif // UARTIX_SERIALPORTUNIXBASE_H
