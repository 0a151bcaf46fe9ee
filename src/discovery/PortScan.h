// The port scan's file-level functions, declared for the unit tests. The
// library builds with hidden visibility, so none of these leaves it.
//
// The overloads that take folders let a test run the scan over a fake tree;
// the ones without use the machine's own folders.
#ifndef UARTIX_PORTSCAN_H
#define UARTIX_PORTSCAN_H

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "Uartix/SerialPort_global.h"

/// The scan's paths wrapped in records with empty descriptions; each sysfs
/// tty carries what read_port_identity() finds and the by-id link that
/// points at it, each pseudo-terminal only its kind.
///
/// @param byIdDir folder of stable links ("/dev/serial/by-id/"); without it,
///                deviceDir + "serial/by-id/". Its links are reported as
///                byIdDir followed by the link's name.
std::vector<tovenar::SerialPortInfo> getPortInfoList();
std::vector<tovenar::SerialPortInfo> getPortInfoList(const std::string& ttyDir,
                                                     const std::string& deviceDir,
                                                     const std::string& ptsDir);
std::vector<tovenar::SerialPortInfo> getPortInfoList(const std::string& ttyDir,
                                                     const std::string& deviceDir,
                                                     const std::string& ptsDir,
                                                     const std::string& byIdDir);

/// The scan of the three-folder overload, given up once @p stop is set: it
/// is looked at before each probe and before each port's identity is read.
/// True with the list in @p out; false when stopped, with @p out as it was.
bool getPortInfoList(const std::string& ttyDir, const std::string& deviceDir,
                     const std::string& ptsDir, const std::atomic<bool>& stop,
                     std::vector<tovenar::SerialPortInfo>& out);

/// Device paths in their final order: sysfs ttys whose driver is not one
/// that needs the probe, then the probed ttys that pass it, then the
/// pseudo-terminals.
///
/// @param ttyDir    sysfs tty class folder ("/sys/class/tty/")
/// @param deviceDir folder in which the probe opens the UART candidates
///                  that have no sysfs "type" ("/dev/"); sysfs entries are
///                  still listed as "/dev/<name>"
/// @param ptsDir    pseudo-terminal folder ("/dev/pts/"); its entries are
///                  listed as ptsDir followed by the name
/// A missing trailing '/' on any folder is supplied.
std::vector<std::string> getPortInfoListLinux();
std::vector<std::string> getPortInfoListLinux(const std::string& ttyDir,
                                              const std::string& deviceDir,
                                              const std::string& ptsDir);

/// The ttys the kernel writes its console to, as named (space-separated) in
/// ttyDir/console/active: "ttyS0", "tty0"; empty when the file cannot be
/// read. A record whose portName is "/dev/" and one of them is marked
/// systemConsole.
std::vector<std::string> read_console_names(const std::string& ttyDir);

/// @p dir with one '/' at its end, as the scan joins names to folders.
std::string withSlash(const std::string& dir);

/// Last component of the target of `tty`/device/driver, or empty when
/// `tty`/device is not a symbolic link or the driver link cannot be read.
/// Targets longer than 1023 bytes are cut to 1023 bytes first.
std::string get_driver(const std::string& tty);

/// Sorts the sysfs entry `dir`: dropped without a driver, queued in
/// comList8250 for the probe when its driver is "serial8250" or the
/// serial-base bus's "port", appended to comList otherwise; the path added
/// is "/dev/<name>". Despite its name, comList8250 holds the "port" ttys
/// as well.
void register_comport(std::vector<std::string>& comList, std::vector<std::string>& comList8250,
                      const std::string& dir);

/// Appends to comList, in order, the candidates that are a UART of known
/// type, whichever of the two drivers they have.
///
/// The overload with ttyDir and deviceDir, which the scan uses, and the one
/// without folders (the machine's) take the answer from the sysfs attribute
/// ttyDir/<name>/type, and only for a candidate without a readable number
/// there open deviceDir/<name> and ask TIOCGSERIAL. The overload with
/// deviceDir alone asks every candidate that way. A candidate
/// "/dev/<name>" is appended as "/dev/<name>" in every case.
void probe_serial8250_comports(std::vector<std::string>& comList,
                               std::vector<std::string> comList8250);
void probe_serial8250_comports(std::vector<std::string>& comList,
                               std::vector<std::string> comList8250,
                               const std::string& deviceDir);
void probe_serial8250_comports(std::vector<std::string>& comList,
                               std::vector<std::string> comList8250,
                               const std::string& ttyDir, const std::string& deviceDir);

/// The UART type serial-core publishes in the sysfs entry `tty` (the
/// attribute "type": what TIOCGSERIAL reports, 0 for a placeholder), or -1
/// when the entry has no such attribute or it holds no decimal number.
int read_uart_type(const std::string& tty);

/// Fills info's kind, driver, location and USB fields from the sysfs entry
/// `tty`, walking up from the folder its "device" link resolves to until a
/// level's "subsystem" decides the kind:
/// - "usb" at a level with idVendor: UsbPort; idVendor, idProduct, serial,
///   manufacturer and product from that level, the interface number from
///   bInterfaceNumber of the "usb" level passed on the way, the location is
///   the level's name (bus and port path, "1-1.2");
/// - "pci": PciPort, the location is the level's name (the PCI address);
/// - "platform", "amba" or "pnp": PlatformPort.
/// The walk stops unresolved at a folder named "devices". The driver is the
/// one bound to the lowest level not on the serial-base bus, or else
/// get_driver(tty). Fields it finds nothing for are left as they are.
void read_port_identity(const std::string& tty, tovenar::SerialPortInfo& info);

/// Kernel name -> byIdDir + link name, for each symbolic link in byIdDir
/// whose target, resolved as text against byIdDir, names a file directly in
/// deviceDir. Of several links to one name, the first in byte order wins.
std::map<std::string, std::string> list_by_id_aliases(const std::string& byIdDir,
                                                      const std::string& deviceDir);

/// The USB ports of `ports`, in their order, whose ids are vendorId and
/// productId and, unless serialNumber is empty, whose serial number is
/// serialNumber exactly. Ids outside 0..0xFFFF (NoUsbId) match nothing.
std::vector<tovenar::SerialPortInfo> filter_by_usb_id(
    const std::vector<tovenar::SerialPortInfo>& ports, int vendorId, int productId,
    const std::string& serialNumber);

#endif // UARTIX_PORTSCAN_H
