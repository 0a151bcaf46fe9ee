// The settings the POSIX backend stores, one at a time or as one value:
// setters store, openPort() and reconfigure() apply. Guarded by the settings
// lock, never the port lock, so that no setter waits behind a read.

#include "Uartix/SerialPortUnixBase.h"

#include <algorithm>
#include <climits>
#include <string>

#include "backend/SerialPortUnixBasePrivate.h"

using namespace tovenar;
using uartix_detail::PortSession;

// Stores all seven settings under a single hold of the settings lock, so a concurrent snapshot()
// sees either the old set or the new one. The ring is replaced before a waiting receive thread is
// signalled; the other way round it could wake, find the old ring still full and wait again.
void UartixUnixBase::init(std::string portName, int baudRate, Parity parity, DataBits dataBits,
                          StopBits stopbits, FlowControl flowControl, unsigned int readBufferSize)
{
    uartix_detail::PortSettings settings;
    settings.name = std::move(portName);
    settings.baudRate = baudRate;
    settings.parity = parity;
    settings.dataBits = dataBits;
    settings.stopbits = stopbits;
    settings.flowControl = flowControl;
    settings.readBufferSize = readBufferSize;
    d->settings.setAll(settings);
    // Replaced under the ring lock, so a running receive thread simply
    // stores into the new ring from its next pass on.
    d->buffer.replace(readBufferSize);
    // A receive thread waiting for room in the old, full ring has it now.
    std::shared_ptr<PortSession> session = d->lifecycle.current();
    // The session is null when there is no current one; the shared_ptr keeps it alive while it is
    // signalled.
    if (session && session->wantsRoom.load())
        session->signalRoom();
}

void UartixUnixBase::setReadIntervalTimeout(unsigned int msecs)
{
    // An atomic outside the settings lock. The value goes in before the interval is switched to
    // milliseconds.
    m_readIntervalTimeoutMS.store(msecs, std::memory_order_relaxed);
    d->interval.useMilliseconds();
}

void UartixUnixBase::setMinByteReadNotify(unsigned int minByteReadNotify)
{
    m_minByteReadNotify.store(minByteReadNotify, std::memory_order_relaxed);
}

void UartixUnixBase::setPortName(std::string portName)
{
    // The field passed here is one that the settings object also refers to, so snapshot() and
    // init() see the same storage. Touching the member directly would bypass the lock.
    d->settings.store(m_portName, portName);
}

std::string UartixUnixBase::getPortName() const
{
    // load() returns by value, so the caller gets its own string, copied while the lock was held.
    return d->settings.load(m_portName);
}

void UartixUnixBase::setBaudRate(int baudRate)
{
    d->settings.store(m_baudRate, baudRate);
}

int UartixUnixBase::getBaudRate() const
{
    return d->settings.load(m_baudRate);
}

void UartixUnixBase::setParity(Parity parity)
{
    d->settings.store(m_parity, parity);
}

Parity UartixUnixBase::getParity() const
{
    return d->settings.load(m_parity);
}

void UartixUnixBase::setDataBits(DataBits dataBits)
{
    d->settings.store(m_dataBits, dataBits);
}

DataBits UartixUnixBase::getDataBits() const
{
    return d->settings.load(m_dataBits);
}

void UartixUnixBase::setStopBits(StopBits stopbits)
{
    d->settings.store(m_stopbits, stopbits);
}

StopBits UartixUnixBase::getStopBits() const
{
    return d->settings.load(m_stopbits);
}

void UartixUnixBase::setFlowControl(FlowControl flowControl)
{
    d->settings.store(m_flowControl, flowControl);
}

FlowControl UartixUnixBase::getFlowControl() const
{
    return d->settings.load(m_flowControl);
}

void UartixUnixBase::setReadBufferSize(unsigned int size)
{
    // Stores the number only: unlike init(), this leaves the current ring in place.
    d->settings.store(m_readBufferSize, size);
}

