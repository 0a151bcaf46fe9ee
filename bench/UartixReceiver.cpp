#include "UartixReceiver.h"

#include <cstdio>

namespace bench
{

bool UartixReceiver::start(Pty& pty, unsigned int intervalMs, unsigned int ringSize)
{
    m_port.init(pty.path(), 115200, tovenar::ParityNone, tovenar::DataBits8, tovenar::StopOne,
                tovenar::FlowNone, ringSize);
    m_port.setReadIntervalTimeout(intervalMs);
    m_port.readReady.connect(this, &UartixReceiver::onReadReady);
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
    m_handler.onReady(
        [this](char* p, int n)
        {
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
