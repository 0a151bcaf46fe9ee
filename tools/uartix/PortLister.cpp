/*
 * Narrows a list of serial ports and prints it as text or as JSON. select() is static, so a list
 * can be cut down before a PortLister is built from it. Both writers then walk the same m_ports in
 * order and ask m_ownTerminals and m_consolePorts about each port, two members set up at
 * construction, so printing changes nothing in the object. The helpers above the class methods do
 * the formatting and decide when two paths mean one device.
 */
#include "PortLister.h"

#include <sys/stat.h>

#include <cstdio>
#include <utility>

#include "LineSettings.h"

namespace
{

// The mask keeps the result to four digits whatever the int holds, which is why eight bytes
// suffice. An id of 1027 gives "0403".
std::string hexId(int id)
{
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

// Ids are bare decimal numbers here, so 1027 stays 1027 where the text list prints 0403.
std::string jsonId(int id)
{
    return id == tovenar::NoUsbId ? "null" : std::to_string(id);
}

/// True when @p a and @p b are the same device node, or the same path
/// where either is none.
bool samePort(const std::string& a, const std::string& b)
{
    // stat() follows symbolic links, so an alias matches the node it points to, and st_rdev is the
    // number of the device behind the node. A path that cannot be examined or is no character
    // device is compared as text.
    struct stat first, second;
    if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && S_ISCHR(first.st_mode) &&
        S_ISCHR(second.st_mode))
        return first.st_rdev == second.st_rdev;
    return a == b;
}

} // namespace

// m_consolePorts is built from the member, as the parameter has been moved from by then. This
// relies on m_ports being declared before it in the class, since members are initialised in that
// order.
PortLister::PortLister(std::vector<tovenar::SerialPortInfo> ports)
    : m_ports(std::move(ports)), m_consolePorts(m_ports)
{
}

std::vector<tovenar::SerialPortInfo> PortLister::select(const std::vector<tovenar::SerialPortInfo>& ports,
                                                        bool all, const std::vector<std::string>& names,
                                                        std::vector<std::string>& unknown)
{
    std::vector<tovenar::SerialPortInfo> kept;
    if (names.empty())
    {
        // Every program's terminal is a pty: hundreds of them would bury the devices.
        for (const tovenar::SerialPortInfo& port : ports)
            if (all || port.kind != tovenar::PseudoTerminalPort)
                kept.push_back(port);
        return kept;
    }
    // Flags by index, not a list of matches: the result keeps the order of the ports, and a port
    // named twice appears once. With ports A, B and names B, A, B the result is A, B.
    std::vector<bool> wanted(ports.size(), false);
    for (const std::string& name : names)
    {
        const std::string path = LineSettings::resolvePort(name);
        bool found = false;
        // The search goes on after a match, so one name can select several entries. Kind and the
        // all flag play no part here: a pseudo-terminal that is named is listed.
        for (size_t i = 0; i < ports.size(); ++i)
            if (samePort(path, ports[i].portName))
                found = wanted[i] = true;
        // The name is reported as it was given, not as the path it resolved to.
        if (!found)
            unknown.push_back(name);
    }
    for (size_t i = 0; i < ports.size(); ++i)
        if (wanted[i])
            kept.push_back(ports[i]);
    return kept;
}

std::string PortLister::marks(const tovenar::SerialPortInfo& port) const
{
    std::string text = m_ownTerminals.reason(port.portName);
    if (port.systemConsole || m_consolePorts.contains(port.portName))
        text += (text.empty() ? "" : "; ") + std::string("the system console");
    return text;
}

const char* PortLister::kindName(tovenar::PortKind kind)
{
    switch (kind)
    {
    case tovenar::UsbPort: return "usb";
    case tovenar::PciPort: return "pci";
    case tovenar::PlatformPort: return "platform";
    case tovenar::PseudoTerminalPort: return "pty";
    case tovenar::OtherPort: break;
    }
    return "other";
}

void PortLister::writeText(std::ostream& out, bool verbose) const
{
    for (const tovenar::SerialPortInfo& port : m_ports)
    {
        const std::string mark = marks(port);
        out << port.portName << "  " << kindName(port.kind) << (mark.empty() ? "" : "  (" + mark + ")") << '\n';
        if (!verbose)
            continue;
        const auto field = [&out](const char* name, const std::string& value) {
            if (!value.empty())
                out << "    " << name << ": " << value << '\n';
        };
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
    // Written before each object and changed to a comma after the first, so no comma trails the
    // last one. An empty list comes out as [] on one line.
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
            << (own.empty() ? std::string("null") : jsonString(own))
            << ", \"systemConsole\": " << (port.systemConsole || m_consolePorts.contains(port.portName) ? "true" : "false")
            << '}';
        separator = ",\n";
    }
    out << (m_ports.empty() ? "]\n" : "\n]\n");
}
