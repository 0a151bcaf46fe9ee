/*
 * Opens the library's port on a pty and, on each readReady signal, lends the handler a read that
 * suits the chosen mode.
 */
#include "UartixReceiver.h"

#include <cstdio>

#include "Uartix/ibuffer.hpp"

namespace bench
{

bool UartixReceiver::start(Pty& pty, unsigned int intervalMs, unsigned int ringSize)
{
    m_port.init(pty.path(), 115200, tovenar::ParityNone, tovenar::DataBits8, tovenar::StopOne,
                tovenar::FlowNone, ringSize);
    m_port.setReadIntervalTimeout(intervalMs);
    m_port.readReady.connect(this, &UartixReceiver::onReadReady);
    m_ringBytes = tovenar::RingBuffer<char>::capacityFor(ringSize);
    // The slot is connected before this, so bytes arriving right after opening already find a
    // listener.
    if (!m_port.open())
    {
        std::fprintf(stderr, "uartix: open(%s) failed, error %d\n", pty.path().c_str(),
                     m_port.getLastError());
        return false;
    }
    return true;
}

void UartixReceiver::onReadReady()
{
    // In-place reading wins over the frame and sink modes, and offers the handler no write.
    if (m_inPlace)
        return m_handler.onReadyInPlace(
            [this](auto check)
            {
                tovenar::ReadView view;
                const int n = m_port.peekData(view);
                if (n <= 0)
                    return n;
                // Checked first piece first, to keep stream order, and consumed only afterwards,
                // while the view still holds.
                check(view.first, view.firstSize);
                if (view.secondSize > 0)
                    check(view.second, view.secondSize);
                return m_port.consumeData(n);
            });
    m_handler.onReady(
        [this](char* p, int n)
        {
            // readAllData() is given no length, so the handler's buffer must hold whatever it
            // returns.
            int count = 0;
            if (m_frames)
                m_port.readFrame(p, n, 0, count);
            else
                count = m_sink ? m_port.readAllData(p) : m_port.readData(p, n);
            return count;
        },
                      [this](const char* p, int n) { return m_port.writeData(p, n); });
}

} // namespace bench
