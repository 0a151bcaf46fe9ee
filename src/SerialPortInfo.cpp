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

} // namespace tovenar
