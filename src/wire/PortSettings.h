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

    /// Half bits on the line for one character: start, data, parity (any
    /// but none sends one, mark and space too) and stop, where 1.5 stop
    /// bits are three halves.
    unsigned int halfBitsPerCharacter() const
    {
        const unsigned int data = dataBits >= tovenar::DataBits5 && dataBits <= tovenar::DataBits8
                                      ? static_cast<unsigned int>(dataBits)
                                      : 8u;
        const unsigned int parityBit = parity == tovenar::ParityOdd || parity == tovenar::ParityEven ||
                                               parity == tovenar::ParityMark || parity == tovenar::ParitySpace
                                           ? 1u
                                           : 0u;
        const unsigned int stopHalves =
            stopbits == tovenar::StopTwo ? 4u : stopbits == tovenar::StopOneAndHalf ? 3u : 2u;
        return 2u * (1u + data + parityBit) + stopHalves;
    }

    /// Whole bits for one character, a half bit rounded up, so that a wait
    /// for the line never ends before the character is out.
    unsigned int bitsPerCharacter() const { return (halfBitsPerCharacter() + 1u) / 2u; }
};

} // namespace uartix_detail

#endif // UARTIX_PORTSETTINGS_H
