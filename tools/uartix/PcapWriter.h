// A capture file that Wireshark and tshark read: classic pcap with
// microsecond stamps and the RTAC serial link type (250), whose records
// each start with a 12-byte header (the time, an event, the control
// lines) before the line's bytes. Wireshark shows them as "RTAC Serial"
// and can hand the bytes to its Modbus RTU or DNP3 dissector.
#ifndef UARTIX_TOOL_PCAPWRITER_H
#define UARTIX_TOOL_PCAPWRITER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Uartix/SerialPort_global.h"

class PcapWriter
{
public:
    /// The header's event byte.
    enum class Event : std::uint8_t
    {
        StatusChange = 0x00,
        DataSent = 0x01,     ///< bytes toward the device
        DataReceived = 0x02, ///< bytes from the device
        SentEnd = 0x03,
        ReceivedEnd = 0x04,
        CaptureLost = 0x05, ///< bytes that came but are not in the file
        CaptureComplete = 0x06,
        FramingError = 0x07,
        ParityError = 0x08,
        Break = 0x09,
        Overflow = 0x0A
    };

    using Time = std::chrono::system_clock::time_point;

    /// The longest record the file announces; readers refuse longer ones.
    static constexpr std::size_t kSnapLength = 262144;
    static constexpr std::size_t kSerialHeaderSize = 12;
    /// The most line bytes in one record: a longer chunk becomes several
    /// records of the same event and time, so that no byte is cut off.
    static constexpr std::size_t kMaxRecordData = kSnapLength - kSerialHeaderSize;

    PcapWriter() = default;
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    /// Creates (or empties) @p path and writes the file header. False with
    /// the reason in error() when the file cannot be made.
    bool open(const std::string& path);
    bool isOpen() const { return m_fd >= 0; }
    /// Appends one record (or several for a long chunk), straight to the
    /// file: a capture ended by a kill keeps every record written. False
    /// with the reason in error() when the write failed.
    bool write(Event event, std::uint8_t lines, std::string_view data, Time at);
    const std::string& error() const { return m_error; }

    /// The header's control line bits for a tovenar::ModemLine mask as
    /// getModemLines() gives it; a failure (-1, no modem lines) gives 0.
    static std::uint8_t controlLines(int modemLines);
    /// Events of one kind from one look at the counts, at most: beyond
    /// it a single CaptureLost stands for the rest (a line full of noise
    /// is not worth a record per broken character).
    static constexpr unsigned long kMaxEventsPerKind = 1024;
    /// One event per break and line error the counts went up by, from
    /// @p before to @p after (overruns of the UART and of the kernel's
    /// buffer are both overflows), each kind up to kMaxEventsPerKind.
    /// Counts that went down (a reopened device starts again from 0) give none.
    static std::vector<Event> lineEvents(const tovenar::LineErrorCounts& before,
                                         const tovenar::LineErrorCounts& after);

private:
    bool writeAll(const std::string& bytes);

    int m_fd = -1;
    std::string m_path;
    std::string m_error;
};

#endif // UARTIX_TOOL_PCAPWRITER_H
