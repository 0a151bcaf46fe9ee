// What a command records of an open port into a pcap file: the bytes each
// way, with the device's control lines, and the breaks, line errors and
// dropped bytes that the port counts, each as a record of its own.
#ifndef UARTIX_TOOL_SERIALCAPTURE_H
#define UARTIX_TOOL_SERIALCAPTURE_H

#include <string>

#include "PcapWriter.h"
#include "Uartix/SerialPort.h"

class SerialCapture
{
public:
    using Time = PcapWriter::Time;

    /// How often the port's counts are looked at, where it keeps any.
    static constexpr int kCheckIntervalMs = 100;

    /// Creates @p path; false with the reason in error().
    bool open(const std::string& path);
    const std::string& error() const { return m_writer.error(); }

    /// Once @p port is open: what it can tell (control lines, line error
    /// counts) and the counts to start from.
    void start(tovenar::Uartix& port);

    /// Bytes from the device / toward it. False when the file failed.
    bool received(const std::string& bytes, Time at);
    bool sent(const std::string& bytes, Time at);
    /// Records what the counts went up by since the last look. False
    /// when the file failed.
    bool checkLine(Time now);
    /// Milliseconds until checkLine() is worth calling, -1 for never (a
    /// pseudo-terminal or a network port counts nothing).
    int checkIntervalMs() const;
    /// Marks the capture complete, at its ordinary end.
    bool finish(Time now);

private:
    bool record(PcapWriter::Event event, const std::string& bytes, Time at);

    PcapWriter m_writer;
    tovenar::Uartix* m_port = nullptr;
    bool m_hasLines = false;
    bool m_hasCounts = false;
    tovenar::LineErrorCounts m_counts;
    unsigned long long m_dropped = 0;
};

#endif // UARTIX_TOOL_SERIALCAPTURE_H
