#include "network/TelnetCodec.h"

#include <cstring>

namespace uartix_detail
{

TelnetCodec::TelnetCodec(Role role) : m_role(role)
{
    std::memset(m_ours, kOff, sizeof m_ours);
    std::memset(m_theirs, kOff, sizeof m_theirs);
    std::memset(m_owed, 0, sizeof m_owed);
    for (auto& count : m_answers)
        count.store(0);
}

bool TelnetCodec::weMay(unsigned char option) const
{
    // A server also offers COM-PORT-OPTION itself, for clients that ask it to.
    return option == kBinary || option == kSuppressGoAhead || option == kComPort;
}

bool TelnetCodec::theyMay(unsigned char option) const
{
    // No server echo: every byte that comes back must be the device's.
    return option == kBinary || option == kSuppressGoAhead || (option == kComPort && m_role == kServerRole);
}

void TelnetCodec::setRequestHandler(RequestHandler handler, void* context)
{
    m_handler = handler;
    m_handlerContext = context;
}

std::string TelnetCodec::greeting()
{
    std::string out;
    if (m_role == kServerRole)
    {
        for (unsigned char option : {kBinary, kSuppressGoAhead})
        {
            m_ours[option] = kAsked;
            out += {static_cast<char>(kIac), static_cast<char>(kWill), static_cast<char>(option)};
        }
        for (unsigned char option : {kBinary, kComPort})
        {
            m_theirs[option] = kAsked;
            out += {static_cast<char>(kIac), static_cast<char>(kDo), static_cast<char>(option)};
        }
        m_comPort = kAsked;
        return out;
    }
    for (unsigned char option : {kComPort, kBinary, kSuppressGoAhead})
    {
        m_ours[option] = kAsked;
        out += {static_cast<char>(kIac), static_cast<char>(kWill), static_cast<char>(option)};
    }
    for (unsigned char option : {kBinary, kSuppressGoAhead})
    {
        m_theirs[option] = kAsked;
        out += {static_cast<char>(kIac), static_cast<char>(kDo), static_cast<char>(option)};
    }
    m_comPort = kAsked;
    return out;
}

void TelnetCodec::escape(const char* data, std::size_t size, std::string& out)
{
    out.reserve(out.size() + size + size / 64);
    const char* end = data + size;
    while (data < end)
    {
        const void* found = std::memchr(data, kIac, static_cast<std::size_t>(end - data));
        const char* stop = found ? static_cast<const char*>(found) + 1 : end;
        out.append(data, static_cast<std::size_t>(stop - data));
        if (found)
            out += static_cast<char>(kIac);
        data = stop;
    }
}

std::string TelnetCodec::command(unsigned char command, const std::string& payload)
{
    std::string out = {static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(kComPort),
                       static_cast<char>(command)};
    escape(payload.data(), payload.size(), out);
    out += {static_cast<char>(kIac), static_cast<char>(kSe)};
    return out;
}

std::string TelnetCodec::command(unsigned char command, unsigned char value)
{
    return TelnetCodec::command(command, std::string(1, static_cast<char>(value)));
}

std::string TelnetCodec::baudRate(std::uint32_t rate)
{
    const std::string payload = {static_cast<char>(rate >> 24), static_cast<char>(rate >> 16),
                                 static_cast<char>(rate >> 8), static_cast<char>(rate)};
    return command(kSetBaudRate, payload);
}

std::size_t TelnetCodec::decode(char* data, std::size_t size)
{
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size; ++i)
    {
        const unsigned char byte = static_cast<unsigned char>(data[i]);
        switch (m_state)
        {
        case kData:
            if (byte == kIac)
                m_state = kCommand;
            else
                data[kept++] = data[i];
            break;
        case kCommand:
            if (byte == kIac)
            {
                data[kept++] = data[i];
                m_state = kData;
            }
            else if (byte >= kWill && byte <= kDont)
            {
                m_verb = byte;
                m_state = kOptionVerb;
            }
            else if (byte == kSb)
            {
                m_sub.clear();
                m_state = kSubnegotiation;
            }
            else
            {
                m_state = kData; // NOP, data mark, go-ahead and the like carry nothing
            }
            break;
        case kOptionVerb:
            negotiate(m_verb, byte);
            m_state = kData;
            break;
        case kSubnegotiation:
            if (byte == kIac)
                m_state = kSubnegotiationIac;
            else if (m_sub.size() < kLongestSubnegotiation)
                m_sub += static_cast<char>(byte);
            break;
        case kSubnegotiationIac:
            if (byte == kSe)
            {
                m_kept = kept;
                subnegotiation();
                m_state = kData;
            }
            else
            {
                if (byte == kIac && m_sub.size() < kLongestSubnegotiation)
                    m_sub += static_cast<char>(byte);
                m_state = kSubnegotiation;
            }
            break;
        }
    }
    return kept;
}

