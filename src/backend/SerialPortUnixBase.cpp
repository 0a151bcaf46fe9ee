// The POSIX backend composes its rooms (see the header's diagram): it takes
// the settings, opens a transport, makes a session over it and starts the
// receive loop; the port's calls reach the wire through the session.

#include "Uartix/SerialPortUnixBase.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <typeinfo>

#include "support/Diagnostics.h"
#include "support/ErrorText.h"
#include "wire/LineConfig.h"
#include "support/NotificationThread.h"
#include "backend/SerialPortUnixBasePrivate.h"

using namespace tovenar;
using uartix_detail::PortSession;
using uartix_detail::Transport;

UartixUnixBase::UartixUnixBase() : UartixUnixBase(std::string()) {}

UartixUnixBase::UartixUnixBase(const std::string& portName)
    : UartixBase()
    , m_portName(portName)
    , m_baudRate(9600)
    , m_parity(ParityNone)
    , m_dataBits(DataBits8)
    , m_stopbits(StopOne)
    , m_flowControl(FlowNone)
    , m_readBufferSize(4096)
    , fd(-1)
    , m_monitorThread(i_thread_t())
    , m_isThreadRunning(false)
    , p_buffer(nullptr) // made by the read buffer
    , d(new Private(Private::Fields{m_lastError,
                                    p_buffer,
                                    *p_mutex,
                                    m_operateMode,
                                    m_readIntervalTimeoutMS,
                                    m_minByteReadNotify,
                                    {m_portName, m_baudRate, m_parity, m_dataBits, m_stopbits, m_flowControl,
                                     m_readBufferSize},
                                    {fd, m_monitorThread, m_isThreadRunning}},
                    {[this] { readReady._emit(); }, [this] { deviceLost._emit(); },
                     [this] { deviceRestored._emit(); },
                     [this](void* data, int size) { return readDataUnix(data, size); }}))
{
}

UartixUnixBase::~UartixUnixBase()
{
    d->reconnector.endWait();
    stopThreadMonitor(true);
    // No receive thread is left to start a wait again; the reconnector's
    // threads may be reopening the port, so they end before anything is freed.
    d->reconnector.stop();
    // Calls still inside read or write were woken by the stop; they leave
    // before anything they use is freed.
    d->waitForCalls();
    delete d;
    d = nullptr;
}

bool UartixUnixBase::openPort()
{
    // Asked here, where the object is whole: in the constructor a subclass
    // is not yet what it will be.
    d->ownCalls = typeid(*this) == typeid(UartixUnixBase);
    return d->open();
}

void UartixUnixBase::closePort()
{
    // The wait ends first, so that no reopen follows this close.
    d->reconnector.endWait();
    stopThreadMonitor(!uartix_detail::onNotificationThread());
    d->lifecycle.emptyAtOpen = true;
    // After the receive threads are joined none can start it again; from a
    // thread that runs slots this does not wait either.
    d->reconnector.stop();
}

void UartixUnixBase::closePortNoWait()
{
    // A reconnection's watcher stays idle until the next close or the
    // destructor: stopping it here could mean waiting for its thread.
    d->reconnector.endWait();
    stopThreadMonitor(false);
    d->lifecycle.emptyAtOpen = true;
}

bool UartixUnixBase::isOpened()
{
    return fd.load() != -1;
}

int UartixUnixBase::readData(void* data, int size)
{
    return readDataWithTimeout(data, size, -1);
}

int UartixUnixBase::readAllData(void* data)
{
    // The backend's own class takes the bytes in one call. A subclass gets
    // the readData() it may override, and a null buffer the answers of
    // readData() for the count, as always.
    if (data != nullptr && d->ownCalls.load(std::memory_order_relaxed))
    {
        Private::Call call(*d);
        return d->calls.readAll(d->lifecycle.current(), static_cast<char*>(data), d->buffer.limit());
    }
    Private::Call call(*d);
    unsigned long long count = d->calls.readableNow(d->lifecycle.current());
    // A buffer of getReadBufferCapacity() bytes is always enough, also
    // where the wire holds more in synchronous mode.
    count = std::min<unsigned long long>(count, getReadBufferCapacity());
    return readData(data, static_cast<int>(count));
}

