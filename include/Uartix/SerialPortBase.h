/**
 * @file SerialPortBase.h
 * @brief Abstract port backend and the state that every backend shares.
 *
 * The base defines only what touches its shared state (error code, operate
 * mode, read interval, minimum byte count, listener); everything that needs
 * a device is supplied by a concrete backend such as UartixUnixBase.
 *
 * Threads: the four numeric fields are atomics, since setters run on the
 * application's thread while the receive thread and the reads use them.
 * None of the operations defined here takes the port lock.
 */
#ifndef UARTIX_SERIALPORTBASE_H
#define UARTIX_SERIALPORTBASE_H

#include <atomic>
#include <string>
#include <string_view>

#include "Uartix/SerialPort_global.h"
#include "Uartix/SerialPortListener.h"
#include "Uartix/SerialPortSettings.h"
#include "Uartix/ithread.hpp"

/// The interface of a port backend, and the state that every backend
/// shares. tovenar::Uartix owns one and forwards to it; each call means what
/// the Uartix call of that name means.
class UARTIX_API UartixBase
{
public:
    UartixBase();
    /// The base keeps no name; concrete backends store it.
    explicit UartixBase(const std::string& portName);
    /// Deletes the port lock.
    virtual ~UartixBase();

    UartixBase(const UartixBase&) = delete;
    UartixBase& operator=(const UartixBase&) = delete;

    /// Stores every setting; they take effect at the next openPort().
    virtual void init(std::string portName, int baudRate, tovenar::Parity parity,
                      tovenar::DataBits dataBits, tovenar::StopBits stopbits,
                      tovenar::FlowControl flowControl, unsigned int readBufferSize) = 0;

    /// Takes effect at the next read call.
    virtual void setOperateMode(tovenar::OperateMode operateMode);

    /// Opens and configures the device and starts receiving; false with the
    /// error recorded. See tovenar::Uartix::open().
    virtual bool openPort() = 0;
    /// Stops receiving and closes the device; harmless when closed. See
    /// tovenar::Uartix::close().
    virtual void closePort() = 0;
    /// True from a successful openPort() until closePort().
    virtual bool isOpened() = 0;

    /// Up to @p size bytes, as the operate mode serves them; -1 on failure.
    /// See tovenar::Uartix::readData().
    virtual int readData(void* data, int size) = 0;
    /// Everything a read would hand out now; a buffer of
    /// getReadBufferCapacity() bytes is always enough.
    virtual int readAllData(void* data) = 0;
    /// A line read that the backends do not provide: -1. See
    /// tovenar::Uartix::readLineData().
    virtual int readLineData(void* data, int size) = 0;
    /// Writes all @p size bytes; the count written, -1 on failure. See
    /// tovenar::Uartix::writeData().
    virtual int writeData(const void* data, int size) = 0;

    /// Kept for older applications; the backends ignore it.
    virtual void setDebugModel(bool isDebug) = 0;

    /// The read interval in milliseconds; 0 announces every chunk.
    virtual void setReadIntervalTimeout(unsigned int msecs) = 0;
    /// The read interval in milliseconds (a finer one rounded up, where the
    /// backend keeps one).
    virtual unsigned int getReadIntervalTimeout();

    /// A receive pass reads once at least this many bytes wait; 1 by default.
    virtual void setMinByteReadNotify(unsigned int minByteReadNotify) = 0;
    /// The count set by setMinByteReadNotify().
    virtual unsigned int getMinByteReadNotify();

    /// A tovenar::SerialPortError value.
    virtual int getLastError() const;
    /// The base keeps the stored code; backends that support clearing override it.
    virtual void clearError();

    /// Stores the name for the next openPort().
    virtual void setPortName(std::string portName) = 0;
    /// The stored name; after a reconnection, the one the device came back
    /// under.
    virtual std::string getPortName() const = 0;

    /// Stores the rate; openPort() and reconfigure() apply it.
    virtual void setBaudRate(int baudRate) = 0;
    /// The stored rate, not read from the device (getActualBaudRate() is).
    virtual int getBaudRate() const = 0;

    /// Stores the parity; openPort() and reconfigure() apply it.
    virtual void setParity(tovenar::Parity parity) = 0;
    /// The parity that the next openPort() or reconfigure() applies.
    virtual tovenar::Parity getParity() const = 0;

