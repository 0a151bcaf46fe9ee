// The library as an application uses it: a port on the slave side, its
// readReady signal handing the handler readData() or readAllData().
#ifndef UARTIX_BENCH_UARTIXRECEIVER_H
#define UARTIX_BENCH_UARTIXRECEIVER_H

#include "Receiver.h"
#include "Uartix/SerialPort.h"
#include "Uartix/sigslot.h"

namespace bench
{

class UartixReceiver : public Receiver, public sigslot::has_slots<sigslot::multi_threaded_local>
{
public:
    using Receiver::Receiver;
    ~UartixReceiver() override { stop(); }

    bool start(Pty& pty, unsigned int intervalMs, unsigned int ringSize) override;
    std::size_t readBufferBytes() const override { return m_ringBytes; }

    void stop() override { m_port.close(); }

    void onReadReady();

    void setSink(bool sink) { m_sink = sink; }
    // A read interval finer than start()'s milliseconds, at any time.
    void setIntervalUs(unsigned int us) { m_port.setReadIntervalTimeoutUs(us); }
    // Each announcement takes the frame just ended (readFrame() without
    // waiting) instead of all that has gathered: exactly what the quiet
    // line decided, with no byte that came after the decision.
    void setFrameReads(bool frames) { m_frames = frames; }
    // A sink that reads in place (peekData, consumeData), copying nothing.
    void setInPlace(bool inPlace) { m_inPlace = inPlace; }
    // Served by the library's shared receive loop, not a thread of its own.
    void setShared(bool shared) { m_port.setSharedReceiveLoop(shared); }

private:
    std::size_t m_ringBytes = 0; // the read buffer's capacity, once started
    bool m_sink = false;
    bool m_frames = false;
    bool m_inPlace = false;
    tovenar::Uartix m_port; // last: closed and gone before the handler
};

} // namespace bench

#endif // UARTIX_BENCH_UARTIXRECEIVER_H
