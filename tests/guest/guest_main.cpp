// The guest test program: GoogleTest's main, and its second-process modes:
// for the exclusive-access case (--try-open PATH: exit 0 when the port
// opened, 1 when it was refused with OpenError, 2 otherwise), and a port
// waiting for its device in a process of its own (--reconnecting PATH, see
// GuestSupport.h).
#include <gtest/gtest.h>

#include <cstring>

#include "GuestSupport.h"
#include "Uartix/SerialPort.h"

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--try-open") == 0)
    {
        tovenar::Uartix::setDiagnosticHandler([](const std::string&) {});
        tovenar::Uartix port(argv[2]);
        if (port.open())
            return 0;
        return port.getLastError() == tovenar::OpenError ? 1 : 2;
    }
    if (argc == 3 && std::strcmp(argv[1], "--reconnecting") == 0)
        return guest::reconnectingPort(argv[2]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
