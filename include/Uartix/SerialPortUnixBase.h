/**
 * @file SerialPortUnixBase.h
 * @brief The POSIX port backend: device descriptor, stored line settings,
 *        receive ring buffer, receive thread and the backend's readReady.
 *
 * Applications normally use tovenar::Uartix, which owns one of these.
 *
 * Threads and locks:
 * - openPort(), readData(), readLineData() and the receive thread's raw read
 *   take the port lock. A synchronous readData() holds it while it waits for
 *   input; closePort() wakes that wait at once.
 * - writeData() takes a write lock of its own, so a writer never waits
 *   behind a synchronous read (the line is full duplex).
 * - The ring buffer has a lock of its own; the receive thread appends under
 *   it and the reads drain it under it.
 * - readReady is emitted on the receive thread after each read pass; slots
 *   run there, without the port lock, and may read and write the port.
 * - closePort() from any thread other than the receive thread stops and joins
 *   the receive thread before it returns. Called from a slot on the receive
 *   thread it cannot join itself: the thread ends after the slot returns and
 *   is joined by the next openPort(), closePort() or the destructor.
 * - Destroying an open backend closes it first.
 */
#ifndef UARTIX_SERIALPORTUNIXBASE_H
#define UARTIX_SERIALPORTUNIXBASE_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Uartix/SerialPortBase.h"
#include "Uartix/SerialPort_global.h"
#include "Uartix/ibuffer.hpp"
#include "Uartix/ithread.hpp"
#include "Uartix/sigslot.h"

class UARTIX_API UartixUnixBase : public UartixBase
{
public:
    /// Emitted on the receive thread after each read pass.
    sigslot::signal0<sigslot::multi_threaded_local> readReady;

    UartixUnixBase();
    explicit UartixUnixBase(const std::string& portName);
    /// Closes the port if it is open (the receive thread is joined first).
    ~UartixUnixBase() override;

    /// Stores the seven settings and replaces the ring buffer (its bytes are
    /// lost). On an open port the new ring takes over at once; the line
    /// settings and the name take effect at the next openPort().
    void init(std::string portName, int baudRate, tovenar::Parity parity,
              tovenar::DataBits dataBits, tovenar::StopBits stopbits,
              tovenar::FlowControl flowControl, unsigned int readBufferSize) override;

    /// Opens and configures the device and starts the receive thread.
    /// Failures: OpenError (cannot open, or already open), SystemError
    /// (status flags, wake-up descriptor or thread creation),
    /// InvalidParameterError (line settings refused). A failed open leaves
    /// the port closed and the settings unchanged.
    bool openPort() override;
    /// Stops the receive thread and closes the device; harmless when closed.
    void closePort() override;
    /// As closePort(), but never waits for the receive thread: for callers
    /// on a thread that the receive thread may itself be waiting for (a
    /// timer slot). The thread is joined by a later openPort(), closePort()
    /// or the destructor.
    void closePortNoWait();
    bool isOpened() override;

    /// Asynchronous mode: up to @p size bytes from the ring buffer, 0 when
    /// it is empty. Synchronous mode: bytes the receive thread already took
    /// come first, oldest first; otherwise waits until at least one byte
    /// arrives and returns at most @p size. -1 when the port is not open
    /// (NotOpenError), on a system error, when closed while waiting, and for
    /// a negative size (which touches nothing).
    int readData(void* data, int size) override;
    /// Everything available now; @p data must hold the ring buffer's
    /// capacity (asynchronous) or what is waiting (synchronous).
    int readAllData(void* data) override;
    /// Not supported: always -1 (NotOpenError when the port is closed).
    int readLineData(void* data, int size) override;
    /// Blocking write; -1 when not open (NotOpenError) or on a system error.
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
    /// Stores the size for the next init(); the ring buffer is not resized.
    void setReadBufferSize(unsigned int size) override;
    unsigned int getReadBufferSize() const override;
    void setDtr(bool set) override;
    void setRts(bool set) override;

    /// The run flag of the receive thread.
    bool isThreadRunning();

private:
    struct Link;

    /// The receive thread's raw read: reads at most @p size of the bytes
    /// waiting now (never waits for input) and stores them in the ring
    /// buffer, all under the port lock. Returns what read() returned, 0
    /// when the counted bytes were taken by a synchronous reader meanwhile.
    virtual int readDataUnix(void* data, int size);

    bool startThreadMonitor(const std::shared_ptr<Link>& link);
    bool stopThreadMonitor(const std::shared_ptr<Link>& link, bool mayWait);
    static void* commThreadMonitor(void* pParam);

    int uartSet(int fd, int baudRate, tovenar::Parity parity, tovenar::DataBits dataBits,
                tovenar::StopBits stopbits, tovenar::FlowControl flowControl);
    int rate2Constant(int baudrate);

    std::shared_ptr<Link> currentLink();
    void closeLink(bool mayWait);
    void reapThreads(bool all);
    int readRing(void* data, unsigned int size);
    template <class T>
    void storeSetting(T& field, const T& value);
    template <class T>
    T loadSetting(const T& field) const;

    std::string m_portName;
    int m_baudRate;
    tovenar::Parity m_parity;
    tovenar::DataBits m_dataBits;
    tovenar::StopBits m_stopbits;
    tovenar::FlowControl m_flowControl;
    unsigned int m_readBufferSize;
    std::atomic<int> fd;
    tovenar::i_thread_t m_monitorThread;
    std::atomic<bool> m_isThreadRunning;
    tovenar::RingBuffer<char>* p_buffer;

    mutable tovenar::IMutex m_settingsMutex; // the seven stored settings
    tovenar::IMutex m_bufferMutex;           // p_buffer and the ring itself
    tovenar::IMutex m_writeMutex;            // keeps each write contiguous
    tovenar::IMutex m_linkMutex;             // p_link, fd
    tovenar::IMutex m_threadMutex;           // m_monitorThread, m_threadLink, m_retiredThreads
    std::shared_ptr<Link> p_link;            // the open device; null while closed
    std::atomic<unsigned int> m_deviceReads{0}; // synchronous reads of the device so far
    std::shared_ptr<Link> m_threadLink;      // the link that m_monitorThread serves
    std::vector<std::pair<tovenar::i_thread_t, std::shared_ptr<Link>>> m_retiredThreads;
};

#endif // UARTIX_SERIALPORTUNIXBASE_H
