#include "Uartix/SerialPortInfoBase.h"

// availablePortInfos() is deliberately left undefined here; see the header.

UartixInfoBase::UartixInfoBase() {}

UartixInfoBase::~UartixInfoBase() {}
