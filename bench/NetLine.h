// A line of the network phase, and the pyserial client run against one.
#ifndef UARTIX_BENCH_NETLINE_H
#define UARTIX_BENCH_NETLINE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MasterEcho.h"
#include "NetClient.h"
#include "Options.h"
#include "Pty.h"
#include "Ser2NetServer.h"

namespace bench
{

// One line of the network phase: a pseudo-terminal whose master echoes,
// reached directly (no server) or through its own ser2net.
struct NetLine
{
    std::string impl;
    Pty pty;
    std::unique_ptr<testsupport::Ser2NetServer> server;
    MasterEcho echo;
    NetClient client; // last: its port closes before the echo and the server stop
    std::string name;
    std::vector<double> us;
};

// A python3 that has pyserial, or empty. The distribution's own comes
// first: python3-serial installs there, whatever python3 is first on PATH.
std::string pythonWithPyserial();

// Runs the pyserial client (pyserial_client.py) against @p line's server
// (echo running) and feeds it the stream when it asks.
void pyserialRow(NetLine& line, const std::string& python, const Options& opt,
                 std::uint64_t total);

} // namespace bench

#endif // UARTIX_BENCH_NETLINE_H
