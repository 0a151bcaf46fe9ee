/*
 * Builds the receiving end of a pseudo-terminal for a chosen variant, starts it on a line, and
 * holds the checks a phase makes there. openLine() opens the pair and goes on through startLine()
 * to makeReceiver(), so the variant is chosen in one place. roundTrip() times one byte out and
 * back, and sequenceIntact() judges a finished stream.
 */
#include "Receiver.h"

#include <cstdio>
#include <string>

#include "EpollReceiver.h"
#include "RawReceiver.h"
#include "Results.h"
#include "Support.h"
#include "UartixReceiver.h"

namespace bench
{

const char* implName(Impl impl)
{
    switch (impl)
    {
    case Impl::Uartix:
        return "uartix";
    case Impl::Raw:
        return "raw";
    case Impl::RawEpoll:
        return "raw_epoll";
    case Impl::RawEpollCore:
        return "raw_epoll_core";
    case Impl::UartixInPlace:
        return "uartix_inplace";
    case Impl::UartixPool:
        return "uartix_pool";
    }
    return "?";
}

std::unique_ptr<Receiver> makeReceiver(Impl impl, Behaviour behaviour, unsigned int ringSize)
{
    if (impl == Impl::Raw)
        return std::make_unique<RawReceiver>(behaviour, ringSize);
    if (impl == Impl::RawEpoll || impl == Impl::RawEpollCore)
        return std::make_unique<EpollReceiver>(behaviour, 0); // reads into its thread's buffer
    auto port = std::make_unique<UartixReceiver>(behaviour, ringSize);
    // A sink drains the ring with readAllData(); the buffer is as large as the ring.
    port->setSink(behaviour == Behaviour::Sink);
    // Every behaviour but Sink leaves reading in place off, even for UartixInPlace.
    port->setInPlace(impl == Impl::UartixInPlace && behaviour == Behaviour::Sink);
    port->setShared(impl == Impl::UartixPool);
    return port;
}

bool openLine(Line& line, Impl impl, Behaviour behaviour, unsigned int intervalMs,
              unsigned int ringSize)
{
    if (!line.pty.open())
    {
        std::perror("openpty");
        return false;
    }
    return startLine(line, impl, behaviour, intervalMs, ringSize);
}

bool startLine(Line& line, Impl impl, Behaviour behaviour, unsigned int intervalMs,
               unsigned int ringSize)
{
    // A receiver the line already held is destroyed here; the new one stays in the line even when
    // start() fails.
    line.receiver = makeReceiver(impl, behaviour, ringSize);
    return line.receiver->start(line.pty, intervalMs, ringSize);
}

bool roundTrip(Line& line, char out, double& us)
{
    char back = 0;
    const double t0 = wallSeconds();
    if (!writeAll(line.pty.master(), &out, 1) || !readOneByte(line.pty.master(), back, 2000))
        return false;
    // Set even when the wrong byte came back; a failed write or read leaves it untouched.
    us = (wallSeconds() - t0) * 1e6;
    return back == out;
}

bool sequenceIntact(Impl impl, const char* phase, Handler& h, std::uint64_t expected)
{
    const std::string who = std::string(implName(impl)) + " " + phase;
    if (!h.check().intact())
    {
        fail(who + ": sequence broken at byte " + std::to_string(h.check().firstBad()));
        return false;
    }
    // An intact sequence may still be short: a missing tail breaks nothing, and the pattern
    // repeats every 256 bytes, so losing exactly 256 in a row keeps it in step. Only the count
    // shows either.
    if (h.bytes() != expected)
    {
        fail(who + ": received " + std::to_string(h.bytes()) + " of " + std::to_string(expected) +
             " bytes");
        return false;
    }
    return true;
}

} // namespace bench
