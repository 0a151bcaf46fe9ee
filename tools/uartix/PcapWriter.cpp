/*
 * Writes serial traffic and line events as a pcap capture. open() creates the file and puts the
 * global header first; each write() then appends one or more complete records, and both go through
 * writeAll(), which keeps the reason for a failure in m_error. The static controlLines() and
 * lineEvents() turn modem line bits and error counters into the line byte and events that write()
 * takes.
 */
#include "PcapWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace
{
constexpr std::uint32_t kMagicMicroseconds = 0xa1b2c3d4;
constexpr std::uint32_t kLinkTypeRtacSerial = 250;

/// The file's own fields are in the writer's byte order (the magic tells
/// the reader which); the serial header's are big-endian.
template <class T>
void appendNative(std::string& out, T value)
{
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

// The highest byte goes first, whatever the host's order: 0x01020304 is appended as 01 02 03 04.
void appendBigEndian32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void appendEvents(std::vector<PcapWriter::Event>& out, unsigned long before, unsigned long after,
                  PcapWriter::Event event)
{
    // Without this, a counter that fell would make the unsigned subtraction below wrap to a huge
    // count.
    if (after <= before)
        return;
    const unsigned long count = after - before;
    // The cap bounds how many events one burst of errors can add; a single CaptureLost after them
    // marks that some were left out.
    out.insert(out.end(), std::min(count, PcapWriter::kMaxEventsPerKind), event);
    if (count > PcapWriter::kMaxEventsPerKind)
        out.push_back(PcapWriter::Event::CaptureLost);
}
} // namespace

PcapWriter::~PcapWriter()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool PcapWriter::open(const std::string& path)
{
    m_path = path;
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fd < 0)
    {
        m_error = "cannot write the capture " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string header;
    appendNative<std::uint32_t>(header, kMagicMicroseconds);
    appendNative<std::uint16_t>(header, 2); // version 2.4
    appendNative<std::uint16_t>(header, 4);
    appendNative<std::int32_t>(header, 0);  // times are UTC
    appendNative<std::uint32_t>(header, 0); // accuracy, unused
    appendNative<std::uint32_t>(header, static_cast<std::uint32_t>(kSnapLength));
    appendNative<std::uint32_t>(header, kLinkTypeRtacSerial);
    return writeAll(header);
}

bool PcapWriter::write(Event event, std::uint8_t lines, std::string_view data, Time at)
{
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    // For example, 1700000000123456 microseconds split into 1700000000 seconds and 123456
    // microseconds.
    const auto seconds = static_cast<std::uint32_t>(sinceEpoch / 1000000);
    const auto micros = static_cast<std::uint32_t>(sinceEpoch % 1000000);
    std::size_t done = 0;
    // Runs at least once, so an event without data still gets its record. Longer data is cut into
    // pieces of at most kMaxRecordData, each with the same event, lines and time.
    do
    {
        const std::size_t size = std::min(data.size() - done, kMaxRecordData);
        // Has to cover the twelve serial header bytes appended below: two four-byte times, event,
        // lines and two footer bytes. With a wrong length a reader would look for the next record
        // in the wrong place.
        const auto length = static_cast<std::uint32_t>(kSerialHeaderSize + size);
        std::string record;
        record.reserve(16 + length);
        appendNative<std::uint32_t>(record, seconds);
        appendNative<std::uint32_t>(record, micros);
        appendNative<std::uint32_t>(record, length); // captured
        appendNative<std::uint32_t>(record, length); // on the line
        appendBigEndian32(record, seconds);
        appendBigEndian32(record, micros);
        record.push_back(static_cast<char>(event));
        record.push_back(static_cast<char>(lines));
        record.append(2, '\0'); // footer
        record.append(data.data() + done, size);
        if (!writeAll(record))
            return false;
        done += size;
    } while (done < data.size());
    return true;
}

bool PcapWriter::writeAll(const std::string& bytes)
{
    if (m_fd < 0)
    {
        m_error = "the capture file is not open";
        return false;
    }
    std::size_t done = 0;
    // A write may take only part of the bytes, so the loop goes on from where the last one
    // stopped.
    while (done < bytes.size())
    {
        const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
        {
            // A write that returns 0 sets no errno, so it is reported as a full disk.
            m_error = "writing the capture " + m_path + " failed: " +
                      std::strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
    }
    return true;
}

std::uint8_t PcapWriter::controlLines(int modemLines)
{
    // A negative value has its high bits set, -1 all of them, and would match lines that are not
    // on.
    if (modemLines < 0)
        return 0;
    static const struct
    {
        int modem;
        std::uint8_t bit;
    } kBits[] = {{tovenar::ModemLineCts, 0x01}, {tovenar::ModemLineDcd, 0x02},
                 {tovenar::ModemLineDsr, 0x04}, {tovenar::ModemLineRts, 0x08},
                 {tovenar::ModemLineDtr, 0x10}, {tovenar::ModemLineRi, 0x20}};
    std::uint8_t lines = 0;
    // Translates one bit layout into the other: CTS and DTR together give 0x01 | 0x10 = 0x11.
    for (const auto& bit : kBits)
        if (modemLines & bit.modem)
            lines |= bit.bit;
    return lines;
}

std::vector<PcapWriter::Event> PcapWriter::lineEvents(const tovenar::LineErrorCounts& before,
                                                      const tovenar::LineErrorCounts& after)
{
    std::vector<Event> events;
    // The events come out grouped by kind, not in the order they happened, which the counters
    // cannot tell.
    appendEvents(events, before.breaks, after.breaks, Event::Break);
    appendEvents(events, before.framingErrors, after.framingErrors, Event::FramingError);
    appendEvents(events, before.parityErrors, after.parityErrors, Event::ParityError);
    // Both overrun counters are added up first: 1 + 0 before and 2 + 2 after give three Overflow
    // events.
    appendEvents(events, before.overruns + before.bufferOverruns, after.overruns + after.bufferOverruns,
                 Event::Overflow);
    return events;
}
