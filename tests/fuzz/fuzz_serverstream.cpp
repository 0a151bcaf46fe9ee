// A client's byte stream as the RFC 2217 server takes it: the server-role
// Telnet decoder, fed in the pieces a socket might hand over, with each
// COM-PORT request carried out by ComPortControl on a served
// pseudo-terminal, as the server's loop and its device writer do.
//
// Checked on every input: no crash or sanitizer report; the decoder's
// buffers within their caps (the subnegotiation kept, the answers owed);
// data and requests in the order they came, and the same however the
// stream was cut; every answer framed so a client's decoder reads it as
// one answer and no data, and no longer than the cost the server's queue
// bounds answers with.
//
// Built as a libFuzzer target with -DUARTIX_BUILD_FUZZ=ON under clang (the
// fuzz preset); every build also links it with FuzzReplay.cpp, a main that
// runs it over the seed corpus as a ctest entry.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "network/TelnetCodec.h"
#include "server/ComPortControl.h"
#include "server/DeviceWriter.h"
#include "Uartix/SerialPort.h"

using uartix_detail::ComPortControl;
using uartix_detail::DeviceWriter;
using uartix_detail::TelnetCodec;

namespace
{

void check(bool ok, const char* what)
{
    if (ok)
        return;
    std::fprintf(stderr, "fuzz_serverstream: %s\n", what);
    std::abort();
}

/// The device side: a pty whose slave the port has open for the whole run,
/// as a served port stays open between clients.
struct Device
{
    testsupport::PtyPair pty;
    tovenar::Uartix port;
    ComPortControl control{port};

    Device()
    {
        check(pty.ok(), "no pseudo-terminal");
        // A client may ask for what the line cannot do on every request;
        // the refusal is in the answer, not worth a line of log each.
        tovenar::Uartix::setDiagnosticHandler([](const std::string&) {});
        port.setPortName(pty.slavePath());
        // Nothing reads the device here; no receive thread is needed.
        port.setReceiveDriver(tovenar::ReceiveDriver::Caller);
        check(port.open(), "the pty would not open");
    }
};

Device& device()
{
    static Device* made = new Device; // lives to the end: libFuzzer exits without unwinding
    return *made;
}

struct Request
{
    unsigned char command;
    std::string payload;
    std::size_t at; // data bytes of the stream before it
};

/// One decoder and what it handed out: data, and requests placed in it.
struct Stream
{
    TelnetCodec codec{TelnetCodec::kServerRole};
    std::string data;
    std::vector<Request> requests;
    std::size_t lastBefore = 0; // dataBefore of the call under way
    bool apply = false;         // carry requests out on the device

    Stream()
    {
        codec.greeting();
        codec.setRequestHandler(&Stream::onRequest, this);
    }

    static void onRequest(void* context, unsigned char command, const std::string& payload, std::size_t dataBefore)
    {
        Stream& self = *static_cast<Stream*>(context);
        check(command <= TelnetCodec::kLastCommand, "a request number past the last command");
        check(payload.size() + 2 <= TelnetCodec::kLongestSubnegotiation, "a payload past the subnegotiation cap");
        check(dataBefore >= self.lastBefore, "a request placed before data handed out earlier");
        self.lastBefore = dataBefore;
        self.requests.push_back({command, payload, self.data.size() + dataBefore});
        if (self.apply)
            answer(command, payload);
    }

    static void answer(unsigned char command, const std::string& payload)
    {
        const std::string out = device().control.apply(command, payload);
        if (command == TelnetCodec::kFlowControlSuspend || command == TelnetCodec::kFlowControlResume ||
            command == TelnetCodec::kNotifyLineState || command == TelnetCodec::kNotifyModemState)
        {
            check(out.empty(), "an answer to what is no request");
            return;
        }
        check(!out.empty(), "a request left unanswered");
        // The writer's queue charges each request kRequestCost so that the
        // answers it owes stay within the client's buffer.
        check(out.size() <= DeviceWriter::kRequestCost, "an answer longer than a request's cost");
        TelnetCodec client;
        const unsigned int before = client.answers(command);
        std::string copy = out;
        check(client.decode(&copy[0], copy.size()) == 0, "an answer that a client reads as data");
        check(client.answers(command) == before + 1, "an answer a client does not count as one");
    }

    void feed(const std::uint8_t* bytes, std::size_t size)
    {
        // A block of its own size, so that a read past it is a report.
        std::vector<char> block(bytes, bytes + size);
        lastBefore = 0;
        const std::size_t kept = codec.decode(block.data(), size);
        check(kept <= size, "more data out than bytes in");
        check(lastBefore <= kept, "a request placed after the data of its block");
        check(codec.heldBytes() <= TelnetCodec::kLongestSubnegotiation, "the subnegotiation kept past its cap");
        data.append(block.data(), kept);
        check(codec.owedBytes() <= TelnetCodec::kMostOwedBytes, "answers owed past their cap");
        if (codec.repliesOwed())
        {
            const std::string replies = codec.takeReplies();
            check(replies.size() % 3 == 0 && !replies.empty(), "owed answers that are not whole commands");
            for (std::size_t i = 0; i < replies.size(); i += 3)
            {
                const unsigned char verb = static_cast<unsigned char>(replies[i + 1]);
                check(static_cast<unsigned char>(replies[i]) == TelnetCodec::kIac &&
                          verb >= TelnetCodec::kWill && verb <= TelnetCodec::kDont,
                      "an owed answer that is no option verb");
            }
            check(codec.owedBytes() == 0 && !codec.repliesOwed(), "answers still owed after they were taken");
        }
        check(codec.mostOwedBytes() <= TelnetCodec::kMostOwedBytes, "answers owed past their cap");
    }
};

/// The sizes a socket hands the stream over in: from the input itself, so
/// that a run is replayed exactly, and from 1 byte up to a whole read.
std::size_t nextCut(std::uint64_t& state)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    switch (state % 4)
    {
    case 0: return 1;
    case 1: return 1 + state / 4 % 7;
    case 2: return 1 + state / 4 % 64;
    default: return 1 + state / 4 % 4096; // ServerLoop::kReadChunk
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    std::uint64_t state = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < size; ++i)
        state = (state ^ bytes[i]) * 0x100000001b3ULL;
    if (state == 0)
        state = 1;

    Stream cut;
    cut.apply = true;
    for (std::size_t at = 0; at < size;)
    {
        const std::size_t piece = std::min(nextCut(state), size - at);
        cut.feed(bytes + at, piece);
        at += piece;
    }
    Stream whole;
    whole.feed(bytes, size);

    check(cut.data == whole.data, "the data depends on where the stream was cut");
    check(cut.requests.size() == whole.requests.size(), "the requests depend on where the stream was cut");
    for (std::size_t i = 0; i < cut.requests.size(); ++i)
        check(cut.requests[i].command == whole.requests[i].command &&
                  cut.requests[i].payload == whole.requests[i].payload && cut.requests[i].at == whole.requests[i].at,
              "a request moved with where the stream was cut");
    return 0;
}
