// `uartix serve`: shares local ports on the network until a signal.
#ifndef UARTIX_TOOL_PORTSERVER_H
#define UARTIX_TOOL_PORTSERVER_H

#include <utility>
#include <vector>

#include "LineSettings.h"
#include "ServeOptions.h"

class PortServer
{
public:
    /// One port and how to serve it.
    using Job = std::pair<LineSettings, ServeOptions>;

    explicit PortServer(std::vector<Job> jobs);

    /// 0 once a signal ended it; 1 when a port or an address failed (the
    /// others are then stopped too), 2 for a malformed address.
    int run();

private:
    std::vector<Job> m_jobs;
};

#endif // UARTIX_TOOL_PORTSERVER_H
