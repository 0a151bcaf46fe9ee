#include "Uartix/SerialPortWatcher.h"

#include "Uartix/SerialPortWatcherUnixBase.h"

namespace tovenar
{

UartixWatcher::UartixWatcher() : p_watcherBase(new UartixWatcherUnixBase())
{
    p_watcherBase->portAppeared.connect(this, &UartixWatcher::onPortAppeared);
    p_watcherBase->portDisappeared.connect(this, &UartixWatcher::onPortDisappeared);
}

UartixWatcher::~UartixWatcher()
{
    // The backend joins its thread first, so a slot still running reaches
    // this object's signals while they are alive.
    delete p_watcherBase;
    p_watcherBase = nullptr;
}

bool UartixWatcher::start()
{
    return p_watcherBase->start();
}

void UartixWatcher::stop()
{
    p_watcherBase->stop();
}

bool UartixWatcher::isRunning() const
{
    return p_watcherBase->isRunning();
}

std::vector<SerialPortInfo> UartixWatcher::portInfos() const
{
    return p_watcherBase->portInfos();
}

int UartixWatcher::getLastError() const
{
    return p_watcherBase->getLastError();
}

void UartixWatcher::onPortAppeared(const SerialPortInfo& info)
{
    portAppeared._emit(info);
}

void UartixWatcher::onPortDisappeared(const SerialPortInfo& info)
{
    portDisappeared._emit(info);
}

} // namespace tovenar
