// What both parts of the serve phase share.
#include "ServeSupport.h"

#include <sys/socket.h>

#include "Results.h"
#include "Support.h"

namespace bench
{

using Server = ServedPorts::Server;

const char* serverImpl(Server server)
{
    switch (server)
    {
    case Server::Uartix:
        return "uartix_serve";
    case Server::UartixShared:
        return "uartix_serve_shared";
    case Server::Ser2Net:
        return "ser2net";
    case Server::OwnPort:
        break;
    }
    return "uartix_own_port";
}

void drainSocket(int fd)
{
    char block[4096];
    while (::recv(fd, block, sizeof block, MSG_DONTWAIT) > 0)
    {
    }
}

// CPU per wall second of every process in @p procs at once, over @p seconds.
std::vector<double> idleCpu(const std::vector<const ServedPorts*>& procs, double seconds)
{
    sleepSeconds(0.2); // what the last bytes set going settles
    std::vector<double> before;
    for (const ServedPorts* p : procs)
        before.push_back(p->cpuSeconds());
    const double t0 = wallSeconds();
    sleepSeconds(seconds);
    const double wall = wallSeconds() - t0;
    std::vector<double> perSecond;
    for (std::size_t i = 0; i < procs.size(); ++i)
        perSecond.push_back((procs[i]->cpuSeconds() - before[i]) / wall);
    return perSecond;
}

void reportVsSer2Net(const std::string& impl, const std::string& metric)
{
    const Figure* ours = findFigure(impl, metric);
    const Figure* theirs = findFigure("ser2net", metric);
    if (ours != nullptr && theirs != nullptr && theirs->value > 0.0)
        report(impl, metric + "_ratio", ours->value / theirs->value, "x_ser2net");
}

} // namespace bench
