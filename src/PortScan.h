// The port scan's file-level functions, declared for the unit tests. The
// library builds with hidden visibility, so none of these leaves it.
//
// The overloads that take folders let a test run the scan over a fake tree;
// the ones without use the machine's own folders.
#ifndef UARTIX_PORTSCAN_H
#define UARTIX_PORTSCAN_H

#include <string>
#include <vector>

#include "Uartix/SerialPort_global.h"

/// The scan's paths wrapped in records with empty descriptions.
std::vector<tovenar::SerialPortInfo> getPortInfoList();
std::vector<tovenar::SerialPortInfo> getPortInfoList(const std::string& ttyDir,
                                                     const std::string& deviceDir,
                                                     const std::string& ptsDir);

/// Device paths in their final order: sysfs ttys whose driver is not one
/// that needs the probe, then the probed ttys that pass it, then the
/// pseudo-terminals.
///
/// @param ttyDir    sysfs tty class folder ("/sys/class/tty/")
/// @param deviceDir folder in which the probe opens UART candidates
///                  ("/dev/"); sysfs entries are still listed as "/dev/<name>"
/// @param ptsDir    pseudo-terminal folder ("/dev/pts/"); its entries are
///                  listed as ptsDir followed by the name
/// A missing trailing '/' on any folder is supplied.
std::vector<std::string> getPortInfoListLinux();
std::vector<std::string> getPortInfoListLinux(const std::string& ttyDir,
                                              const std::string& deviceDir,
                                              const std::string& ptsDir);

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

/// Appends to comList, in order, the candidates that open and report a
/// known UART type through TIOCGSERIAL, whichever of the two drivers they
/// have. The overload with deviceDir opens deviceDir/<name> for a candidate
/// "/dev/<name>" but appends "/dev/<name>".
void probe_serial8250_comports(std::vector<std::string>& comList,
                               std::vector<std::string> comList8250);
void probe_serial8250_comports(std::vector<std::string>& comList,
                               std::vector<std::string> comList8250,
                               const std::string& deviceDir);

#endif // UARTIX_PORTSCAN_H
