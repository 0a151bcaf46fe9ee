/**
 * @file TtyTransport.h
 * @brief A terminal device as the wire of an open port: its open, the
 *        exclusive lock, the line set up raw (and put back when the open
 *        fails later), the output lines asked for before the open, and the
 *        device requests of line control (see LineConfig.h).
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_TTYTRANSPORT_H
#define UARTIX_TTYTRANSPORT_H

#include <atomic>
#include <memory>

#include "wire/ErrorRecord.h"
#include "wire/LineConfig.h"
#include "wire/PortSettings.h"
#include "wire/ReceiveTrigger.h"
#include "wire/Transport.h"

namespace uartix_detail
{

class TtyTransport : public Transport
{
public:
    /// The output lines to drive at open: -1 leaves a line as it is.
    struct WantedLines
    {
        int dtr = -1;
        int rts = -1;
        int hangUpOnClose = -1; // HUPCL: -1 leaves it as the device has it
    };

    /// Opens and sets up the device named in @p settings, non-blocking.
    /// Null after the failure was printed and recorded in @p errors.
    static std::unique_ptr<TtyTransport> open(const PortSettings& settings, bool exclusive,
                                              const WantedLines& lines, ErrorRecord& errors);

    ~TtyTransport() override;

    ssize_t readSome(char* data, std::size_t size) override;
    int writeAll(const char* data, int size, bool& failed, int timeoutMs = -1) override;

    void releaseExclusive() override;
    void restoreLine() override;

    int modemLines() override;
    int setModemLine(tovenar::ModemLine line, bool on) override;
    int sendBreak(long long ns) override;
    int setBreak(bool on) override;
    int flushQueues(tovenar::BufferDirection direction) override;
    int outputQueue() override;
    bool transmitterEmpty() override;
    int setRs485(const tovenar::Rs485Settings& settings) override;
    int setLowLatency(bool on) override;
    int lineErrorCounts(tovenar::LineErrorCounts& counts) override;
    int runningRate() override;
    bool holdsSenderBack() const override { return m_flowControlled.load(); }
    int reconfigure(const PortSettings& settings) override;
    int setHangUpOnClose(bool on) override;

protected:
    ssize_t writeSome(const char* data, std::size_t size) override;

private:
    TtyTransport(int fd, bool locked) : Transport(fd), m_locked(locked) {}

    bool m_locked;    // holds the advisory lock and TIOCEXCL
    std::atomic<bool> m_flowControlled{false}; // the line has RTS/CTS or XON/XOFF
    SavedLine m_saved; // the attributes from before the open
    // The driver's counters at the open (they count since boot); zero
    // where it keeps none.
    tovenar::LineErrorCounts m_countsAtOpen;
    // The UART's receive trigger, lowered with low latency; it remembers the
    // level it had for this open.
    ReceiveTrigger m_trigger;
};

} // namespace uartix_detail

#endif // UARTIX_TTYTRANSPORT_H
