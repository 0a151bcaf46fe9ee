// `uartix doctor [PORT]`: the traps that keep a serial port from working,
// each with its fix, found by reading sysfs, /proc, /dev and udev's files
// alone. No port is opened: the one to diagnose may be the system console,
// or held, or hung.
#ifndef UARTIX_TOOL_DOCTOR_H
#define UARTIX_TOOL_DOCTOR_H

#include <ostream>
#include <string>
#include <vector>

#include "SystemTree.h"
#include "Uartix/SerialPort_global.h"

class Doctor
{
public:
    struct Finding
    {
        std::string problem;
        std::string fix;
    };

    explicit Doctor(const SystemTree& tree);

    /// Examines @p port, or with an empty one every USB port and the
    /// machine-wide traps; prints what it found and returns 0 when nothing
    /// is wrong, 1 when something is.
    int run(const std::string& port, std::ostream& out);

    const std::vector<Finding>& findings() const { return m_findings; }

private:
    struct Process
    {
        int pid;
        std::string name;
    };
    struct UsbDevice
    {
        std::string name; // bus and port path, "1-2"
        int vendorId;
        int productId;
        std::string product;
        std::vector<std::string> drivers; // of its interfaces; "" for unbound
        std::vector<std::string> ttys;
        bool cdc;
    };

    void examinePort(const std::string& name, const tovenar::SerialPortInfo& info);
    void checkAccess(const std::string& name);
    void checkConsole(const std::string& name);
    void checkHolders(const std::string& name);
    void checkLatency(const std::string& name, const tovenar::SerialPortInfo& info);
    void checkModemManager(const std::string& name, const tovenar::SerialPortInfo& info);
    void checkBrlttyRules(int vendorId, int productId, const std::string& what);
    void checkStaleLinks();
    void explainMissing(const std::string& name);
    void checkUnboundAdapters(const std::vector<UsbDevice>& adapters);

    std::vector<Process> processesNamed(const std::string& comm) const;
    std::vector<UsbDevice> usbAdapters() const;
    std::vector<std::string> kernelWords(const std::string& name) const;
    void add(const std::string& problem, const std::string& fix);

    const SystemTree& m_tree;
    std::vector<Finding> m_findings;
    std::vector<std::string> m_notes;
};

#endif // UARTIX_TOOL_DOCTOR_H
