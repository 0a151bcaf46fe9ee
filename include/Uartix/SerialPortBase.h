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

    virtual bool openPort() = 0;
    virtual void closePort() = 0;
    virtual bool isOpened() = 0;

    virtual int readData(void* data, int size) = 0;
    virtual int readAllData(void* data) = 0;
    virtual int readLineData(void* data, int size) = 0;
    virtual int writeData(const void* data, int size) = 0;

    virtual void setDebugModel(bool isDebug) = 0;

    virtual void setReadIntervalTimeout(unsigned int msecs) = 0;
    virtual unsigned int getReadIntervalTimeout();

    virtual void setMinByteReadNotify(unsigned int minByteReadNotify) = 0;
    virtual unsigned int getMinByteReadNotify();

    /// A tovenar::SerialPortError value.
    virtual int getLastError() const;
    /// The base keeps the stored code; backends that support clearing override it.
    virtual void clearError();

    virtual void setPortName(std::string portName) = 0;
    virtual std::string getPortName() const = 0;

    virtual void setBaudRate(int baudRate) = 0;
    virtual int getBaudRate() const = 0;

    virtual void setParity(tovenar::Parity parity) = 0;
    virtual tovenar::Parity getParity() const = 0;

    virtual void setDataBits(tovenar::DataBits dataBits) = 0;
    virtual tovenar::DataBits getDataBits() const = 0;

    virtual void setStopBits(tovenar::StopBits stopbits) = 0;
    virtual tovenar::StopBits getStopBits() const = 0;

    virtual void setFlowControl(tovenar::FlowControl flowControl) = 0;
    virtual tovenar::FlowControl getFlowControl() const = 0;

    virtual void setReadBufferSize(unsigned int size) = 0;
    virtual unsigned int getReadBufferSize() const = 0;

    virtual void setDtr(bool set) = 0;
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
    virtual bool sendBreak(unsigned int msecs) = 0;
    virtual bool setBreakEnabled(bool on) = 0;
    virtual bool discardBuffers(tovenar::BufferDirection direction) = 0;
    virtual bool drainOutput() = 0;
    virtual int bytesAvailable() = 0;
    virtual int bytesToWrite() = 0;
    virtual void setExclusiveAccess(bool exclusive) = 0;
    virtual bool getExclusiveAccess() const = 0;
    virtual bool setRs485(const tovenar::Rs485Settings& settings) = 0;
    virtual bool setLowLatency(bool on) = 0;
    virtual int getLastSystemError() const = 0;

    /// Reconnection after a lost device; see tovenar::Uartix.
    virtual void setAutoReconnect(bool enable) = 0;
    virtual bool isAutoReconnect() const = 0;
    virtual bool isWaitingForDevice() const = 0;
    /// The one question of the quiet-line rule: after a pass (@p lineQuiet
    /// false), whether to tell the application now without waiting for a
    /// quiet line; at the end of a quiet interval (@p lineQuiet true),
    /// whether the line really was quiet.
    virtual bool isReadyToAnnounce(bool lineQuiet) = 0;
    /// Line errors counted since open, and the rate the device runs at;
    /// see tovenar::Uartix.
    virtual bool getLineErrorCounts(tovenar::LineErrorCounts& counts) = 0;
    virtual int getActualBaudRate() = 0;

    /// The read interval in microseconds, or in character times at the line
    /// settings of the moment it is used; see tovenar::Uartix.
    virtual void setReadIntervalTimeoutUs(unsigned int usecs) = 0;
    virtual void setReadIntervalCharacters(double characters, bool modbusRule) = 0;
    virtual unsigned long long getReadIntervalTimeoutUs() = 0;
    virtual unsigned long long characterTimeUs(double characters, bool modbusRule) = 0;
    /// Reads that end where the caller wants, with one overall deadline.
    /// @p count holds on entry the bytes already in @p data from an earlier
    /// call (a delimiter may begin among them), on return all it holds.
    /// The result says why it stopped; see tovenar::Uartix.
    virtual int readUntil(void* data, int size, std::string_view delimiter, int msecs, int& count) = 0;
    virtual int readFrame(void* data, int size, int msecs, int& count) = 0;

    /// Reads without a copy: the stored bytes in place, then how many of
    /// them were used; see tovenar::Uartix.
    virtual int peekData(tovenar::ReadView& view) = 0;
    virtual int consumeData(int count) = 0;

    /// An application's own event loop in place of the receive thread;
    /// see tovenar::Uartix.
    virtual void setReceiveThreadEnabled(bool enabled) = 0;
    virtual bool isReceiveThreadEnabled() const = 0;
    virtual int getReceiveDescriptor() = 0;
    virtual int runReceivePass() = 0;
    /// Many ports on a few threads; see tovenar::Uartix.
    virtual void setSharedReceiveLoop(bool shared) = 0;
    virtual bool isSharedReceiveLoop() const = 0;

    /// The most bytes the read buffer holds; see tovenar::Uartix.
    virtual unsigned int getReadBufferCapacity() const = 0;

    /// Every setting in one value; see tovenar::Uartix.
    virtual tovenar::UartixSettings getSettings() const = 0;
    virtual void setSettings(const tovenar::UartixSettings& settings) = 0;
    /// Who runs the receive passes; see tovenar::Uartix.
    virtual void setReceiveDriver(tovenar::ReceiveDriver driver) = 0;
    virtual tovenar::ReceiveDriver getReceiveDriver() const = 0;
    /// The stored line settings applied to the open port now; see tovenar::Uartix.
    virtual bool reconfigure() = 0;
    /// The last failure in words; see tovenar::Uartix.
    virtual std::string getLastErrorString() const = 0;
    /// Hang-up on close (HUPCL); see tovenar::Uartix.
    virtual bool setHangUpOnClose(bool on) = 0;

    /// Registers @p event (not owned), replacing any earlier one. A null
    /// listener gives InvalidParameterError and changes nothing. 0 otherwise.
    int connectReadEvent(tovenar::UartixListener* event);
    /// Forgets the listener; always 0.
    int disconnectReadEvent();

protected:
    std::atomic<int> m_lastError;
    std::atomic<tovenar::OperateMode> m_operateMode;
    std::atomic<unsigned int> m_readIntervalTimeoutMS;
    std::atomic<unsigned int> m_minByteReadNotify;
    tovenar::IMutex* p_mutex;
    std::atomic<tovenar::UartixListener*> p_readEvent;
};

#endif // UARTIX_SERIALPORTBASE_H
