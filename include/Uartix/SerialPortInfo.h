/**
 * @file SerialPortInfo.h
 * @brief Lists the serial ports of the machine.
 */
#ifndef UARTIX_SERIALPORTINFO_H
#define UARTIX_SERIALPORTINFO_H

#include <string>
#include <vector>

#include "Uartix/SerialPort_global.h"

namespace tovenar
{

/// Port discovery. Holds nothing: construct it or not, the operations
/// are static.
class UARTIX_API UartixInfo
{
public:
    UartixInfo();
    ~UartixInfo();

    /**
     * @brief Scans the machine for serial ports, afresh on every call.
     *
     * The result comes in three groups, each in the reverse of the order in
     * which the kernel lists its folder:
     * 1. the ttys of /sys/class/tty/ whose device has a driver other than the
     *    8250 driver ("serial8250") and the serial-base bus's "port" driver
     *    (USB adapters, on-chip UARTs, ...), as "/dev/<name>" whether or not
     *    that device file exists;
     * 2. the ttys with one of those two drivers that are a UART of known
     *    type. The kernel keeps placeholder ttyS entries with no hardware
     *    behind them, and says so in the tty's sysfs attribute "type" (0 for
     *    a placeholder); those are left out. Only a tty without that
     *    attribute (kernels before serial-core published it) is opened, non
     *    blocking, asked TIOCGSERIAL and closed again at once; if it cannot
     *    be opened, for lack of permission say, it is silently left out;
     * 3. the pseudo-terminals of /dev/pts/, except the multiplexer "ptmx".
     *
     * Every record's portName is the device path; description is empty.
     * The other fields come from sysfs (see SerialPortInfo): the ttys of
     * /sys/class/tty/ get their kind, driver and, for USB and PCI, location
     * and USB ids and strings, walking up from the tty's device; byIdPath is
     * the link in /dev/serial/by-id/ that points at the port, if any;
     * systemConsole is set on the ttys that /sys/class/tty/console/active
     * names, which stay in their place in the order. The
     * pseudo-terminals have kind PseudoTerminalPort and nothing else.
     * No port object is touched.
     *
     * @return the ports found; never fails as a whole, at worst it is empty.
     *         Folders that cannot be read contribute nothing; nothing is
     *         printed and no error code is set.
     *
     * Threads: runs on the caller's thread, keeps no state and takes no
     * lock, so it may be called from any thread, concurrently too.
     */
    static std::vector<SerialPortInfo> availablePortInfos();

    /**
     * @brief Finds a USB device's ports by its ids, afresh on every call.
     *
     * Scans as availablePortInfos() does and keeps, in the same order, the
     * ports of kind UsbPort whose vendorId and productId are the ones given
     * and, unless @p serialNumber is empty, whose serialNumber equals it
     * exactly. A device with several serial interfaces (a CDC-ACM board with
     * two ports, say) gives one record per interface; interfaceNumber tells
     * them apart.
     *
     * @param vendorId     USB vendor id, 0..0xFFFF; anything else (NoUsbId)
     *                     matches no port
     * @param productId    USB product id, 0..0xFFFF; likewise
     * @param serialNumber the device's serial number, or empty for any
     * @return the matching ports; empty when there are none. Like
     *         availablePortInfos() it never fails as a whole and sets no
     *         error code. Same threading as availablePortInfos().
     */
    static std::vector<SerialPortInfo> findPortInfos(
        int vendorId, int productId, const std::string& serialNumber = std::string());

    /**
     * @brief One port's identity, read from sysfs and the by-id links alone.
     *
     * Fills @p info as availablePortInfos() fills the record of a tty of
     * /sys/class/tty/ (kind, driver, location, USB ids and strings, byIdPath),
     * for the one port @p portName names, without scanning the others and
     * without opening anything: a port that is busy, hung or the system
     * console is described all the same. Meant for diagnostics of a port
     * that may be unusable.
     *
     * @param portName  "/dev/<name>", or the bare kernel name
     * @param info      the record; portName is set to "/dev/<name>" first,
     *                  every other field is reset
     * @param sysfsRoot where sysfs is mounted ("/sys"); another tree, a
     *                  container's or a test's, may be named
     * @param devRoot   where the device files are ("/dev"); its
     *                  serial/by-id/ links are looked at, and byIdPath is
     *                  reported under "/dev/serial/by-id/" whatever the root
     * @return false when sysfs has no tty of that name (the port is missing
     *         or no serial port): @p info then holds the name and nothing
     *         else. Sets no error code. Same threading as
     *         availablePortInfos().
     */
    static bool describePort(const std::string& portName, SerialPortInfo& info,
                             const std::string& sysfsRoot = "/sys",
                             const std::string& devRoot = "/dev");
};

} // namespace tovenar

#endif // UARTIX_SERIALPORTINFO_H
