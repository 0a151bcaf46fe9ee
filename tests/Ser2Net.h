// A real ser2net serving one pseudo-terminal of the test on a free loopback
// port, started and stopped by the test. It is never given any other device.
#ifndef UARTIX_TESTS_SER2NET_H
#define UARTIX_TESTS_SER2NET_H

#include <string>

#include "Ser2NetServer.h"

namespace testsupport
{

class Ser2Net : public Ser2NetServer
{
public:
    enum Mode
    {
        Raw,    ///< socket://
        Telnet  ///< rfc2217://
    };

    /// Serves @p ptyPath (a pseudo-terminal the test made) on 127.0.0.1,
    /// at 9600 8N1 unless a client says otherwise.
    Ser2Net(const std::string& ptyPath, Mode mode)
        : Ser2NetServer(ptyPath, mode == Telnet, "9600n81", "uartixtest")
    {
    }
};

} // namespace testsupport

#endif // UARTIX_TESTS_SER2NET_H
