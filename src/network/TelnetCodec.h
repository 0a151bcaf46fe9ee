/**
 * @file TelnetCodec.h
 * @brief Telnet as a COM port (RFC 2217) speaks it, on either side: escaping
 *        of 0xFF in the data, option negotiation (binary, suppress
 *        go-ahead, COM-PORT-OPTION), and the COM-PORT commands and
 *        notifications. The client side is the default; a server's codec
 *        hands the client's requests to a handler instead.
 *
 * One decoder per connection, fed by one thread at a time (the port lock
 * serialises the reads); the state that other threads ask for is atomic,
 * and the answers owed may be taken on any thread.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_TELNETCODEC_H
#define UARTIX_TELNETCODEC_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "Uartix/SerialPort_global.h"

namespace uartix_detail
{

class TelnetCodec
{
public:
    enum Byte : unsigned char
    {
        kSe = 240,
        kNop = 241,
        kSb = 250,
        kWill = 251,
        kWont = 252,
        kDo = 253,
        kDont = 254,
        kIac = 255
    };

    enum Option : unsigned char
    {
        kBinary = 0,
        kEcho = 1,
        kSuppressGoAhead = 3,
        kComPort = 44
    };

    /// COM-PORT-OPTION commands as the client sends them; the server answers
    /// with the same number plus kServerOffset.
    enum Command : unsigned char
    {
        kSetBaudRate = 1,
        kSetDataSize = 2,
        kSetParity = 3,
        kSetStopSize = 4,
        kSetControl = 5,
        kNotifyLineState = 6,
        kNotifyModemState = 7,
        kFlowControlSuspend = 8,
        kFlowControlResume = 9,
        kSetLineStateMask = 10,
        kSetModemStateMask = 11,
        kPurgeData = 12
    };
    static constexpr unsigned char kServerOffset = 100;
    static constexpr unsigned char kLastCommand = kPurgeData;

    /// SET-CONTROL values this library sends.
    enum Control : unsigned char
    {
        kFlowNone = 1,
        kFlowXonXoff = 2,
        kFlowHardware = 3,
        kBreakOn = 5,
        kBreakOff = 6,
        kDtrOn = 8,
        kDtrOff = 9,
        kRtsOn = 11,
        kRtsOff = 12
    };

    /// Which end of the connection the codec speaks for.
    enum Role : unsigned char
    {
        kClientRole,
        kServerRole
    };

    explicit TelnetCodec(Role role = kClientRole);

    TelnetCodec(const TelnetCodec&) = delete;
    TelnetCodec& operator=(const TelnetCodec&) = delete;

    /// What the client asks for at connect: to speak COM-PORT-OPTION and
    /// binary both ways, without go-aheads; a server offers binary and no
    /// go-aheads and asks the client for binary and COM-PORT-OPTION. Marks
    /// those as asked.
    std::string greeting();

    /// Server role: called from decode() with each COM-PORT request the
    /// client sends (its command number, below kServerOffset) and its
    /// payload, unescaped and at most a few bytes long. @p dataBefore: how
    /// many data bytes this decode() call has moved to the front before
    /// the request, so that the caller keeps data and requests in order.
    using RequestHandler = void (*)(void* context, unsigned char command, const std::string& payload,
                                    std::size_t dataBefore);
    void setRequestHandler(RequestHandler handler, void* context);

    /// Appends @p size data bytes to @p out, each 0xFF doubled.
    static void escape(const char* data, std::size_t size, std::string& out);

    /// A COM-PORT command with its payload, escaped and framed.
    static std::string command(unsigned char command, const std::string& payload);
    /// A command whose payload is a single byte.
    static std::string command(unsigned char command, unsigned char value);
    /// The COM-PORT values of a parity, a stop-bit setting and a flow
    /// control, as SET-PARITY, SET-STOPSIZE and SET-CONTROL carry them.
    static unsigned char parityValue(tovenar::Parity parity);
    static unsigned char stopSizeValue(tovenar::StopBits stopbits);
    static unsigned char flowValue(tovenar::FlowControl flow);
    /// SET-BAUDRATE with the rate in network byte order.
    static std::string baudRate(std::uint32_t rate);

    /// The most that takeReplies() returns: one answer for each option on
    /// each side.
    static constexpr std::size_t kMostOwedBytes = 2 * 256 * 3;

    /// Takes the Telnet commands out of @p size received bytes and moves
    /// the data bytes to the front of @p data; returns their count. A
    /// sequence cut off at the end is completed by the next call. Answers
    /// to the server are owed until takeReplies().
    std::size_t decode(char* data, std::size_t size);

    /// The answers owed the server, in the order they first fell due;
    /// clears them. One per option and side, for the state decode() left it
    /// in: a later request makes an unsent answer to an earlier one moot, so
    /// a server that asks again and again without reading is owed no more
    /// than kMostOwedBytes. A caller that cannot send yet takes them later.
    std::string takeReplies();
    /// True when takeReplies() would return something.
    bool repliesOwed() const { return m_repliesOwed.load(); }
    /// How many bytes takeReplies() would return now.
    std::size_t owedBytes() const { return m_owedBytes.load(); }
    /// The most bytes owed at once since construction; kMostOwedBytes at
    /// most, however the server floods.
    std::size_t mostOwedBytes() const { return m_mostOwedBytes.load(); }

    /// The server agreed to COM-PORT-OPTION (DO), refused it (DONT), or
    /// neither yet; in the server role, the client (WILL or WONT).
    bool comPortAccepted() const { return m_comPort.load() == kOn; }
    bool comPortAnswered() const { return m_comPort.load() != kAsked; }

    /// How many answers to @p command the server has sent (in the server
    /// role, requests the client sent).
    unsigned int answers(unsigned char command) const;

    /// The last NOTIFY-MODEMSTATE or NOTIFY-LINESTATE value, -1 before one came.
    int modemState() const { return m_modemState.load(); }
    int lineState() const { return m_lineState.load(); }

    /// True between the server's FLOWCONTROL-SUSPEND and -RESUME.
    bool outputSuspended() const { return m_suspended.load(); }

    /// A COM-PORT subnegotiation is a command and at most four payload
    /// bytes; anything longer is not ours and only kept up to this much.
    static constexpr std::size_t kLongestSubnegotiation = 64;
    /// The bytes of the subnegotiation under way kept so far; never more
    /// than kLongestSubnegotiation, however long the peer's goes on. On
    /// the decoding thread only.
    std::size_t heldBytes() const { return m_sub.size(); }

private:
    enum Side : unsigned char
    {
        kOff = 0,
        kOn = 1,
        kAsked = 2
    };
    enum State : unsigned char
    {
        kData,
        kCommand,
        kOptionVerb,
        kSubnegotiation,
        kSubnegotiationIac
    };

    void negotiate(unsigned char verb, unsigned char option);
    void subnegotiation();
    void reply(unsigned char verb, unsigned char option);

    bool weMay(unsigned char option) const;
    bool theyMay(unsigned char option) const;

    const Role m_role;
    RequestHandler m_handler = nullptr;
    void* m_handlerContext = nullptr;
    State m_state = kData;
    std::size_t m_kept = 0; // data bytes of the decode() under way, for the handler
    unsigned char m_verb = 0;
    std::string m_sub;
    unsigned char m_ours[256];   // what we do (WILL/WONT)
    unsigned char m_theirs[256]; // what the server does (DO/DONT)

    std::atomic<unsigned char> m_comPort{kOff};
    std::atomic<int> m_modemState{-1};
    std::atomic<int> m_lineState{-1};
    std::atomic<bool> m_suspended{false};
    std::atomic<unsigned int> m_answers[kLastCommand + 1];

    // The answers owed: a verb (0 for none) for each side and option, and
    // the order they fell due in. Guarded by m_owedMutex.
    std::mutex m_owedMutex;
    unsigned char m_owed[2][256];
    unsigned short m_owedOrder[2 * 256];
    std::size_t m_owedCount = 0;
    std::atomic<bool> m_repliesOwed{false};
    std::atomic<std::size_t> m_owedBytes{0};     // written under m_owedMutex
    std::atomic<std::size_t> m_mostOwedBytes{0}; // written under m_owedMutex
};

} // namespace uartix_detail

#endif // UARTIX_TELNETCODEC_H
