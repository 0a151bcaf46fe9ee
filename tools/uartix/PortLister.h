// `uartix list`: the machine's serial ports as the library finds them.
#ifndef UARTIX_TOOL_PORTLISTER_H
#define UARTIX_TOOL_PORTLISTER_H

#include <ostream>
#include <string>
#include <vector>

#include "ConsolePorts.h"
#include "OwnTerminals.h"
#include "Uartix/SerialPort_global.h"

class PortLister
{
public:
    /// The terminals of the calling session are told as it is at construction.
    explicit PortLister(std::vector<tovenar::SerialPortInfo> ports);

    /// One line per port, its path and kind, and "(this session's
    /// terminal)" or the like after one of the session's own terminals,
    /// "(the system console)" after the console;
    /// @p verbose adds the identity fields the port has, indented below it.
    void writeText(std::ostream& out, bool verbose) const;
    /// A JSON array of objects with every field; absent ids are null, and
    /// "sessionTerminal" is why the port is one of the session's
    /// terminals, or null; "systemConsole" is true on the console.
    void writeJson(std::ostream& out) const;

    bool empty() const { return m_ports.empty(); }

    static const char* kindName(tovenar::PortKind kind);

    /// The ports of @p ports to list: those that @p names names (by path,
    /// alias or bare name) when it names any, in the list's order;
    /// otherwise every port but the pseudo-terminals, which @p all keeps.
    /// A name that matches no port is put in @p unknown.
    static std::vector<tovenar::SerialPortInfo> select(const std::vector<tovenar::SerialPortInfo>& ports,
                                                       bool all, const std::vector<std::string>& names,
                                                       std::vector<std::string>& unknown);

private:
    /// What the list says after the port's kind: why it is one of the
    /// session's terminals, and that it is the system console; empty for neither.
    std::string marks(const tovenar::SerialPortInfo& port) const;

    std::vector<tovenar::SerialPortInfo> m_ports;
    OwnTerminals m_ownTerminals;
    ConsolePorts m_consolePorts;
};

#endif // UARTIX_TOOL_PORTLISTER_H
