/*
 * Prints one list of ports in two forms, text for people and a JSON array for programs. Both keep
 * the order given and ask the terminal lookup, built once at construction, whether a port belongs
 * to the session. The verbose text leaves out what is not known, while the JSON form writes the
 * same keys for every port, so a reader can rely on them being there.
 */
#include "PortLister.h"

#include <cstdio>
#include <utility>

namespace
{

std::string hexId(int id)
{
    // The mask limits the text to four digits, which fits the buffer; id 1027 becomes "0403".
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(id) & 0xFFFFu);
    return text;
}

std::string jsonString(const std::string& value)
{
    std::string out = "\"";
    for (unsigned char c : value)
    {
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += static_cast<char>(c);
        }
        else if (c < 0x20)
        {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        }
        else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

std::string jsonId(int id)
{
    // JSON has no hexadecimal numbers, so ids are decimal here: the "0403" of the text form is
    // 1027.
    return id == tovenar::NoUsbId ? "null" : std::to_string(id);
}

} // namespace

PortLister::PortLister(std::vector<tovenar::SerialPortInfo> ports)
    : m_ports(std::move(ports))
{
}

const char* PortLister::kindName(tovenar::PortKind kind)
{
    switch (kind)
    {
    case tovenar::UsbPort: return "usb";
    case tovenar::PciPort: return "pci";
    case tovenar::PlatformPort: return "platform";
    case tovenar::PseudoTerminalPort: return "pty";
    // There is no default label, so a compiler can warn when a new kind is not handled; a value
    // not listed ends up as "other".
    case tovenar::OtherPort: break;
    }
    return "other";
}

void PortLister::writeText(std::ostream& out, bool verbose) const
{
    for (const tovenar::SerialPortInfo& port : m_ports)
    {
        const std::string own = m_ownTerminals.reason(port.portName);
        out << port.portName << "  " << kindName(port.kind) << (own.empty() ? "" : "  (" + own + ")") << '\n';
        if (!verbose)
            continue;
        const auto field = [&out](const char* name, const std::string& value) {
            if (!value.empty())
                out << "    " << name << ": " << value << '\n';
        };
        // The pair is shown only when both ids are known.
        if (port.vendorId != tovenar::NoUsbId && port.productId != tovenar::NoUsbId)
            field("vid:pid", hexId(port.vendorId) + ":" + hexId(port.productId));
        field("serial", port.serialNumber);
        field("manufacturer", port.manufacturer);
        field("product", port.product);
        if (port.interfaceNumber != tovenar::NoUsbId)
            field("interface", std::to_string(port.interfaceNumber));
        field("driver", port.driver);
        field("location", port.location);
        field("by-id", port.byIdPath);
        field("description", port.description);
    }
}

void PortLister::writeJson(std::ostream& out) const
{
    out << '[';
    // The separator is written before each object and becomes a comma after the first, so none
    // trails the last one.
    const char* separator = "\n";
    for (const tovenar::SerialPortInfo& port : m_ports)
    {
        const std::string own = m_ownTerminals.reason(port.portName);
        out << separator << "  {"
            << "\"portName\": " << jsonString(port.portName)
            << ", \"kind\": " << jsonString(kindName(port.kind))
            << ", \"description\": " << jsonString(port.description)
            << ", \"vendorId\": " << jsonId(port.vendorId)
            << ", \"productId\": " << jsonId(port.productId)
            << ", \"serialNumber\": " << jsonString(port.serialNumber)
            << ", \"manufacturer\": " << jsonString(port.manufacturer)
            << ", \"product\": " << jsonString(port.product)
            << ", \"interfaceNumber\": " << jsonId(port.interfaceNumber)
            << ", \"driver\": " << jsonString(port.driver)
            << ", \"location\": " << jsonString(port.location)
            << ", \"byIdPath\": " << jsonString(port.byIdPath) << ", \"sessionTerminal\": "
            << (own.empty() ? std::string("null") : jsonString(own)) << '}';
        separator = ",\n";
    }
    // With no ports the brackets close at once and the output is "[]".
    out << (m_ports.empty() ? "]\n" : "\n]\n");
}
