/*
 * Turns a port's traffic and the growth of its counters into capture records. open() comes first,
 * start() once the port is open, and finish() last. start() keeps a pointer, so the port must
 * outlive the recording, and sets the baselines that checkLine() compares against.
 */
#include "SerialCapture.h"

bool SerialCapture::open(const std::string& path)
{
    return m_writer.open(path);
}

void SerialCapture::start(tovenar::Uartix& port)
{
    m_port = &port;
    // Asked once: a device without modem lines or counters would only
    // record the same failure on every look.
    m_hasLines = port.getModemLines() >= 0;
    m_hasCounts = port.getLineErrorCounts(m_counts);
    m_dropped = port.getDroppedByteCount();
    port.clearError();
}

bool SerialCapture::record(PcapWriter::Event event, const std::string& bytes, Time at)
{
    // The lines are read as the record is written, so they can be newer than the time stamped on
    // it.
    const int lines = m_hasLines && m_port != nullptr ? m_port->getModemLines() : -1;
    return m_writer.write(event, PcapWriter::controlLines(lines), bytes, at);
}

bool SerialCapture::received(const std::string& bytes, Time at)
{
    return record(PcapWriter::Event::DataReceived, bytes, at);
}

bool SerialCapture::sent(const std::string& bytes, Time at)
{
    return record(PcapWriter::Event::DataSent, bytes, at);
}

bool SerialCapture::checkLine(Time now)
{
    if (m_port == nullptr)
        return true;
    const unsigned long long dropped = m_port->getDroppedByteCount();
    // One record stands for the whole increase, whether 1 byte or 500 were dropped.
    if (dropped > m_dropped && !record(PcapWriter::Event::CaptureLost, std::string(), now))
        return false;
    m_dropped = dropped;
    tovenar::LineErrorCounts counts = m_counts;
    // A failed read leaves the baseline alone, so the next good one still reports the difference.
    if (!m_hasCounts || !m_port->getLineErrorCounts(counts))
        return true;
    for (PcapWriter::Event event : PcapWriter::lineEvents(m_counts, counts))
        if (!record(event, std::string(), now))
            return false;
    m_counts = counts;
    return true;
}

int SerialCapture::checkIntervalMs() const
{
    return m_hasCounts ? kCheckIntervalMs : -1;
}

bool SerialCapture::finish(Time now)
{
    return record(PcapWriter::Event::CaptureComplete, std::string(), now);
}
