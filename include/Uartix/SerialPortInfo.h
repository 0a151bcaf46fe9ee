/**
 * @file SerialPortInfo.h
 * @brief Lists the serial ports of the machine.
 */
#ifndef UARTIX_SERIALPORTINFO_H
#define UARTIX_SERIALPORTINFO_H

#include <vector>

#include "Uartix/SerialPort_global.h"

namespace tovenar
{

/// Port discovery. Holds nothing: construct it or not, the one operation
/// is static.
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
     *    8250 UART driver (USB adapters, on-chip UARTs, ...), as "/dev/<name>"
     *    whether or not that device file exists;
     * 2. the 8250-family UARTs that can be opened and report a known UART
     *    type through TIOCGSERIAL (the kernel keeps placeholder ttyS entries
     *    with no hardware behind them; they report type 0 and are left out);
     * 3. the pseudo-terminals of /dev/pts/, except the multiplexer "ptmx".
     *
     * Every record's portName is the device path; description is empty.
     *
     * Opening a UART candidate may fail for lack of permission; such a port
     * is silently left out. Each candidate is opened non-blocking and closed
     * again at once, and no port object is touched.
     *
     * @return the ports found; never fails as a whole, at worst it is empty.
     *         Folders that cannot be read contribute nothing; nothing is
     *         printed and no error code is set.
     *
     * Threads: runs on the caller's thread, keeps no state and takes no
     * lock, so it may be called from any thread, concurrently too.
     */
    static std::vector<SerialPortInfo> availablePortInfos();
};

} // namespace tovenar

#endif // UARTIX_SERIALPORTINFO_H