std::string TelnetCodec::takeReplies()
{
    std::lock_guard<std::mutex> lock(m_owedMutex);
    std::string out;
    out.reserve(m_owedCount * 3);
    for (std::size_t i = 0; i < m_owedCount; ++i)
    {
        const unsigned int side = m_owedOrder[i] >> 8;
        const unsigned char option = static_cast<unsigned char>(m_owedOrder[i] & 0xFF);
        out += {static_cast<char>(kIac), static_cast<char>(m_owed[side][option]), static_cast<char>(option)};
        m_owed[side][option] = 0;
    }
    m_owedCount = 0;
    m_owedBytes = 0;
    m_repliesOwed = false;
    return out;
}

unsigned int TelnetCodec::answers(unsigned char command) const
{
    return command <= kLastCommand ? m_answers[command].load() : 0;
}

void TelnetCodec::reply(unsigned char verb, unsigned char option)
{
    // WILL and WONT speak of our side, DO and DONT of the server's.
    const unsigned int side = verb == kWill || verb == kWont ? 0 : 1;
    std::lock_guard<std::mutex> lock(m_owedMutex);
    if (m_owed[side][option] == 0)
        m_owedOrder[m_owedCount++] = static_cast<unsigned short>(side << 8 | option);
    m_owed[side][option] = verb;
    const std::size_t owed = m_owedCount * 3;
    m_owedBytes = owed;
    if (owed > m_mostOwedBytes.load())
        m_mostOwedBytes = owed;
    m_repliesOwed = true;
}

void TelnetCodec::negotiate(unsigned char verb, unsigned char option)
{
    // Answer only what changes a side's state, so that two peers never
    // bounce the same request back and forth; an answer to our own request
    // is an acknowledgement and needs none.
    const bool asksUs = verb == kDo || verb == kDont;
    unsigned char& side = asksUs ? m_ours[option] : m_theirs[option];
    const bool on = verb == kDo || verb == kWill;
    const bool allowed = asksUs ? weMay(option) : theyMay(option);
    if (on)
    {
        if (!allowed)
        {
            // A refusal is always sent: the peer waits for an answer.
            reply(asksUs ? kWont : kDont, option);
            side = kOff;
        }
        else if (side != kOn)
        {
            if (side == kOff)
                reply(asksUs ? kWill : kDo, option);
            side = kOn;
        }
    }
    else if (side != kOff)
    {
        if (side == kOn)
            reply(asksUs ? kWont : kDont, option);
        side = kOff;
    }
    if (option == kComPort && m_role == kClientRole && asksUs)
        m_comPort = m_ours[kComPort];
    else if (option == kComPort && m_role == kServerRole)
        m_comPort = m_ours[kComPort] == kOn || m_theirs[kComPort] == kOn ? static_cast<unsigned char>(kOn) : m_theirs[kComPort];
}

void TelnetCodec::subnegotiation()
{
    if (m_sub.size() < 2 || static_cast<unsigned char>(m_sub[0]) != kComPort)
        return;
    const unsigned char code = static_cast<unsigned char>(m_sub[1]);
    if (m_role == kServerRole)
    {
        // SIGNATURE (0) is a request too; the answers' numbers are not.
        if (code <= kLastCommand && m_handler != nullptr)
            m_handler(m_handlerContext, code, m_sub.substr(2), m_kept);
        if (code <= kLastCommand)
            ++m_answers[code];
        return;
    }
    if (code < kServerOffset || code > kServerOffset + kLastCommand)
        return;
    const unsigned char command = static_cast<unsigned char>(code - kServerOffset);
    const bool hasValue = m_sub.size() >= 3;
    const int value = hasValue ? static_cast<unsigned char>(m_sub[2]) : -1;
    switch (command)
    {
    case kNotifyModemState:
        if (hasValue)
            m_modemState = value;
        break;
    case kNotifyLineState:
        if (hasValue)
            m_lineState = value;
        break;
    case kFlowControlSuspend:
        m_suspended = true;
        break;
    case kFlowControlResume:
        m_suspended = false;
        break;
    default:
        break;
    }
    ++m_answers[command];
}

unsigned char TelnetCodec::parityValue(tovenar::Parity parity)
{
    switch (parity)
    {
    case tovenar::ParityOdd: return 2;
    case tovenar::ParityEven: return 3;
    case tovenar::ParityMark: return 4;
    case tovenar::ParitySpace: return 5;
    default: return 1;
    }
}

unsigned char TelnetCodec::stopSizeValue(tovenar::StopBits stopbits)
{
    switch (stopbits)
    {
    case tovenar::StopTwo: return 2;
    case tovenar::StopOneAndHalf: return 3;
    default: return 1;
    }
}

unsigned char TelnetCodec::flowValue(tovenar::FlowControl flow)
{
    switch (flow)
    {
    case tovenar::FlowHardware: return kFlowHardware;
    case tovenar::FlowSoftware: return kFlowXonXoff;
    default: return kFlowNone;
    }
}

} // namespace uartix_detail
