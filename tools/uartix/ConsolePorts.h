// The system console among the ports: the ttys the kernel writes its
// messages to, as the library's port records mark them, and /dev/console
// itself. Opening one as a line garbles the console and can take over a
// login on it, so the tool marks them in its list and refuses them unless
// forced.
#ifndef UARTIX_TOOL_CONSOLEPORTS_H
#define UARTIX_TOOL_CONSOLEPORTS_H

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "Uartix/SerialPort_global.h"

class ConsolePorts
{
public:
    /// The devices of the records of @p ports that are the system console.
    explicit ConsolePorts(const std::vector<tovenar::SerialPortInfo>& ports);

    /// True when @p path (followed through links) is one of them.
    bool contains(const std::string& path) const;

private:
    std::set<dev_t> m_devices;
};

#endif // UARTIX_TOOL_CONSOLEPORTS_H