int UartixUnixBase::readLineData(void* data, int size)
{
    (void)data;
    if (size < 0)
        return -1;
    Private::Call call(*d);
    IAutoLock lock(p_mutex);
    // The descriptor itself, not the virtual isOpened(): a call still
    // inside while the destructor runs must not reach the virtual table.
    if (fd.load() == -1)
        d->errors.record(NotOpenError, 0);
    return -1;
}

int UartixUnixBase::writeData(const void* data, int size)
{
    // A write without a time limit; not through the table, so that an
    // override of the timed write is not what a plain write runs.
    return UartixUnixBase::writeDataWithTimeout(data, size, -1);
}

int UartixUnixBase::readDataUnix(void* data, int size)
{
    if (size < 0 || (data == nullptr && size > 0))
        return -1;
    Private::Call call(*d);
    return d->readRaw(static_cast<char*>(data), static_cast<unsigned int>(size));
}

void UartixUnixBase::setDebugModel(bool isDebug)
{
    (void)isDebug;
}

int UartixUnixBase::getLastError() const
{
    return m_lastError.load(std::memory_order_relaxed);
}

void UartixUnixBase::clearError()
{
    d->errors.record(NoError, 0);
}

unsigned long long UartixUnixBase::getDroppedByteCount()
{
    return d->buffer.dropped();
}

bool UartixUnixBase::isThreadRunning()
{
    return m_isThreadRunning.load();
}

bool UartixUnixBase::isWaitingForDevice() const
{
    return d->reconnector.isWaiting();
}

bool UartixUnixBase::isReadyToAnnounce(bool lineQuiet)
{
    return lineQuiet ? d->announcementWhenQuiet() : d->announcementAfterPass().now;
}

PassAnnouncement UartixUnixBase::announcementAfterPass()
{
    return d->announcementAfterPass();
}

bool UartixUnixBase::announcementWhenQuiet()
{
    return d->announcementWhenQuiet();
}

bool UartixUnixBase::waitForReadyRead(int msecs)
{
    Private::Call call(*d);
    std::shared_ptr<PortSession> session = d->lifecycle.current();
    if (!session)
    {
        d->errors.record(NotOpenError, 0);
        return false;
    }
    return d->calls.waitReady(session, msecs);
}

int UartixUnixBase::readDataWithTimeout(void* data, int size, int msecs)
{
    if (size < 0 || (data == nullptr && size > 0))
        return -1;
    Private::Call call(*d);
    return d->calls.read(d->lifecycle.current(), data, size, msecs);
}

int UartixUnixBase::uartSet(int fd, int baudRate, Parity parity, DataBits dataBits,
                            StopBits stopbits, FlowControl flowControl)
{
    return uartix_detail::uartSet(fd, baudRate, parity, dataBits, stopbits, flowControl);
}

int UartixUnixBase::rate2Constant(int baudrate)
{
    return uartix_detail::rate2Constant(baudrate);
}

bool UartixUnixBase::startThreadMonitor(const std::shared_ptr<PortSession>& session)
{
    return d->lifecycle.startPasses(session);
}

bool UartixUnixBase::stopThreadMonitor(bool mayWait)
{
    d->lifecycle.stop(mayWait);
    return true;
}

void* UartixUnixBase::commThreadMonitor(void* pParam)
{
    return uartix_detail::PortLifecycle::receiveThread(pParam);
}

// ---------------------------------------------------------------------------
// Line control: each request goes to the session's transport, which
// answers "not on this wire" where it has no such thing.

int UartixUnixBase::getModemLines()
{
    return d->onDevice([](PortSession& s) { return s.transport().modemLines(); });
}

bool UartixUnixBase::sendBreak(unsigned int msecs)
{
    if (msecs == 0)
    {
        d->errors.record(InvalidParameterError, 0);
        return false;
    }
    return d->onDevice([&](PortSession& s) {
               return s.transport().sendBreak(static_cast<long long>(msecs) * 1000000LL);
           }) == 0;
}

bool UartixUnixBase::setBreakEnabled(bool on)
{
    return d->onDevice([&](PortSession& s) { return s.transport().setBreak(on); }) == 0;
}

