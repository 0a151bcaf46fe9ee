/**
 * @file SerialPortInfoUnixBase.h
 * @brief Port discovery on Linux: sysfs tty class plus /dev/pts/.
 *
 * Applications use tovenar::UartixInfo, which forwards here.
 */
#ifndef UARTIX_SERIALPORTINFOUNIXBASE_H
#define UARTIX_SERIALPORTINFOUNIXBASE_H

#include <string>
#include <vector>

#include "Uartix/SerialPortInfoBase.h"
#include "Uartix/SerialPort_global.h"

/// Port discovery on Linux, through sysfs and /dev/pts/; every call is
/// static.
class UARTIX_API UartixInfoUnixBase : public UartixInfoBase
{
public:
    UartixInfoUnixBase();
    ~UartixInfoUnixBase();

    /// Scans /sys/class/tty/ and /dev/pts/; see
    /// tovenar::UartixInfo::availablePortInfos() for the order and rules.
    static std::vector<tovenar::SerialPortInfo> availablePortInfos();

    /// Scans as availablePortInfos() does and keeps the matching USB ports;
    /// see tovenar::UartixInfo::findPortInfos().
    static std::vector<tovenar::SerialPortInfo> findPortInfos(
        int vendorId, int productId, const std::string& serialNumber = std::string());

    /// One port's identity from sysfs and the by-id links, opening nothing;
    /// see tovenar::UartixInfo::describePort().
    static bool describePort(const std::string& portName, tovenar::SerialPortInfo& info,
                             const std::string& sysfsRoot, const std::string& devRoot);
};

#endif // UARTIX_SERIALPORTINFOUNIXBASE_H
