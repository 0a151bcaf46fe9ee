// `uartix udev-rule PORT`: a udev rule that gives a USB adapter a name that
// stays (by its serial number, or by the USB path when it has none), its
// group and, for FTDI chips, a latency timer of 1 ms. Printed with the
// command that installs it; no system file is written.
#ifndef UARTIX_TOOL_UDEVRULE_H
#define UARTIX_TOOL_UDEVRULE_H

#include <ostream>
#include <string>

#include "SystemTree.h"
#include "Uartix/SerialPort_global.h"

class UdevRule
{
public:
    explicit UdevRule(const SystemTree& tree);

    /// Prints the rule file for @p port on @p out; 0, or 1 with the reason
    /// on @p err when the port is missing or no USB adapter.
    int run(const std::string& port, std::ostream& out, std::ostream& err) const;

    /// The rule file's text for the port @p info describes, whose node
    /// belongs to @p group; @p port is how the user named it.
    static std::string text(const std::string& port, const tovenar::SerialPortInfo& info,
                            const std::string& group);

private:
    const SystemTree& m_tree;
};

#endif // UARTIX_TOOL_UDEVRULE_H
