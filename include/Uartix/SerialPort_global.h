/**
 * @file SerialPort_global.h
 * @brief Vocabulary shared by the whole library: the port record, the line
 *        settings, the read modes and the error codes, plus the export macro.
 *
 * The numeric values are part of the interface: applications store and
 * compare them, and for BaudRate and DataBits the value is the quantity
 * itself (bits per second, number of data bits).
 */
#ifndef UARTIX_SERIALPORT_GLOBAL_H
#define UARTIX_SERIALPORT_GLOBAL_H

#include <string>

/// Marks the public API of libuartix; everything else is built hidden.
#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(UARTIX_BUILDING_LIBRARY)
#    define UARTIX_API __declspec(dllexport)
#  else
#    define UARTIX_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define UARTIX_API __attribute__((visibility("default")))
#else
#  define UARTIX_API
#endif

namespace tovenar
{

/// What a listed port is attached to, as far as sysfs tells.
enum PortKind
{
    OtherPort = 0,         ///< none of the below, or sysfs does not say
    UsbPort = 1,           ///< a USB device: adapter, CDC-ACM board, modem, ...
    PciPort = 2,           ///< a PCI or PCI Express card or chip
    PlatformPort = 3,      ///< built into the machine: on-chip, AMBA, or a
                           ///< PnP/ACPI-enumerated board UART
    PseudoTerminalPort = 4 ///< a pseudo-terminal of /dev/pts/
};

/// The value of SerialPortInfo::vendorId, productId and interfaceNumber on a
/// port that has none. Real USB ids and interface numbers are 0..0xFFFF and
/// 0..0xFF, so 0 stays a valid id.
inline constexpr int NoUsbId = -1;

/// One serial port found by port discovery.
///
/// Everything after description is read from sysfs; a field the port lacks
/// is empty, or NoUsbId for the numeric ids. The USB fields are filled only
/// for UsbPort.
struct SerialPortInfo
{
    std::string portName;    ///< device path, e.g. "/dev/ttyUSB0"
    std::string description; ///< free text; empty on Linux
    PortKind kind = OtherPort;     ///< what the port is attached to
    int vendorId = NoUsbId;        ///< USB idVendor, e.g. 0x0403
    int productId = NoUsbId;       ///< USB idProduct, e.g. 0x6001
    std::string serialNumber;      ///< USB "serial" string
    std::string manufacturer;      ///< USB "manufacturer" string
    std::string product;           ///< USB "product" string
    int interfaceNumber = NoUsbId; ///< USB bInterfaceNumber of the port's interface
    std::string driver;            ///< kernel driver of the port's hardware, e.g.
                                   ///< "ftdi_sio", "cdc_acm", "serial8250"; for a
                                   ///< serial-core UART, the one above the
                                   ///< serial-base "port" object of Linux 6.5+
    std::string location;          ///< USB bus and port path ("1-1.2") or PCI
                                   ///< address ("0000:00:16.3"); empty otherwise
    std::string byIdPath;          ///< link in /dev/serial/by-id/ that points at
                                   ///< this port, which names the same device
                                   ///< whatever order it was plugged in
    bool systemConsole = false;    ///< the kernel writes its console here (the tty
                                   ///< is named in /sys/class/tty/console/active):
                                   ///< opening it as a line garbles the boot and
                                   ///< kernel messages and may take over a login
};

/// How reads are served.
enum OperateMode
{
    AsynchronousOperate = 0, ///< from the ring buffer that the receive thread fills
    SynchronousOperate = 1   ///< from the device, blocking until a byte arrives
};

/// Common rates; the value is the rate in bits per second. Any other
/// positive rate may be passed as a plain int.
enum BaudRate
{
    BaudRate110 = 110,
    BaudRate300 = 300,
    BaudRate600 = 600,
    BaudRate1200 = 1200,
    BaudRate2400 = 2400,
    BaudRate4800 = 4800,
    BaudRate9600 = 9600,
    BaudRate14400 = 14400,
    BaudRate19200 = 19200,
    BaudRate38400 = 38400,
    BaudRate56000 = 56000,
    BaudRate57600 = 57600,
    BaudRate115200 = 115200,
    BaudRate921600 = 921600
};

/// Number of data bits per character.
enum DataBits
{
    DataBits5 = 5,
    DataBits6 = 6,
    DataBits7 = 7,
    DataBits8 = 8
};

/// The parity bit of each character.
enum Parity
{
    ParityNone = 0,
    ParityOdd = 1,
    ParityEven = 2,
    ParityMark = 3, ///< refused by the POSIX backend
    ParitySpace = 4 ///< a parity bit that is always 0: stick parity (CMSPAR) on
                    ///< Linux; configured like ParityNone where that flag is missing
};

/// The stop bits after each character.
enum StopBits
{
    StopOne = 0,
    StopOneAndHalf = 1, ///< refused by the POSIX backend
    StopTwo = 2
};

/// The handshake by which a receiver holds the sender back.
enum FlowControl
{
    FlowNone = 0,     ///< no handshake
    FlowHardware = 1, ///< RTS/CTS
    FlowSoftware = 2  ///< XON/XOFF
};

/// Error codes stored by a port and read with getLastError().
enum SerialPortError
{
    SystemError = -1,
    NoError = 0,
    DeviceNotFoundError = 1,
    PermissionError = 2,
    OpenError = 3,
    ParityError = 4,
    FramingError = 5,
    BreakConditionError = 6,
    WriteError = 7,
    ReadError = 8,
    ResourceError = 9,
    UnsupportedOperationError = 10,
    UnknownError = 11,
    TimeoutError = 12,
    NotOpenError = 13,
    InvalidParameterError = 14,
    /// A read that ends at a delimiter or at a frame's end filled the
    /// caller's buffer first; the rest waits for the next read.
    BufferFullError = 15
};

/// Modem control and status lines, as bits of the mask getModemLines() returns.
enum ModemLine
{
    ModemLineDtr = 1,  ///< data terminal ready (an output)
    ModemLineRts = 2,  ///< request to send (an output)
    ModemLineCts = 4,  ///< clear to send
    ModemLineDsr = 8,  ///< data set ready
    ModemLineDcd = 16, ///< data carrier detect
    ModemLineRi = 32   ///< ring indicator
};

/// Which queues discardBuffers() empties.
enum BufferDirection
{
    InputBuffer = 1,  ///< what was received and not yet read: the device's queue and the read buffer
    OutputBuffer = 2, ///< what was written and not yet sent
    AllBuffers = 3    ///< both
};

/// The kernel's RS-485 mode, for drivers that have it: the driver switches
/// the transceiver through RTS around each transmission.
struct Rs485Settings
{
    bool enabled = false;              ///< false turns the mode off; the rest is then ignored
    bool rtsOnSend = true;             ///< RTS level while sending: true is logical high
    bool rtsAfterSend = false;         ///< RTS level after sending
    unsigned int delayBeforeSendMs = 0; ///< RTS set this long before the first bit
    unsigned int delayAfterSendMs = 0;  ///< RTS held this long after the last bit
    bool receiveDuringSend = false;    ///< keep the receiver on while sending (hears the own echo)
};

/// What the driver counted on the receiver of an open port since it was
/// opened: breaks the far end sent, and the characters that arrived broken.
struct LineErrorCounts
{
    unsigned long breaks = 0;         ///< break conditions received
    unsigned long framingErrors = 0;  ///< characters without a valid stop bit
    unsigned long parityErrors = 0;   ///< characters whose parity bit was wrong
    unsigned long overruns = 0;       ///< characters the UART lost because its
                                      ///< receive FIFO was full
    unsigned long bufferOverruns = 0; ///< characters the kernel dropped because
                                      ///< its receive buffer was full
};

/// The bytes of the read buffer in place, oldest first: @c first, then
/// @c second where they wrap around the end of the buffer (else of size 0).
struct ReadView
{
    /// Where the oldest bytes start.
    const char* first = nullptr;
    /// How many bytes start at @c first; 0 when the buffer is empty.
    int firstSize = 0;
    /// Where the bytes that wrap to the start of the buffer begin.
    const char* second = nullptr;
    /// How many bytes start at @c second; 0 when they do not wrap.
    int secondSize = 0;
};

/// What a backend's announcement rule says after a receive pass; see
/// UartixUnixBase::announcementAfterPass().
struct PassAnnouncement
{
    /// Tell the application now, without waiting for a quiet line.
    bool now = false;
    /// Above 0: (re)start the quiet-line countdown of this many
    /// microseconds, whose end is asked of UartixUnixBase::announcementWhenQuiet().
    unsigned long long quietUs = 0;
};

} // namespace tovenar

#endif // UARTIX_SERIALPORT_GLOBAL_H
