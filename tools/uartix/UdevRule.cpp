/*
 * Looks up one port and prints a udev rule file for it. run() turns the user's name for the port
 * into the kernel's, asks the SystemTree what is behind it and refuses what is missing or not USB;
 * text() then builds the file from that description alone. The rule goes to one stream and
 * refusals to the other, so the output can be piped into the install command it names.
 */
#include "UdevRule.h"

#include <cctype>
#include <cstdio>

#include "Uartix/SerialPortInfo.h"

namespace
{

/// Only what a file name and a udev symlink take safely.
std::string safeName(const std::string& text)
{
    std::string out;
    // unsigned char keeps bytes above 0x7F from reaching isalnum() as negative values, which it
    // does not accept. A space or a slash becomes an underscore: A5 0/1 gives A5_0_1.
    for (unsigned char c : text)
        out += std::isalnum(c) || c == '.' || c == '-' || c == '_' ? static_cast<char>(c) : '_';
    return out;
}

/// A value between udev's double quotes, which it does not escape.
bool quotable(const std::string& text)
{
    // An empty text passes, so the caller tests for that itself.
    for (unsigned char c : text)
        if (c == '"' || c == '\\' || c < 0x20)
            return false;
    return true;
}

} // namespace

// Only a reference is kept: the tree has to outlive this object.
UdevRule::UdevRule(const SystemTree& tree) : m_tree(tree) {}

int UdevRule::run(const std::string& port, std::ostream& out, std::ostream& err) const
{
    const std::string name = m_tree.kernelName(port);
    tovenar::SerialPortInfo info;
    if (!m_tree.describe(name, info))
    {
        err << "uartix: /dev/" << name << " is not there (uartix doctor /dev/" << name << " tells why)\n";
        return 1;
    }
    if (info.kind != tovenar::UsbPort || info.vendorId == tovenar::NoUsbId)
    {
        err << "uartix: /dev/" << name
            << " is no USB adapter: its kernel name does not change from boot to boot, so it needs no rule\n";
        return 1;
    }
    const std::string group = m_tree.nodeGroup(name);
    // root's group gives the user nothing: dialout is the group for serial lines.
    out << text(port, info, group.empty() || group == "root" ? "dialout" : group);
    return 0;
}

std::string UdevRule::text(const std::string& port, const tovenar::SerialPortInfo& info, const std::string& group)
{
    const std::string vendor = SystemTree::hexId(info.vendorId);
    const std::string product = SystemTree::hexId(info.productId);
    // A serial number that cannot stand between the quotes is treated like a missing one, and the
    // USB path identifies the adapter instead.
    const bool bySerial = !info.serialNumber.empty() && quotable(info.serialNumber);
    std::string link = "uartix-" + vendor + "-" + product + "-" +
                       (bySerial ? safeName(info.serialNumber) : "usb" + safeName(info.location));
    std::string match = "ATTRS{idVendor}==\"" + vendor + "\", ATTRS{idProduct}==\"" + product + "\", " +
                        (bySerial ? "ATTRS{serial}==\"" + info.serialNumber + "\""
                                  : "KERNELS==\"" + info.location + "\"");
    // match stays without the interface, because the usb-serial rule at the end uses it too; only
    // the tty rule is narrowed.
    std::string tty = match;
    // The interfaces of one device share its serial number and path.
    if (info.interfaceNumber != tovenar::NoUsbId)
    {
        char number[8];
        // Two hex digits: interface 10 gives 0a. Interface 0 adds nothing to the link's name,
        // interface 1 adds -if01.
        std::snprintf(number, sizeof number, "%02x", static_cast<unsigned>(info.interfaceNumber) & 0xFFu);
        tty += std::string(", ENV{ID_USB_INTERFACE_NUM}==\"") + number + "\"";
        if (info.interfaceNumber != 0)
            link += std::string("-if") + number;
    }
    // udev goes through rule files in the order of their names, so 99- puts this one after the
    // usual system rules, which set ID_USB_INTERFACE_NUM.
    const std::string file = "/etc/udev/rules.d/99-" + link + ".rules";

    std::string text = "# " + port + ": " + vendor + ":" + product +
                       (info.product.empty() ? "" : " " + info.product) +
                       (bySerial ? ", serial " + info.serialNumber
                                 : ", no serial number: by its USB path " + info.location +
                                       ", which holds while it stays in that socket") +
                       "\n# Gives it /dev/" + link + " and the group " + group +
                       (info.driver == "ftdi_sio" ? "; the FTDI latency timer at 1 ms" : "") +
                       ". Install:\n#   uartix udev-rule " + port + " | sudo tee " + file +
                       " >/dev/null && sudo udevadm control --reload && sudo udevadm trigger\n" +
                       "SUBSYSTEM==\"tty\", " + tty + ", SYMLINK+=\"" + link + "\", GROUP=\"" + group +
                       "\", MODE=\"0660\"\n";
    // latency_timer belongs to the usb-serial port, the tty's parent.
    if (info.driver == "ftdi_sio")
        text += "SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", " + match + ", ATTR{latency_timer}=\"1\"\n";
    return text;
}
