// A consumer of the installed library: it only sees the installed headers
// and links the installed shared library. Exits 0 when every check holds.
#include "Uartix/SerialPort.h"
#include "Uartix/SerialPortInfo.h"

#include <cstdio>
#include <string>
#include <vector>

#ifndef UARTIX_EXPECTED_VERSION
#error "build with -DUARTIX_EXPECTED_VERSION=\"<package version>\""
#endif

namespace {

int failures = 0;

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "consumer: FAILED: %s\n", what);
        ++failures;
    }
}

} // namespace

int main()
{
    tovenar::Uartix port("/nonexistent");

    // The version text must come from the same release as the package
    // metadata that found it.
    const std::string version = port.getVersion();
    std::printf("%s\n", version.c_str());
    check(version.find(std::string(" - V") + UARTIX_EXPECTED_VERSION) != std::string::npos,
          "version text matches the package version");

    const std::vector<tovenar::SerialPortInfo> ports = tovenar::UartixInfo::availablePortInfos();
    std::printf("%zu port(s)\n", ports.size());
    for (const tovenar::SerialPortInfo& info : ports)
        check(info.portName.rfind("/dev/", 0) == 0, "every listed port is a /dev path");

    check(!port.open(), "opening a missing device fails");
    check(port.getLastError() == tovenar::OpenError, "the failure is recorded as OpenError");
    check(!port.isOpened(), "the port stays closed");

    if (failures != 0)
        return 1;
    std::printf("consumer: all checks passed\n");
    return 0;
}
