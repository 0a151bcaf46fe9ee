// `uartix serve`: shares one local port on the network until a signal.
#ifndef UARTIX_TOOL_PORTSERVER_H
#define UARTIX_TOOL_PORTSERVER_H

#include "LineSettings.h"
#include "ServeOptions.h"

class PortServer
{
public:
    PortServer(const LineSettings& settings, const ServeOptions& options);

    /// 0 once a signal ended it; 1 when the port or the address failed, 2
    /// for a malformed address.
    int run();

private:
    LineSettings m_settings;
    ServeOptions m_options;
};

#endif // UARTIX_TOOL_PORTSERVER_H
