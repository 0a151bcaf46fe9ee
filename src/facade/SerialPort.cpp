#include "Uartix/SerialPort.h"

#include "Uartix/SerialPortUnixBase.h"

#include <algorithm>
#include <climits>

#include "support/Deadline.h"
#include "support/Diagnostics.h"
#include "support/NotificationThread.h"

namespace tovenar
{

namespace
{

const char kVersionText[] = "https://github.com/uartix/uartix - V4.2.1.221107";

typedef sigslot::signal0<sigslot::multi_threaded_local> Signal;

// A read into @p text that grows it while @p read fills it, up to
// @p maxSize bytes, all within one deadline of @p msecs.
template <class Read>
int readIntoString(std::string& text, std::size_t maxSize, int msecs, const Read& read)
{
    const uartix_detail::Deadline deadline(msecs);
    const std::size_t most = std::min<std::size_t>(maxSize, INT_MAX);
    std::size_t room = std::min<std::size_t>(most, 256);
    int count = 0;
    for (;;)
    {
        text.resize(room);
        const int why = read(&text[0], static_cast<int>(room), deadline.remainingMs(), count);
        if (why != BufferFullError || room >= most)
        {
            text.resize(static_cast<std::size_t>(count));
            return why;
        }
        room = std::min(room * 2, most);
    }
}

} // namespace

Uartix::Uartix() : Uartix(std::string()) {}

Uartix::Uartix(const std::string& portName) : p_serialPortBase(nullptr), p_timer(nullptr)
{
    auto* backend = new UartixUnixBase(portName);
    p_serialPortBase = backend;
    p_timer = new ITimer<Signal>();
    p_serialPortBase->setReadIntervalTimeout(0);
    p_serialPortBase->setMinByteReadNotify(1);
    backend->readReady.connect(this, &Uartix::onReadReady);
    backend->deviceLost.connect(this, &Uartix::onDeviceLost);
    backend->deviceRestored.connect(this, &Uartix::onDeviceRestored);
    m_lineQuiet.connect(this, &Uartix::onLineQuiet);
}

Uartix::~Uartix()
{
    // No onReadReady runs or starts after this, so the timer cannot be
    // started again; then the pending timed emission ends before the
    // backend goes, so no slot on the timer thread reaches a dying backend.
    disconnect_all();
    if (p_timer)
        p_timer->stop();
    if (p_serialPortBase)
    {
        // The backend closes an open port, joining its receive thread.
        delete p_serialPortBase;
        p_serialPortBase = nullptr;
    }
    if (p_timer)
    {
        delete p_timer;
        p_timer = nullptr;
    }
}

void Uartix::init(std::string portName, int baudRate, Parity parity, DataBits dataBits,
                  StopBits stopbits, FlowControl flowControl, unsigned int readBufferSize)
{
    if (p_serialPortBase)
        p_serialPortBase->init(portName, baudRate, parity, dataBits, stopbits, flowControl,
                               readBufferSize);
}

void Uartix::setOperateMode(OperateMode operateMode)
{
    if (p_serialPortBase)
        p_serialPortBase->setOperateMode(operateMode);
}

bool Uartix::open()
{
    return p_serialPortBase ? p_serialPortBase->openPort() : false;
}

void Uartix::close()
{
    if (!p_serialPortBase)
        return;
    // The backend knows whether this thread may wait for its threads.
    p_serialPortBase->closePort();
    // Its receive threads have ended, so none can start the countdown again:
    // a pending timed readReady is called off. A slot on a timer or receive
    // thread may not wait for a timer thread, which may be waiting for it.
    if (p_timer && !uartix_detail::onNotificationThread())
        p_timer->stop();
}

bool Uartix::isOpened()
{
    return p_serialPortBase ? p_serialPortBase->isOpened() : false;
}

int Uartix::connectReadEvent(UartixListener* event)
{
    return p_serialPortBase ? p_serialPortBase->connectReadEvent(event) : -1;
}

int Uartix::disconnectReadEvent()
{
    return p_serialPortBase ? p_serialPortBase->disconnectReadEvent() : -1;
}

int Uartix::readData(void* data, int size)
{
    return p_serialPortBase ? p_serialPortBase->readData(data, size) : -1;
}

int Uartix::readAllData(void* data)
{
    return p_serialPortBase ? p_serialPortBase->readAllData(data) : -1;
}

int Uartix::readLineData(void* data, int size)
{
    return p_serialPortBase ? p_serialPortBase->readLineData(data, size) : -1;
}

int Uartix::writeData(const void* data, int size)
{
    return p_serialPortBase ? p_serialPortBase->writeData(data, size) : -1;
}

void Uartix::setDebugModel(bool isDebug)
{
    if (p_serialPortBase)
        p_serialPortBase->setDebugModel(isDebug);
}

void Uartix::setReadIntervalTimeout(unsigned int msecs)
{
    if (p_serialPortBase)
        p_serialPortBase->setReadIntervalTimeout(msecs);
}

unsigned int Uartix::getReadIntervalTimeout()
{
    return p_serialPortBase ? p_serialPortBase->getReadIntervalTimeout() : 0;
}

void Uartix::setMinByteReadNotify(unsigned int minByteReadNotify)
{
    if (p_serialPortBase)
        p_serialPortBase->setMinByteReadNotify(minByteReadNotify);
}

int Uartix::getLastError() const
{
    return p_serialPortBase ? p_serialPortBase->getLastError() : -1;
}

void Uartix::clearError()
{
    if (p_serialPortBase)
        p_serialPortBase->clearError();
}

void Uartix::setPortName(std::string portName)
{
    if (p_serialPortBase)
        p_serialPortBase->setPortName(portName);
}

std::string Uartix::getPortName() const
{
    return p_serialPortBase ? p_serialPortBase->getPortName() : std::string();
}

void Uartix::setBaudRate(int baudRate)
{
    if (p_serialPortBase)
        p_serialPortBase->setBaudRate(baudRate);
}

int Uartix::getBaudRate() const
{
    return p_serialPortBase ? p_serialPortBase->getBaudRate() : -1;
}

void Uartix::setParity(Parity parity)
{
    if (p_serialPortBase)
        p_serialPortBase->setParity(parity);
}

Parity Uartix::getParity() const
{
    return p_serialPortBase ? p_serialPortBase->getParity() : ParityNone;
}

void Uartix::setDataBits(DataBits dataBits)
{
    if (p_serialPortBase)
        p_serialPortBase->setDataBits(dataBits);
}

DataBits Uartix::getDataBits() const
{
    return p_serialPortBase ? p_serialPortBase->getDataBits() : DataBits8;
}

void Uartix::setStopBits(StopBits stopbits)
{
    if (p_serialPortBase)
        p_serialPortBase->setStopBits(stopbits);
}

StopBits Uartix::getStopBits() const
{
    return p_serialPortBase ? p_serialPortBase->getStopBits() : StopOne;
}

void Uartix::setFlowControl(FlowControl flowControl)
{
    if (p_serialPortBase)
        p_serialPortBase->setFlowControl(flowControl);
}

FlowControl Uartix::getFlowControl() const
{
    return p_serialPortBase ? p_serialPortBase->getFlowControl() : FlowNone;
}

void Uartix::setReadBufferSize(unsigned int size)
{
    if (p_serialPortBase)
        p_serialPortBase->setReadBufferSize(size);
}

unsigned int Uartix::getReadBufferSize() const
{
    return p_serialPortBase ? p_serialPortBase->getReadBufferSize() : static_cast<unsigned int>(-1);
}

void Uartix::setDtr(bool set)
{
    if (p_serialPortBase)
        p_serialPortBase->setDtr(set);
}

void Uartix::setRts(bool set)
{
    if (p_serialPortBase)
        p_serialPortBase->setRts(set);
}

unsigned long long Uartix::getDroppedByteCount()
{
    return p_serialPortBase ? p_serialPortBase->getDroppedByteCount() : 0;
}

std::string Uartix::getVersion()
{
    return std::string(kVersionText);
}

void Uartix::onReadReady()
{
    // The backend is the one this facade made in its constructor.
    auto* backend = static_cast<UartixUnixBase*>(p_serialPortBase);
    if (!backend)
        return;
    // The backend's announcement rule decides; the countdown to the quiet
    // line is this timer's, restarted for every chunk.
    const PassAnnouncement step = backend->announcementAfterPass();
    if (step.quietUs != 0 && !p_timer)
        return;
    if (step.now)
        readReady._emit();
    if (step.quietUs == 0)
        return;
    // A countdown still waiting simply starts over: no thread per chunk.
    if (p_timer->postponeUs(step.quietUs))
        return;
    if (p_timer->isRunning())
        p_timer->stop();
    // A slot on the timer thread may have closed the port while we waited.
    if (!backend->isOpened())
        return;
    p_timer->startOnceUs(step.quietUs, &m_lineQuiet, &Signal::_emit);
}

void Uartix::onLineQuiet()
{
    if (p_serialPortBase && static_cast<UartixUnixBase*>(p_serialPortBase)->announcementWhenQuiet())
        readReady._emit();
}

void Uartix::onDeviceLost()
{
    deviceLost._emit();
}

bool Uartix::waitForReadyRead(int msecs)
{
    return p_serialPortBase ? p_serialPortBase->waitForReadyRead(msecs) : false;
}

int Uartix::readDataWithTimeout(void* data, int size, int msecs)
{
    return p_serialPortBase ? p_serialPortBase->readDataWithTimeout(data, size, msecs) : -1;
}

void Uartix::setDiagnosticHandler(std::function<void(const std::string&)> handler)
{
    uartix_detail::setDiagnosticHandler(std::move(handler));
}

// Line control: each forwards to the backend; without one there is nothing
// to control.

int Uartix::getModemLines()
{
    return p_serialPortBase ? p_serialPortBase->getModemLines() : -1;
}

bool Uartix::sendBreak(unsigned int msecs)
{
    return p_serialPortBase ? p_serialPortBase->sendBreak(msecs) : false;
}

bool Uartix::setBreakEnabled(bool on)
{
    return p_serialPortBase ? p_serialPortBase->setBreakEnabled(on) : false;
}

bool Uartix::discardBuffers(BufferDirection direction)
{
    return p_serialPortBase ? p_serialPortBase->discardBuffers(direction) : false;
}

bool Uartix::drainOutput()
{
    return p_serialPortBase ? p_serialPortBase->drainOutput() : false;
}

int Uartix::bytesAvailable()
{
    return p_serialPortBase ? p_serialPortBase->bytesAvailable() : -1;
}

int Uartix::bytesToWrite()
{
    return p_serialPortBase ? p_serialPortBase->bytesToWrite() : -1;
}

void Uartix::setExclusiveAccess(bool exclusive)
{
    if (p_serialPortBase)
        p_serialPortBase->setExclusiveAccess(exclusive);
}

bool Uartix::getExclusiveAccess() const
{
    return p_serialPortBase ? p_serialPortBase->getExclusiveAccess() : false;
}

bool Uartix::setRs485(const Rs485Settings& settings)
{
    return p_serialPortBase ? p_serialPortBase->setRs485(settings) : false;
}

bool Uartix::setLowLatency(bool on)
{
    return p_serialPortBase ? p_serialPortBase->setLowLatency(on) : false;
}

int Uartix::getLastSystemError() const
{
    return p_serialPortBase ? p_serialPortBase->getLastSystemError() : 0;
}

void Uartix::setAutoReconnect(bool enable)
{
    if (p_serialPortBase)
        p_serialPortBase->setAutoReconnect(enable);
}

bool Uartix::isAutoReconnect() const
{
    return p_serialPortBase ? p_serialPortBase->isAutoReconnect() : false;
}

void Uartix::onDeviceRestored()
{
    deviceRestored._emit();
}

bool Uartix::isWaitingForDevice() const
{
    return p_serialPortBase ? p_serialPortBase->isWaitingForDevice() : false;
}

bool Uartix::getLineErrorCounts(LineErrorCounts& counts)
{
    return p_serialPortBase ? p_serialPortBase->getLineErrorCounts(counts) : false;
}

int Uartix::getActualBaudRate()
{
    return p_serialPortBase ? p_serialPortBase->getActualBaudRate() : -1;
}

// The quiet interval in finer units, and reads that end where asked.

void Uartix::setReadIntervalTimeoutUs(unsigned int usecs)
{
    if (p_serialPortBase)
        p_serialPortBase->setReadIntervalTimeoutUs(usecs);
}

void Uartix::setReadIntervalCharacters(double characters, bool modbusRule)
{
    if (p_serialPortBase)
        p_serialPortBase->setReadIntervalCharacters(characters, modbusRule);
}

unsigned long long Uartix::getReadIntervalTimeoutUs()
{
    return p_serialPortBase ? p_serialPortBase->getReadIntervalTimeoutUs() : 0;
}

unsigned long long Uartix::characterTimeUs(double characters, bool modbusRule)
{
    return p_serialPortBase ? p_serialPortBase->characterTimeUs(characters, modbusRule) : 0;
}

int Uartix::readUntil(void* data, int size, std::string_view delimiter, int msecs, int& count)
{
    return p_serialPortBase ? p_serialPortBase->readUntil(data, size, delimiter, msecs, count) : NotOpenError;
}

int Uartix::readUntil(std::string& text, std::string_view delimiter, int msecs, std::size_t maxSize)
{
    return readIntoString(text, maxSize, msecs, [&](char* data, int size, int ms, int& count) {
        return readUntil(data, size, delimiter, ms, count);
    });
}

int Uartix::readLine(std::string& line, int msecs, bool crlf)
{
    return readUntil(line, crlf ? "\r\n" : "\n", msecs);
}

int Uartix::readFrame(void* data, int size, int msecs, int& count)
{
    return p_serialPortBase ? p_serialPortBase->readFrame(data, size, msecs, count) : NotOpenError;
}

int Uartix::readFrame(std::string& frame, int msecs)
{
    return readIntoString(frame, getReadBufferCapacity(), msecs, [&](char* data, int size, int ms, int& count) {
        return readFrame(data, size, ms, count);
    });
}

int Uartix::writeData(std::string_view data)
{
    if (data.size() > static_cast<std::size_t>(INT_MAX))
        return -1;
    return writeData(data.data(), static_cast<int>(data.size()));
}

int Uartix::peekData(ReadView& view)
{
    return p_serialPortBase ? p_serialPortBase->peekData(view) : -1;
}

int Uartix::consumeData(int count)
{
    return p_serialPortBase ? p_serialPortBase->consumeData(count) : -1;
}

void Uartix::setReceiveThreadEnabled(bool enabled)
{
    if (p_serialPortBase)
        p_serialPortBase->setReceiveThreadEnabled(enabled);
}

bool Uartix::isReceiveThreadEnabled() const
{
    return p_serialPortBase ? p_serialPortBase->isReceiveThreadEnabled() : true;
}

int Uartix::getReceiveDescriptor()
{
    return p_serialPortBase ? p_serialPortBase->getReceiveDescriptor() : -1;
}

int Uartix::runReceivePass()
{
    return p_serialPortBase ? p_serialPortBase->runReceivePass() : -1;
}

void Uartix::setSharedReceiveLoop(bool shared)
{
    if (p_serialPortBase)
        p_serialPortBase->setSharedReceiveLoop(shared);
}

bool Uartix::isSharedReceiveLoop() const
{
    return p_serialPortBase ? p_serialPortBase->isSharedReceiveLoop() : false;
}

unsigned int Uartix::getReadBufferCapacity() const
{
    return p_serialPortBase ? p_serialPortBase->getReadBufferCapacity() : 0u;
}

UartixSettings Uartix::getSettings() const
{
    return p_serialPortBase ? p_serialPortBase->getSettings() : UartixSettings();
}

void Uartix::setSettings(const UartixSettings& settings)
{
    if (p_serialPortBase)
        p_serialPortBase->setSettings(settings);
}

void Uartix::setReceiveDriver(ReceiveDriver driver)
{
    if (p_serialPortBase)
        p_serialPortBase->setReceiveDriver(driver);
}

ReceiveDriver Uartix::getReceiveDriver() const
{
    return p_serialPortBase ? p_serialPortBase->getReceiveDriver() : ReceiveDriver::OwnThread;
}

bool Uartix::reconfigure()
{
    return p_serialPortBase ? p_serialPortBase->reconfigure() : false;
}

std::string Uartix::getLastErrorString() const
{
    return p_serialPortBase ? p_serialPortBase->getLastErrorString() : std::string();
}

bool Uartix::setHangUpOnClose(bool on)
{
    return p_serialPortBase ? p_serialPortBase->setHangUpOnClose(on) : false;
}

bool Uartix::discardUntilQuiet(unsigned int quietMs, int timeoutMs)
{
    return p_serialPortBase ? p_serialPortBase->discardUntilQuiet(quietMs, timeoutMs) : false;
}

int Uartix::writeDataWithTimeout(const void* data, int size, int msecs)
{
    return p_serialPortBase ? p_serialPortBase->writeDataWithTimeout(data, size, msecs) : -1;
}

} // namespace tovenar