    /// Stores the data bits; openPort() and reconfigure() apply them.
    virtual void setDataBits(tovenar::DataBits dataBits) = 0;
    /// The data bits that the next openPort() or reconfigure() applies.
    virtual tovenar::DataBits getDataBits() const = 0;

    /// Stores the stop bits; openPort() and reconfigure() apply them.
    virtual void setStopBits(tovenar::StopBits stopbits) = 0;
    /// The stop bits that the next openPort() or reconfigure() applies.
    virtual tovenar::StopBits getStopBits() const = 0;

    /// Stores the flow control; openPort() and reconfigure() apply it.
    virtual void setFlowControl(tovenar::FlowControl flowControl) = 0;
    /// The flow control that the next openPort() or reconfigure() applies.
    virtual tovenar::FlowControl getFlowControl() const = 0;

    /// Stores the read buffer's size for the next openPort() or init().
    virtual void setReadBufferSize(unsigned int size) = 0;
    /// The stored size; getReadBufferCapacity() tells what the buffer holds.
    virtual unsigned int getReadBufferSize() const = 0;

    /// Drives DTR now on an open port and at every later open; see
    /// tovenar::Uartix::setDtr().
    virtual void setDtr(bool set) = 0;
    /// As setDtr(), for RTS.
    virtual void setRts(bool set) = 0;

    /// Bytes dropped from the receive buffer since the last open because the
    /// application fell behind by more than its capacity.
    virtual unsigned long long getDroppedByteCount() = 0;

    /// Waits at most @p msecs (-1: no limit) until a read would hand out a byte.
    virtual bool waitForReadyRead(int msecs) = 0;
    /// A read that waits at most @p msecs for its first byte; 0 on a time-out.
    virtual int readDataWithTimeout(void* data, int size, int msecs) = 0;
    /// Line control; see tovenar::Uartix for each call.
    virtual int getModemLines() = 0;
    /// Holds the line in break for @p msecs milliseconds; false on failure.
    virtual bool sendBreak(unsigned int msecs) = 0;
    /// Puts the line into break, or takes it out; false on failure.
    virtual bool setBreakEnabled(bool on) = 0;
    /// Drops what waits in @p direction; false on failure.
    virtual bool discardBuffers(tovenar::BufferDirection direction) = 0;
    /// Waits until everything written has left the device; false on failure.
    virtual bool drainOutput() = 0;
    /// What a read would hand out now; -1 on failure.
    virtual int bytesAvailable() = 0;
    /// Bytes written and not yet sent; -1 on failure.
    virtual int bytesToWrite() = 0;
    /// Whether the next openPort() takes the device for this port alone.
    virtual void setExclusiveAccess(bool exclusive) = 0;
    /// The stored choice of setExclusiveAccess().
    virtual bool getExclusiveAccess() const = 0;
    /// The kernel's RS-485 mode on the open port; false on failure.
    virtual bool setRs485(const tovenar::Rs485Settings& settings) = 0;
    /// The driver's low-latency flag on the open port; false on failure.
    virtual bool setLowLatency(bool on) = 0;
    /// The system's error number behind getLastError(), 0 when it had none.
    virtual int getLastSystemError() const = 0;

    /// Reconnection after a lost device; see tovenar::Uartix.
    virtual void setAutoReconnect(bool enable) = 0;
    /// The stored choice of setAutoReconnect().
    virtual bool isAutoReconnect() const = 0;
    /// True while a lost device is waited for.
    virtual bool isWaitingForDevice() const = 0;
    /// Kept for the library's interface: the POSIX backend forwards it to
    /// its announcement rule (see UartixUnixBase::announcementAfterPass()
    /// and UartixUnixBase::announcementWhenQuiet()).
    virtual bool isReadyToAnnounce(bool lineQuiet) = 0;
    /// Line errors counted since open, and the rate the device runs at;
    /// see tovenar::Uartix.
    virtual bool getLineErrorCounts(tovenar::LineErrorCounts& counts) = 0;
    /// The rate the device runs at, as its driver reports it; -1 on failure.
    virtual int getActualBaudRate() = 0;

