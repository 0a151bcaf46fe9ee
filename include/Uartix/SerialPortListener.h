/**
 * @file SerialPortListener.h
 * @brief Interface of a read-event listener that an application may register
 *        with a port through connectReadEvent().
 *
 * The port stores the registered listener and never calls it: data-ready
 * notices reach applications through the port's readReady signal alone.
 * The application owns the listener and keeps it alive while registered.
 */
#ifndef UARTIX_SERIALPORTLISTENER_H
#define UARTIX_SERIALPORTLISTENER_H

#include "Uartix/SerialPort_global.h"

namespace tovenar
{

/// A read-event listener for connectReadEvent(); the port stores it and
/// never calls it.
class UARTIX_API UartixListener
{
public:
    virtual ~UartixListener() = default;

    /// A chunk of @p size bytes at @p data. Does nothing unless overridden.
    virtual void onReadEvent(const char* data, unsigned int size)
    {
        (void)data;
        (void)size;
    }
};

} // namespace tovenar

#endif // UARTIX_SERIALPORTLISTENER_H
