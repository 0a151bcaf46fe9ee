#include "server/ComPortControl.h"

#include <cstdint>

#include "network/TelnetCodec.h"
#include "Uartix/SerialPort.h"

using namespace tovenar;

namespace uartix_detail
{

namespace
{

using T = TelnetCodec;

/// Stores @p value with @p set and applies it; on a refusal the old value
/// goes back. A closed port (its device not there yet) keeps the stored one
/// for its next open.
template <class Value, class Get, class Set>
void store(Uartix& port, Value value, Get get, Set set)
{
    const Value old = (port.*get)();
    (port.*set)(value);
    if (port.isOpened() && !port.reconfigure())
    {
        (port.*set)(old);
        port.reconfigure();
    }
}

} // namespace

bool ComPortControl::lineTook() const
{
    const int error = m_port.getLastError();
    return error == NoError || error == UnsupportedOperationError || !m_port.isOpened();
}

unsigned char ComPortControl::control(unsigned char value)
{
    switch (value)
    {
    case T::kFlowNone:
    case T::kFlowXonXoff:
    case T::kFlowHardware:
        store(m_port, value == T::kFlowHardware ? FlowHardware : value == T::kFlowXonXoff ? FlowSoftware : FlowNone,
              &Uartix::getFlowControl, &Uartix::setFlowControl);
        return TelnetCodec::flowValue(m_port.getFlowControl());
    case T::kBreakOn:
    case T::kBreakOff:
        m_port.clearError();
        m_port.setBreakEnabled(value == T::kBreakOn);
        if (lineTook())
            m_break = value == T::kBreakOn;
        return m_break ? T::kBreakOn : T::kBreakOff;
    case T::kDtrOn:
    case T::kDtrOff:
        m_port.clearError();
        m_port.setDtr(value == T::kDtrOn);
        if (lineTook())
        {
            m_dtr = value == T::kDtrOn;
            m_dtrAsked = true;
        }
        return m_dtr ? T::kDtrOn : T::kDtrOff;
    case T::kRtsOn:
    case T::kRtsOff:
        m_port.clearError();
        m_port.setRts(value == T::kRtsOn);
        if (lineTook())
        {
            m_rts = value == T::kRtsOn;
            m_rtsAsked = true;
        }
        return m_rts ? T::kRtsOn : T::kRtsOff;
    case 4: // break state query
        return m_break ? T::kBreakOn : T::kBreakOff;
    case 7: // DTR query
        return m_dtr ? T::kDtrOn : T::kDtrOff;
    case 10: // RTS query
        return m_rts ? T::kRtsOn : T::kRtsOff;
    default: // 0 asks for the flow control; inbound flow choices are the same handshake here
        return TelnetCodec::flowValue(m_port.getFlowControl());
    }
}

std::string ComPortControl::apply(unsigned char command, const std::string& payload)
{
    const unsigned char answer = static_cast<unsigned char>(command + T::kServerOffset);
    const int value = payload.empty() ? -1 : static_cast<unsigned char>(payload[0]);
    switch (command)
    {
    case 0: // SIGNATURE
        return T::command(answer, std::string(kSignature));
    case T::kSetBaudRate:
    {
        if (payload.size() >= 4)
        {
            std::uint32_t rate = 0;
            for (int i = 0; i < 4; ++i)
                rate = rate << 8 | static_cast<unsigned char>(payload[static_cast<std::size_t>(i)]);
            if (rate > 0 && rate <= 0x7FFFFFFF)
                store(m_port, static_cast<int>(rate), &Uartix::getBaudRate, &Uartix::setBaudRate);
        }
        const int actual = m_port.isOpened() ? m_port.getActualBaudRate() : -1;
        const std::uint32_t rate = static_cast<std::uint32_t>(actual > 0 ? actual : m_port.getBaudRate());
        std::string out = T::baudRate(rate);
        // baudRate() frames the client's number; the answer is the server's.
        out[3] = static_cast<char>(answer);
        return out;
    }
    case T::kSetDataSize:
        if (value >= 5 && value <= 8)
            store(m_port, static_cast<DataBits>(value), &Uartix::getDataBits, &Uartix::setDataBits);
        return T::command(answer, static_cast<unsigned char>(m_port.getDataBits()));
    case T::kSetParity:
        if (value >= 1 && value <= 5)
        {
            static const Parity parities[] = {ParityNone, ParityOdd, ParityEven, ParityMark, ParitySpace};
            store(m_port, parities[value - 1], &Uartix::getParity, &Uartix::setParity);
        }
        return T::command(answer, TelnetCodec::parityValue(m_port.getParity()));
    case T::kSetStopSize:
        if (value >= 1 && value <= 3)
            store(m_port, value == 1 ? StopOne : value == 2 ? StopTwo : StopOneAndHalf, &Uartix::getStopBits,
                  &Uartix::setStopBits);
        return T::command(answer, TelnetCodec::stopSizeValue(m_port.getStopBits()));
    case T::kSetControl:
        return T::command(answer, control(static_cast<unsigned char>(value < 0 ? 0 : value)));
    case T::kSetLineStateMask:
        if (value >= 0)
            m_lineMask = static_cast<unsigned char>(value);
        return T::command(answer, m_lineMask);
    case T::kSetModemStateMask:
        if (value >= 0)
            m_modemMask = static_cast<unsigned char>(value);
        return T::command(answer, m_modemMask);
    case T::kPurgeData:
        if (value >= 1 && value <= 3 && m_port.isOpened())
            m_port.discardBuffers(value == 1 ? InputBuffer : value == 2 ? OutputBuffer : AllBuffers);
        return T::command(answer, static_cast<unsigned char>(value < 0 ? 0 : value));
    default: // suspend and resume are the connection's; notifications are not requests
        return std::string();
    }
}

void ComPortControl::replayLines()
{
    if (m_dtrAsked)
        m_port.setDtr(m_dtr);
    if (m_rtsAsked)
        m_port.setRts(m_rts);
    if (m_break)
        m_port.setBreakEnabled(true);
}

} // namespace uartix_detail
