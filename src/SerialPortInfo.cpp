/*
 * Hands both port queries to the Unix scan, which turns an exception into an empty list; an empty
 * serialNumber matches every port with the given ids.
 */
#include "Uartix/SerialPortInfo.h"

#include "Uartix/SerialPortInfoUnixBase.h"

namespace tovenar
{

UartixInfo::UartixInfo() {}

UartixInfo::~UartixInfo() {}

std::vector<SerialPortInfo> UartixInfo::availablePortInfos()
{
    return UartixInfoUnixBase::availablePortInfos();
}

std::vector<SerialPortInfo> UartixInfo::findPortInfos(int vendorId, int productId,
                                                      const std::string& serialNumber)
{
    return UartixInfoUnixBase::findPortInfos(vendorId, productId, serialNumber);
}

} // namespace tovenar
