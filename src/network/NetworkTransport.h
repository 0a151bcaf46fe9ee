/**
 * @file NetworkTransport.h
 * @brief A TCP connection to a serial device server as the wire of an
 *        open port: socket:// carries the bytes as they are, rfc2217://
 *        speaks Telnet with COM-PORT-OPTION (RFC 2217). Here are the
 *        connect, sends that cannot raise SIGPIPE, the Telnet decode, the
 *        escaping of data, the answers owed to the server and the
 *        SET-CONTROL requests that carry DTR, RTS and break.
 *
 * Answers owed are decoded on the receive thread and sent by whoever holds
 * the write lock next (a writer before its data, or the port after a
 * receive pass, never waiting), so receiving never waits for the server
 * to read.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_NETWORKTRANSPORT_H
#define UARTIX_NETWORKTRANSPORT_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "support/ConnectGate.h"
#include "wire/ErrorRecord.h"
#include "wire/PortSettings.h"
#include "network/TelnetCodec.h"
#include "wire/Transport.h"

namespace uartix_detail
{

class NetworkTransport : public Transport
{
public:
    /// What came with the connection besides it.
    struct Early
    {
        unsigned int limit = 0;            // keep at most this many data bytes, the newest
        std::string bytes;                 // data bytes sent during the negotiation
        unsigned long long dropped = 0;    // those of them not kept
        std::size_t mostKept = 0;          // the most of them held at once: limit at most
    };

    /// Connects to the server that @p settings names ("rfc2217://host:port"
    /// or "socket://host:port"), the wait ended by @p gate. Null after the
    /// failure was reported and recorded in @p errors.
    static std::unique_ptr<NetworkTransport> open(const PortSettings& settings, ConnectGate& gate,
                                                  ErrorRecord& errors, Early& early);

    ssize_t readSome(char* data, std::size_t size) override;
    int writeAll(const char* data, int size, bool& failed, int timeoutMs = -1) override;
    bool outputSuspended() const override;
    bool holdsSenderBack() const override { return true; }

    bool controlOwed() const override;
    bool sendOwedControl(bool mayWait) override;

    int modemLines() override;
    int setModemLine(tovenar::ModemLine line, bool on) override;
    int sendBreak(long long ns) override;
    int setBreak(bool on) override;
    int outputQueue() override;
    /// rfc2217:// only: the COM-PORT line commands, done once the server has
    /// answered each (the receive passes decode the answers); -1 with
    /// ETIMEDOUT when it has not within the opener's answer wait.
    int reconfigure(const PortSettings& settings) override;

    /// The most answer bytes that waited at once to go to the server once
    /// taken from the decoder: TelnetCodec::kMostOwedBytes at most, however
    /// long the server floods without reading.
    std::size_t mostUnsentBytes() const { return m_mostUnsent.load(); }
    /// The decoder's most owed at once; 0 for socket://.
    std::size_t mostOwedBytes() const { return m_telnet ? m_telnet->mostOwedBytes() : 0; }

protected:
    ssize_t writeSome(const char* data, std::size_t size) override;

private:
    NetworkTransport(int fd, std::unique_ptr<TelnetCodec> telnet)
        : Transport(fd), m_telnet(std::move(telnet))
    {
    }

    /// With the write lock held: data with 0xFF doubled, in blocks; how
    /// many of the caller's bytes went out whole.
    int sendEscaped(const char* data, int size, bool& failed, int timeoutMs);
    /// One SET-CONTROL value; kNotOnThisWire without COM-PORT-OPTION.
    int setControl(unsigned char value);

    const std::unique_ptr<TelnetCodec> m_telnet; // rfc2217:// only

    mutable tovenar::IMutex m_controlMutex; // leaf: the decoder's state and m_unsent
    std::string m_unsent;                   // answers taken from the decoder, not yet sent
    std::atomic<std::size_t> m_mostUnsent{0}; // the most m_unsent held, written under m_controlMutex
};

} // namespace uartix_detail

#endif // UARTIX_NETWORKTRANSPORT_H