    /// The read interval in microseconds, or in character times at the line
    /// settings of the moment it is used; see tovenar::Uartix.
    virtual void setReadIntervalTimeoutUs(unsigned int usecs) = 0;
    /// The read interval as @p characters character times, worked out from
    /// the line settings whenever it is used.
    virtual void setReadIntervalCharacters(double characters, bool modbusRule) = 0;
    /// The read interval in microseconds, at the line settings of now.
    virtual unsigned long long getReadIntervalTimeoutUs() = 0;
    /// Microseconds of @p characters character times at the line settings of
    /// now, rounded up.
    virtual unsigned long long characterTimeUs(double characters, bool modbusRule) = 0;
    /// Reads that end where the caller wants, with one overall deadline.
    /// @p count holds on entry the bytes already in @p data from an earlier
    /// call (a delimiter may begin among them), on return all it holds.
    /// The result says why it stopped; see tovenar::Uartix.
    virtual int readUntil(void* data, int size, std::string_view delimiter, int msecs, int& count) = 0;
    /// Waits until the read interval ends a frame and hands out that frame's
    /// bytes.
    virtual int readFrame(void* data, int size, int msecs, int& count) = 0;

    /// Reads without a copy: the stored bytes in place, then how many of
    /// them were used; see tovenar::Uartix.
    virtual int peekData(tovenar::ReadView& view) = 0;
    /// Removes up to @p count of the oldest bytes; the count removed, -1 on
    /// failure.
    virtual int consumeData(int count) = 0;

    /// An application's own event loop in place of the receive thread;
    /// see tovenar::Uartix.
    virtual void setReceiveThreadEnabled(bool enabled) = 0;
    /// False when the application's own loop is to run the receive passes.
    virtual bool isReceiveThreadEnabled() const = 0;
    /// The open port's descriptor to poll for input; -1 when not open.
    virtual int getReceiveDescriptor() = 0;
    /// One receive pass on the calling thread: the bytes read, 0 when none, -1
    /// on failure.
    virtual int runReceivePass() = 0;
    /// Many ports on a few threads; see tovenar::Uartix.
    virtual void setSharedReceiveLoop(bool shared) = 0;
    /// The stored choice of setSharedReceiveLoop().
    virtual bool isSharedReceiveLoop() const = 0;

    /// The most bytes the read buffer holds; see tovenar::Uartix.
    virtual unsigned int getReadBufferCapacity() const = 0;

    /// Every setting in one value; see tovenar::Uartix.
    virtual tovenar::UartixSettings getSettings() const = 0;
    /// Sets every setting at once, as the individual setters do.
    virtual void setSettings(const tovenar::UartixSettings& settings) = 0;
    /// Who runs the receive passes; see tovenar::Uartix.
    virtual void setReceiveDriver(tovenar::ReceiveDriver driver) = 0;
    /// Who runs the receive passes from the next openPort() on.
    virtual tovenar::ReceiveDriver getReceiveDriver() const = 0;
    /// The stored line settings applied to the open port now; see tovenar::Uartix.
    virtual bool reconfigure() = 0;
    /// The last failure in words; see tovenar::Uartix.
    virtual std::string getLastErrorString() const = 0;
    /// Hang-up on close (HUPCL); see tovenar::Uartix.
    virtual bool setHangUpOnClose(bool on) = 0;
    /// Drops input until the line has been quiet; see tovenar::Uartix.
    virtual bool discardUntilQuiet(unsigned int quietMs, int timeoutMs) = 0;
    /// A write bounded in time; see tovenar::Uartix.
    virtual int writeDataWithTimeout(const void* data, int size, int msecs) = 0;

    /// Registers @p event (not owned), replacing any earlier one. A null
    /// listener gives InvalidParameterError and changes nothing. 0 otherwise.
    int connectReadEvent(tovenar::UartixListener* event);
    /// Forgets the listener; always 0.
    int disconnectReadEvent();

protected:
    /// The SerialPortError of the last failure; backend state, read by
    /// getLastError().
    std::atomic<int> m_lastError;
    /// How reads are served; read at every read call.
    std::atomic<tovenar::OperateMode> m_operateMode;
    /// The read interval as set in milliseconds.
    std::atomic<unsigned int> m_readIntervalTimeoutMS;
    /// The least bytes a receive pass waits for.
    std::atomic<unsigned int> m_minByteReadNotify;
    /// The port lock (owned): keeps a synchronous reader and the receive
    /// pass from taking bytes out of order.
    tovenar::IMutex* p_mutex;
    /// The registered listener (not owned); stored, never called.
    std::atomic<tovenar::UartixListener*> p_readEvent;
};

#endif // UARTIX_SERIALPORTBASE_H
