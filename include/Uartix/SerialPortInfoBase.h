/**
 * @file SerialPortInfoBase.h
 * @brief Platform-neutral face of port discovery.
 *
 * Applications use tovenar::UartixInfo instead.
 */
#ifndef UARTIX_SERIALPORTINFOBASE_H
#define UARTIX_SERIALPORTINFOBASE_H

#include <string>
#include <vector>

#include "Uartix/SerialPort_global.h"

/// The shape of port discovery that each platform's class follows; it
/// holds nothing.
class UARTIX_API UartixInfoBase
{
public:
    UartixInfoBase();
    ~UartixInfoBase();

    /// The shape every platform class follows. Never defined: each platform
    /// class declares its own, which hides this one, so calling it through
    /// the base is a link error rather than a silent empty list.
    static std::vector<tovenar::SerialPortInfo> availablePortInfos();

    /// Never defined either, for the same reason.
    static std::vector<tovenar::SerialPortInfo> findPortInfos(
        int vendorId, int productId, const std::string& serialNumber = std::string());
};

#endif // UARTIX_SERIALPORTINFOBASE_H