unsigned int UartixUnixBase::getReadBufferSize() const
{
    return d->settings.load(m_readBufferSize);
}

void UartixUnixBase::setDtr(bool set)
{
    // The wanted state is an int with three meanings: -1 for no request, 0 for off, 1 for on.
    d->driveLine(ModemLineDtr, d->lifecycle.wantDtr, set);
}

void UartixUnixBase::setRts(bool set)
{
    d->driveLine(ModemLineRts, d->lifecycle.wantRts, set);
}

void UartixUnixBase::setAutoReconnect(bool enable)
{
    d->reconnector.setEnabled(enable);
}

bool UartixUnixBase::isAutoReconnect() const
{
    return d->reconnector.enabled();
}

void UartixUnixBase::setExclusiveAccess(bool exclusive)
{
    d->lifecycle.exclusive = exclusive;
}

bool UartixUnixBase::getExclusiveAccess() const
{
    return d->lifecycle.exclusive.load();
}

void UartixUnixBase::setReadIntervalTimeoutUs(unsigned int usecs)
{
    d->interval.setMicroseconds(usecs);
}

void UartixUnixBase::setReadIntervalCharacters(double characters, bool modbusRule)
{
    d->interval.setCharacters(characters, modbusRule);
}

unsigned long long UartixUnixBase::getReadIntervalTimeoutUs()
{
    return d->intervalUs();
}

unsigned long long UartixUnixBase::characterTimeUs(double characters, bool modbusRule)
{
    // One snapshot supplies the line settings, so the result cannot mix values from before and
    // after a concurrent init().
    return uartix_detail::QuietInterval::characterTimeUs(characters, modbusRule, d->settings.snapshot());
}

unsigned int UartixUnixBase::getReadIntervalTimeout()
{
    // Rounds up, so that a short interval is not reported as none: 1 us gives 1 ms, 1750 us gives
    // 2 ms, and 0 stays 0. Results beyond unsigned int are held at UINT_MAX.
    return static_cast<unsigned int>(std::min<unsigned long long>((d->intervalUs() + 999ULL) / 1000ULL, UINT_MAX));
}

void UartixUnixBase::setReceiveThreadEnabled(bool enabled)
{
    d->lifecycle.ownThread = enabled;
}

bool UartixUnixBase::isReceiveThreadEnabled() const
{
    return d->lifecycle.ownThread.load();
}

void UartixUnixBase::setSharedReceiveLoop(bool shared)
{
    d->lifecycle.pooled = shared;
}

bool UartixUnixBase::isSharedReceiveLoop() const
{
    return d->lifecycle.pooled.load();
}

namespace
{

tovenar::AtOpen atOpen(int wanted)
{
    return wanted < 0 ? tovenar::AtOpen::Keep : wanted ? tovenar::AtOpen::On : tovenar::AtOpen::Off;
}

} // namespace

UartixSettings UartixUnixBase::getSettings() const
{
    // The seven line settings come from one locked snapshot and agree with each other. The values
    // after them are read one at a time, so a setter running meanwhile may show in some and not in
    // others.
    const uartix_detail::PortSettings line = d->settings.snapshot();
    UartixSettings s;
    s.portName = line.name;
    s.baudRate = line.baudRate;
    s.parity = line.parity;
    s.dataBits = line.dataBits;
    s.stopBits = line.stopbits;
    s.flowControl = line.flowControl;
    s.readBufferSize = line.readBufferSize;
    s.operateMode = m_operateMode.load(std::memory_order_relaxed);
    s.exclusiveAccess = d->lifecycle.exclusive.load();
    s.dtrAtOpen = atOpen(d->lifecycle.wantDtr.load());
    s.rtsAtOpen = atOpen(d->lifecycle.wantRts.load());
    s.hangUpOnClose = atOpen(d->lifecycle.wantHangUp.load());
    s.readInterval = d->interval.given(m_readIntervalTimeoutMS.load(std::memory_order_relaxed));
    s.minByteReadNotify = m_minByteReadNotify.load(std::memory_order_relaxed);
    s.receiveDriver = getReceiveDriver();
    s.autoReconnect = isAutoReconnect();
    return s;
}

