// `uartix list`: the machine's serial ports as the library finds them.
#ifndef UARTIX_TOOL_PORTLISTER_H
#define UARTIX_TOOL_PORTLISTER_H

#include <ostream>
#include <string>
#include <vector>

#include "OwnTerminals.h"
#include "Uartix/SerialPort_global.h"

class PortLister
{
public:
    /// The terminals of the calling session are told as it is at construction.
    explicit PortLister(std::vector<tovenar::SerialPortInfo> ports);

    /// One line per port, its path and kind, and "(this session's
    /// terminal)" or the like after one of the session's own terminals;
    /// @p verbose adds the identity fields the port has, indented below it.
    void writeText(std::ostream& out, bool verbose) const;
    /// A JSON array of objects with every field; absent ids are null, and
    /// "sessionTerminal" is why the port is one of the session's
    /// terminals, or null.
    void writeJson(std::ostream& out) const;

    bool empty() const { return m_ports.empty(); }

    static const char* kindName(tovenar::PortKind kind);

private:
    std::vector<tovenar::SerialPortInfo> m_ports;
    OwnTerminals m_ownTerminals;
};

#endif // UARTIX_TOOL_PORTLISTER_H
