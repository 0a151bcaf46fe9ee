/*
 * Keeps the state a port backend builds on: atomics read and set without a lock, and a mutex
 * created and freed here that the POSIX backend borrows.
 */
#include "Uartix/SerialPortBase.h"

UartixBase::UartixBase()
    : m_lastError(tovenar::NoError)
    , m_operateMode(tovenar::AsynchronousOperate)
    , m_readIntervalTimeoutMS(50)
    , m_minByteReadNotify(1)
    , p_mutex(new tovenar::IMutex())
    , p_readEvent(nullptr)
{
}

UartixBase::UartixBase(const std::string& /*portName*/) : UartixBase() {}

UartixBase::~UartixBase()
{
    // A derived destructor has run by now, so the POSIX backend's private state, which holds a
    // reference to this mutex, is already gone.
    delete p_mutex;
    p_mutex = nullptr;
}

void UartixBase::setOperateMode(tovenar::OperateMode operateMode)
{
    m_operateMode.store(operateMode, std::memory_order_relaxed);
}

unsigned int UartixBase::getReadIntervalTimeout()
{
    return m_readIntervalTimeoutMS.load(std::memory_order_relaxed);
}

unsigned int UartixBase::getMinByteReadNotify()
{
    return m_minByteReadNotify.load(std::memory_order_relaxed);
}

int UartixBase::getLastError() const
{
    return m_lastError.load(std::memory_order_relaxed);
}

// Leaves m_lastError as it is; the POSIX backend's own clearError() records NoError.
void UartixBase::clearError() {}

int UartixBase::connectReadEvent(tovenar::UartixListener* event)
{
    // A null is refused before the store, so a listener connected earlier stays.
    if (event == nullptr)
        return tovenar::InvalidParameterError;
    p_readEvent.store(event);
    return tovenar::NoError;
}

int UartixBase::disconnectReadEvent()
{
    p_readEvent.store(nullptr);
    return tovenar::NoError;
}
