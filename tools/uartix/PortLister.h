// `uartix list`: the machine's serial ports as the library finds them.
#ifndef UARTIX_TOOL_PORTLISTER_H
#define UARTIX_TOOL_PORTLISTER_H

#include <ostream>
#include <string>
#include <vector>

#include "Uartix/SerialPort_global.h"

class PortLister
{
public:
    explicit PortLister(std::vector<tovenar::SerialPortInfo> ports);

    /// One line per port, its path and kind; @p verbose adds the identity
    /// fields the port has, indented below it.
    void writeText(std::ostream& out, bool verbose) const;
    /// A JSON array of objects with every field; absent ids are null.
    void writeJson(std::ostream& out) const;

    bool empty() const { return m_ports.empty(); }

    static const char* kindName(tovenar::PortKind kind);

private:
    std::vector<tovenar::SerialPortInfo> m_ports;
};

#endif // UARTIX_TOOL_PORTLISTER_H
