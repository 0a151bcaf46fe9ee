// One receiving end of a pseudo-terminal (the library or a raw loop), and
// the line that a phase opens with one.
#ifndef UARTIX_BENCH_RECEIVER_H
#define UARTIX_BENCH_RECEIVER_H

#include <cstdint>
#include <memory>

#include "Handler.h"
#include "Pty.h"

namespace bench
{

// One receiving end of a pseudo-terminal: the library or the raw loop.
class Receiver
{
public:
    Receiver(Behaviour behaviour, std::size_t bufferSize) : m_handler(behaviour, bufferSize) {}
    virtual ~Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    virtual bool start(Pty& pty, unsigned int intervalMs, unsigned int ringSize) = 0;
    virtual void stop() = 0;
    Handler& handler() { return m_handler; }
    /// The receiver's own read buffer, beside the application's: what a
    /// port's memory is weighed beyond.
    virtual std::size_t readBufferBytes() const { return 0; }

protected:
    Handler m_handler;
};

enum class Impl
{
    Uartix,
    Raw,
    RawEpoll,     // many ports only: one epoll thread for every line
    RawEpollCore, // many ports only: an epoll thread per core, the anchor
    UartixInPlace, // the library, a sink reading in place
    UartixPool     // the library on its shared receive loop
};

const char* implName(Impl impl);
std::unique_ptr<Receiver> makeReceiver(Impl impl, Behaviour behaviour, unsigned int ringSize);

// A pseudo-terminal with a started receiver on its slave side.
struct Line
{
    Pty pty;
    std::unique_ptr<Receiver> receiver;
};

bool openLine(Line& line, Impl impl, Behaviour behaviour, unsigned int intervalMs,
              unsigned int ringSize);
// The same on a line whose pseudo-terminal is open already.
bool startLine(Line& line, Impl impl, Behaviour behaviour, unsigned int intervalMs,
               unsigned int ringSize);

// One echoed byte: master -> application -> master. False after 2 s.
bool roundTrip(Line& line, char out, double& us);

// True when @p h got exactly the @p expected bytes of the pattern; a failure otherwise.
bool sequenceIntact(Impl impl, const char* phase, Handler& h, std::uint64_t expected);

} // namespace bench

#endif // UARTIX_BENCH_RECEIVER_H