bool UartixUnixBase::discardBuffers(BufferDirection direction)
{
    if (direction != InputBuffer && direction != OutputBuffer && direction != AllBuffers)
    {
        d->errors.record(InvalidParameterError, 0);
        return false;
    }
    return d->onDevice([&](PortSession& s) { return d->calls.discard(s, direction); }) == 0;
}

bool UartixUnixBase::drainOutput()
{
    return d->onDevice([&](PortSession& s) { return d->calls.drain(s); }) == 0;
}

int UartixUnixBase::bytesAvailable()
{
    Private::Call call(*d);
    std::shared_ptr<PortSession> session = d->lifecycle.current();
    if (!session)
    {
        d->errors.record(NotOpenError, 0);
        return -1;
    }
    return static_cast<int>(std::min<unsigned long long>(d->calls.readableNow(session), INT_MAX));
}

int UartixUnixBase::bytesToWrite()
{
    return d->onDevice([](PortSession& s) { return s.transport().outputQueue(); });
}

bool UartixUnixBase::setRs485(const Rs485Settings& settings)
{
    return d->onDevice([&](PortSession& s) { return s.transport().setRs485(settings); }) == 0;
}

bool UartixUnixBase::setLowLatency(bool on)
{
    return d->onDevice([&](PortSession& s) { return s.transport().setLowLatency(on); }) == 0;
}

int UartixUnixBase::getLastSystemError() const
{
    return d->errors.systemError();
}

bool UartixUnixBase::getLineErrorCounts(LineErrorCounts& counts)
{
    return d->onDevice([&](PortSession& s) { return s.transport().lineErrorCounts(counts); }) == 0;
}

int UartixUnixBase::getActualBaudRate()
{
    return d->onDevice([](PortSession& s) { return s.transport().runningRate(); });
}

int UartixUnixBase::readUntil(void* data, int size, std::string_view delimiter, int msecs, int& count)
{
    return d->readUntil(data, size, delimiter, msecs, count);
}

int UartixUnixBase::readFrame(void* data, int size, int msecs, int& count)
{
    return d->readFrame(data, size, msecs, count);
}

int UartixUnixBase::peekData(ReadView& view)
{
    Private::Call call(*d);
    return d->view(view);
}

int UartixUnixBase::consumeData(int count)
{
    Private::Call call(*d);
    return d->consume(count);
}

int UartixUnixBase::getReceiveDescriptor()
{
    return d->receiveDescriptor();
}

int UartixUnixBase::runReceivePass()
{
    Private::Call call(*d);
    return d->callerPass();
}

unsigned int UartixUnixBase::getReadBufferCapacity() const
{
    return d->buffer.limit();
}

bool UartixUnixBase::reconfigure()
{
    const uartix_detail::PortSettings settings = d->settings.snapshot();
    if (d->lifecycle.refusesRate(settings))
        return false;
    Private::Call call(*d);
    return d->calls.reconfigure(d->lifecycle.current(), settings);
}

std::string UartixUnixBase::getLastErrorString() const
{
    const uartix_detail::ErrorRecord::Cause cause = d->errors.cause();
    return uartix_detail::errorText(cause.code, cause.systemError, cause.reason, getPortName(), fd.load() != -1);
}

bool UartixUnixBase::discardUntilQuiet(unsigned int quietMs, int timeoutMs)
{
    if (quietMs == 0 || timeoutMs < -1)
    {
        d->errors.record(InvalidParameterError, 0);
        return false;
    }
    Private::Call call(*d);
    std::shared_ptr<PortSession> session = d->lifecycle.current();
    if (!session)
    {
        d->errors.record(NotOpenError, 0);
        return false;
    }
    if (d->calls.discardUntilQuiet(session, quietMs, timeoutMs))
        return true;
    // A close meanwhile ends the wait with nothing recorded by the wait itself.
    if (session->stopping())
        d->errors.record(NotOpenError, 0);
    return false;
}

int UartixUnixBase::writeDataWithTimeout(const void* data, int size, int msecs)
{
    if (size < 0 || (data == nullptr && size > 0) || msecs < -1)
        return -1;
    Private::Call call(*d);
    std::shared_ptr<PortSession> session = d->lifecycle.current();
    if (!session)
    {
        d->errors.record(NotOpenError, 0);
        return -1;
    }
    return d->calls.writeAll(*session, static_cast<const char*>(data), size, msecs);
}