// Applies the parts in turn through the single setters, not as one atomic step: another thread can
// see the new line settings together with the old receive driver.
void UartixUnixBase::setSettings(const UartixSettings& s)
{
    init(s.portName, s.baudRate, s.parity, s.dataBits, s.stopBits, s.flowControl, s.readBufferSize);
    setOperateMode(s.operateMode);
    setExclusiveAccess(s.exclusiveAccess);
    // Each as its setter has it: kept for the next open, and driven now on
    // an open port. Keep asks for nothing, as before any setter was called.
    const auto line = [this](AtOpen wanted, std::atomic<int>& want, void (UartixUnixBase::*set)(bool)) {
        if (wanted == AtOpen::Keep)
            want = -1;
        else
            (this->*set)(wanted == AtOpen::On);
    };
    line(s.dtrAtOpen, d->lifecycle.wantDtr, &UartixUnixBase::setDtr);
    line(s.rtsAtOpen, d->lifecycle.wantRts, &UartixUnixBase::setRts);
    // Handled apart from the two lines above because setHangUpOnClose() returns bool and does not
    // fit the helper's pointer to a void member.
    if (s.hangUpOnClose == AtOpen::Keep)
        d->lifecycle.wantHangUp = -1;
    else
        setHangUpOnClose(s.hangUpOnClose == AtOpen::On);
    // Negative values become 0, and so does NaN, since its comparison is false. Converting either
    // to unsigned below would be undefined.
    const double value = s.readInterval.value > 0.0 ? s.readInterval.value : 0.0;
    switch (s.readInterval.unit)
    {
    case IntervalUnit::Microseconds:
        // Held at the largest 32-bit value before the cast: 5000000000.0 becomes 4294967295. A
        // fraction is dropped, so 1.9 becomes 1.
        setReadIntervalTimeoutUs(static_cast<unsigned int>(std::min(value, 4294967295.0)));
        break;
    case IntervalUnit::Characters:
        // Passed on as a double, so fractions such as 3.5 characters survive.
        setReadIntervalCharacters(value, s.readInterval.modbusRule);
        break;
    case IntervalUnit::Milliseconds:
    // A unit outside the enumeration is taken as milliseconds.
    default:
        setReadIntervalTimeout(static_cast<unsigned int>(std::min(value, 4294967295.0)));
        break;
    }
    setMinByteReadNotify(s.minByteReadNotify);
    setReceiveDriver(s.receiveDriver);
    setAutoReconnect(s.autoReconnect);
}

void UartixUnixBase::setReceiveDriver(ReceiveDriver driver)
{
    // The pool serves only ports that have the receive thread on, so the
    // two flags say the same as the one choice.
    d->lifecycle.pooled = driver == ReceiveDriver::SharedLoop;
    // SharedLoop sets both flags, OwnThread only this one, and Caller clears both.
    d->lifecycle.ownThread = driver != ReceiveDriver::Caller;
}

ReceiveDriver UartixUnixBase::getReceiveDriver() const
{
    // This flag decides first: pooled set while the receive thread is off still reads as Caller.
    if (!d->lifecycle.ownThread.load())
        return ReceiveDriver::Caller;
    return d->lifecycle.pooled.load() ? ReceiveDriver::SharedLoop : ReceiveDriver::OwnThread;
}

bool UartixUnixBase::setHangUpOnClose(bool on)
{
    // Stored before the device is asked, so the wish stays for later even when the call fails.
    // Without a session that is all there is to do, and the result is true; otherwise it is true
    // only when the device call returns 0.
    d->lifecycle.wantHangUp = on ? 1 : 0;
    if (!d->lifecycle.current())
        return true;
    return d->onDevice([&](PortSession& s) { return s.transport().setHangUpOnClose(on); }) == 0;
}
