/**
 * @file PortSettings.h
 * @brief The seven stored settings of a port, as one open takes them.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_PORTSETTINGS_H
#define UARTIX_PORTSETTINGS_H

#include <string>

#include "Uartix/SerialPort_global.h"

namespace uartix_detail
{

struct PortSettings
{
    std::string name;
    int baudRate = 9600;
    tovenar::Parity parity = tovenar::ParityNone;
    tovenar::DataBits dataBits = tovenar::DataBits8;
    tovenar::StopBits stopbits = tovenar::StopOne;
    tovenar::FlowControl flowControl = tovenar::FlowNone;
    unsigned int readBufferSize = 4096;

    /// Bits on the line for one character: start, data, parity, stop.
    unsigned int bitsPerCharacter() const
    {
        const unsigned int data = dataBits >= tovenar::DataBits5 && dataBits <= tovenar::DataBits8
                                      ? static_cast<unsigned int>(dataBits)
                                      : 8u;
        // Mark and space parity send a parity bit too, of a fixed value.
        const unsigned int parityBit = parity == tovenar::ParityNone ? 0u : 1u;
        const unsigned int stop = stopbits == tovenar::StopTwo ? 2u : 1u;
        return 1u + data + parityBit + stop;
    }
};

} // namespace uartix_detail

#endif // UARTIX_PORTSETTINGS_H
