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

bool UartixInfo::describePort(const std::string& portName, SerialPortInfo& info,
                              const std::string& sysfsRoot, const std::string& devRoot)
{
    return UartixInfoUnixBase::describePort(portName, info, sysfsRoot, devRoot);
}

} // namespace tovenar
