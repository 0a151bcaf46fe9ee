// The Telnet codec alone: escaping, decoding across reads, negotiation
// answers, and the COM-PORT commands and notifications.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "network/TelnetCodec.h"

using uartix_detail::TelnetCodec;

namespace
{

// Taking ints lets values above 127 be written plainly; the cast turns each into one char. Zero
// bytes are kept, which a string literal would cut off at when converted to std::string.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

const int IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254, COM = 44;

/// Decodes @p input in pieces of @p step bytes; the data that came out.
std::string decodeInSteps(TelnetCodec& codec, const std::string& input, size_t step)
{
    // The step must not be zero, or the loop would never advance. The last piece may be shorter,
    // since substr stops at the end of the input.
    std::string data;
    for (size_t at = 0; at < input.size(); at += step)
    {
        // decode() works in place and returns how many data bytes it left at the front of the
        // buffer. Each piece is therefore a copy, and append reads it only after decode() has
        // returned.
        std::string piece = input.substr(at, step);
        data.append(piece.data(), codec.decode(&piece[0], piece.size()));
    }
    return data;
}

TEST(TelnetCodec, EscapesOnlyTheCommandByte)
{
    struct Case
    {
        std::string in, out;
    };
    // 254 and 253 are command codes too, but they mean something only after 255, so they must pass
    // through undoubled.
    for (const Case& c : {Case{"", ""}, Case{"abc", "abc"}, Case{bytes({IAC}), bytes({IAC, IAC})},
                          Case{bytes({1, IAC, IAC, 2}), bytes({1, IAC, IAC, IAC, IAC, 2})},
                          Case{bytes({254, 253, 0}), bytes({254, 253, 0})}})
    {
        // The leading "x" shows that escape() appends to the string and does not overwrite it.
        std::string out = "x";
        TelnetCodec::escape(c.in.data(), c.in.size(), out);
        EXPECT_EQ(out, "x" + c.out);
    }
}

TEST(TelnetCodec, EveryByteValueSurvivesEscapeAndDecodeInAnyCut)
{
    std::string all;
    for (int round = 0; round < 3; ++round)
        for (int v = 0; v < 256; ++v)
            all += static_cast<char>(v);
    std::string wire;
    TelnetCodec::escape(all.data(), all.size(), wire);
    // One round takes 257 bytes on the wire, with its doubled 255 at offsets 255 and 256. A step
    // of 256 cuts that first pair in half, a step of 3 cuts the second one (512 and 513), and 4096
    // takes everything in one call.
    for (size_t step : {1u, 2u, 3u, 255u, 256u, 4096u})
    {
        TelnetCodec codec;
        EXPECT_EQ(decodeInSteps(codec, wire, step), all) << "step " << step;
        EXPECT_TRUE(codec.takeReplies().empty());
    }
}

TEST(TelnetCodec, CommandsAreTakenOutOfTheData)
{
    // Inside the subnegotiation the doubled 255 is a data byte. Only IAC followed by SE ends the
    // block, so neither the 2 nor anything before it may leak out between "d" and "e".
    const std::string wire = "ab" + bytes({IAC, 241}) + "c" + bytes({IAC, WILL, 3}) + "d" +
                             bytes({IAC, SB, 99, 1, IAC, IAC, 2, IAC, SE}) + "e";
    for (size_t step : {1u, 2u, 64u})
    {
        TelnetCodec codec;
        EXPECT_EQ(decodeInSteps(codec, wire, step), "abcde") << "step " << step;
    }
}

TEST(TelnetCodec, GreetingAsksForComPortBinaryAndNoGoAhead)
{
    TelnetCodec codec;
    EXPECT_EQ(codec.greeting(), bytes({IAC, WILL, COM, IAC, WILL, 0, IAC, WILL, 3, IAC, DO, 0, IAC, DO, 3}));
    EXPECT_FALSE(codec.comPortAnswered());
}

TEST(TelnetCodec, NegotiationAnswers)
{
    struct Case
    {
        const char* what;
        std::string fromServer;
        std::string answer;
        bool accepted;
        bool answered;
    };
    const Case cases[] = {
        {"acknowledged requests need no answer", bytes({IAC, DO, COM, IAC, DO, 0, IAC, WILL, 0}), "", true, true},
        {"refused COM-PORT", bytes({IAC, DONT, COM}), "", false, true},
        {"server echo is refused", bytes({IAC, WILL, 1}), bytes({IAC, DONT, 1}), false, false},
        {"unknown options are refused", bytes({IAC, DO, 24, IAC, WILL, 31}),
         bytes({IAC, WONT, 24, IAC, DONT, 31}), false, false},
        {"a repeated DO changes nothing", bytes({IAC, DO, COM, IAC, DO, COM}), "", true, true},
        {"DONT after DO is acknowledged", bytes({IAC, DO, COM, IAC, DONT, COM}), bytes({IAC, WONT, COM}), false,
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TelnetCodec codec;
        // The greeting must come first: it makes the server's DO and WILL answers to requests
        // already made. Without it they would be new requests that call for a reply.
        codec.greeting();
        std::string wire = c.fromServer;
        EXPECT_EQ(codec.decode(&wire[0], wire.size()), 0u);
        EXPECT_EQ(codec.takeReplies(), c.answer);
        EXPECT_EQ(codec.comPortAccepted(), c.accepted);
        // Answered and accepted are separate, so a refusal (answered, not accepted) can be told
        // from a server that has said nothing about COM-PORT.
        EXPECT_EQ(codec.comPortAnswered(), c.answered);
    }
}

TEST(TelnetCodec, ServerOptionsNotAskedForAreAgreedOnce)
{
    TelnetCodec codec;
    // No greeting was sent here, so these are the server's own requests. The second DO 3 finds the
    // option already agreed and adds no reply.
    std::string wire = bytes({IAC, DO, 3, IAC, WILL, 0, IAC, DO, 3});
    codec.decode(&wire[0], wire.size());
    EXPECT_EQ(codec.takeReplies(), bytes({IAC, WILL, 3, IAC, DO, 0}));
}

/// @p rounds times the requests of @p round, back to back.
std::string repeated(const std::string& round, size_t rounds)
{
    std::string out;
    out.reserve(round.size() * rounds);
    for (size_t i = 0; i < rounds; ++i)
        out += round;
    return out;
}

TEST(TelnetCodec, AnswersOwedStayBoundedAndTheLastStateWins)
{
    // A server that asks and asks and never reads: server echo (refused
    // each time), an unknown option of its own, and binary on and off.
    const std::string round = bytes({IAC, DO, 1, IAC, WILL, 31, IAC, DO, 0, IAC, DONT, 0});
    const std::string flood = repeated(round, (16u << 20) / round.size());
    TelnetCodec codec;
    EXPECT_FALSE(codec.repliesOwed());
    EXPECT_EQ(codec.mostOwedBytes(), 0u);
    EXPECT_EQ(decodeInSteps(codec, flood, 65536), "");
    EXPECT_TRUE(codec.repliesOwed());
    // Three answers owed, and never more on the way there.
    EXPECT_EQ(codec.owedBytes(), 9u);
    EXPECT_EQ(codec.mostOwedBytes(), 9u);
    // One answer each, in the order they first fell due; binary as the
    // last request left it (the first asked for it on).
    const std::string owed = codec.takeReplies();
    ASSERT_LE(owed.size(), TelnetCodec::kMostOwedBytes);
    EXPECT_EQ(owed, bytes({IAC, WONT, 1, IAC, DONT, 31, IAC, WONT, 0}));
    EXPECT_FALSE(codec.repliesOwed());
    EXPECT_EQ(codec.owedBytes(), 0u);
    EXPECT_EQ(codec.mostOwedBytes(), 9u) << "the most owed is kept after a take";
    EXPECT_EQ(codec.takeReplies(), "");
    // Taken means sent: binary is off now, and turning it off again owes nothing.
    std::string again = bytes({IAC, DONT, 0});
    codec.decode(&again[0], again.size());
    EXPECT_EQ(codec.takeReplies(), "");
}

TEST(TelnetCodec, EveryOptionAskedOnBothSidesOwesTheBoundAndNoMore)
{
    // Every option turned on and off on both sides, round after round: each
    // side and option is owed one answer at a time, the latest.
    std::string round;
    for (int verb : {DO, WILL, DONT, WONT})
        for (int option = 0; option < 256; ++option)
            round += bytes({IAC, verb, option});
    round += bytes({IAC, DO, 1}); // ends with one refusal that must still be owed
    const std::string flood = repeated(round, 64);
    TelnetCodec codec;
    EXPECT_EQ(decodeInSteps(codec, flood, 1000), "");
    EXPECT_EQ(codec.mostOwedBytes(), TelnetCodec::kMostOwedBytes);
    EXPECT_EQ(codec.owedBytes(), TelnetCodec::kMostOwedBytes);
    EXPECT_EQ(codec.takeReplies().size(), TelnetCodec::kMostOwedBytes);
}

TEST(TelnetCodec, AnswersMayBeTakenWhileDecoding)
{
    const std::string flood = repeated(bytes({IAC, DO, 1, IAC, DO, 0, IAC, DONT, 0, IAC, WILL, 31}), 1u << 18);
    TelnetCodec codec;
    std::atomic<bool> decoding{true};
    std::string taken;
    size_t largest = 0;
    // Only this thread touches taken and largest until join(), so they need no lock.
    std::thread taker([&] {
        // The flag is read before repliesOwed(). Once it reads false, decoding is over, so a false
        // repliesOwed() is final and no late answer is left behind.
        while (decoding.load() || codec.repliesOwed())
        {
            const std::string some = codec.takeReplies();
            largest = std::max(largest, some.size());
            taken += some;
        }
    });
    decodeInSteps(codec, flood, 4096);
    decoding = false;
    taker.join();
    EXPECT_LE(largest, TelnetCodec::kMostOwedBytes);
    ASSERT_GE(taken.size(), 3u);
    // Whatever was taken between the blocks, the last word on binary is
    // the last request's: off.
    ASSERT_EQ(taken.size() % 3, 0u);
    // Each answer is IAC, verb, option, so the option sits at offset 2. Starting at -1 makes the
    // test fail if binary was never answered. The unsigned cast matters where char is signed: 252
    // would otherwise read as -4.
    int lastOnBinary = -1;
    for (size_t at = 0; at < taken.size(); at += 3)
        if (taken[at + 2] == 0)
            lastOnBinary = static_cast<unsigned char>(taken[at + 1]);
    EXPECT_EQ(lastOnBinary, WONT);
}

TEST(TelnetCodec, ComPortCommandsAreFramedAndEscaped)
{
    // The rate goes out as four bytes, highest first: 115200 is 0x0001C200, hence 0, 1, 0xC2, 0.
    EXPECT_EQ(TelnetCodec::baudRate(115200), bytes({IAC, SB, COM, 1, 0, 1, 0xC2, 0, IAC, SE}));
    // Both 0xFF bytes of the value are doubled. The last pair is followed directly by the closing
    // IAC, giving three in a row: two for the data byte, one for the end.
    EXPECT_EQ(TelnetCodec::baudRate(0x00FF00FF), bytes({IAC, SB, COM, 1, 0, IAC, IAC, 0, IAC, IAC, IAC, SE}));
    EXPECT_EQ(TelnetCodec::command(TelnetCodec::kSetControl, TelnetCodec::kDtrOn),
              bytes({IAC, SB, COM, 5, 8, IAC, SE}));
    EXPECT_EQ(TelnetCodec::command(TelnetCodec::kSetControl, TelnetCodec::kBreakOff),
              bytes({IAC, SB, COM, 5, 6, IAC, SE}));
}

TEST(TelnetCodec, NotificationsAndAnswersAreTracked)
{
    TelnetCodec codec;
    // -1 means nothing has been reported yet, which a real state of 0 could not express.
    EXPECT_EQ(codec.modemState(), -1);
    EXPECT_EQ(codec.lineState(), -1);
    EXPECT_FALSE(codec.outputSuspended());
    // The server's numbers are the client's plus 100: 101 answers the baud rate command 1, here
    // with 0x2580, which is 9600.
    std::string wire = bytes({IAC, SB, COM, 107, 0xB0, IAC, SE, IAC, SB, COM, 106, 0x60, IAC, SE,
                              IAC, SB, COM, 101, 0, 0, 0x25, 0x80, IAC, SE, IAC, SB, COM, 108, IAC, SE});
    for (size_t step : {1u, 100u})
    {
        // A new codec for each step keeps the answer count at 1; a shared one would carry it over.
        TelnetCodec fresh;
        EXPECT_EQ(decodeInSteps(fresh, wire, step), "");
        EXPECT_EQ(fresh.modemState(), 0xB0);
        EXPECT_EQ(fresh.lineState(), 0x60);
        EXPECT_EQ(fresh.answers(TelnetCodec::kSetBaudRate), 1u);
        EXPECT_EQ(fresh.answers(TelnetCodec::kSetParity), 0u);
        EXPECT_TRUE(fresh.outputSuspended());
    }
    // A modem state of 0xFF arrives escaped; resume ends the suspension.
    std::string more = bytes({IAC, SB, COM, 108, IAC, SE, IAC, SB, COM, 107, IAC, IAC, IAC, SE, IAC, SB, COM,
                              109, IAC, SE});
    codec.decode(&more[0], more.size());
    EXPECT_EQ(codec.modemState(), 0xFF);
    EXPECT_FALSE(codec.outputSuspended());
    // The client's own command numbers coming back mean nothing.
    std::string own = bytes({IAC, SB, COM, 7, 0x11, IAC, SE});
    // Had 7 been taken for 107, the modem state would now be 0x11.
    codec.decode(&own[0], own.size());
    EXPECT_EQ(codec.modemState(), 0xFF);
}

} // namespace

// The server's side of the same negotiation: what it offers, and how it
// answers the two kinds of client (this library's offers COM-PORT with
// WILL; pyserial's asks for it with DO and also asks for an echo).
TEST(TelnetCodec, ServerRoleOffersAndAnswersBothKindsOfClient)
{
    struct Case
    {
        const char* what;
        std::string fromClient;
        std::string answer;
        bool accepted;
    };
    const Case cases[] = {
        {"a client that offers COM-PORT", bytes({IAC, WILL, COM, IAC, DO, 0, IAC, DO, 3, IAC, WILL, 0}), "", true},
        {"a client that asks for it and an echo", bytes({IAC, DO, COM, IAC, DO, 1, IAC, WONT, COM}),
         bytes({IAC, WILL, COM, IAC, WONT, 1}), true},
        {"a client that refuses it", bytes({IAC, WONT, COM}), "", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TelnetCodec codec(TelnetCodec::kServerRole);
        EXPECT_EQ(codec.greeting(), bytes({IAC, WILL, 0, IAC, WILL, 3, IAC, DO, 0, IAC, DO, COM}));
        std::string wire = c.fromClient;
        EXPECT_EQ(codec.decode(&wire[0], wire.size()), 0u);
        EXPECT_EQ(codec.takeReplies(), c.answer);
        EXPECT_EQ(codec.comPortAccepted(), c.accepted);
    }
}

namespace
{

struct Request
{
    int command;
    std::string payload;
    size_t dataBefore;
};

void collect(void* context, unsigned char command, const std::string& payload, size_t dataBefore)
{
    static_cast<std::vector<Request>*>(context)->push_back({command, payload, dataBefore});
}

} // namespace

// Requests reach the handler unescaped, with where they stood among the
// data of the same decode() call, in any cut of the stream; the client's
// answers-numbered commands are no requests; a request that never ends
// keeps no more than a few bytes.
TEST(TelnetCodec, ServerRoleHandsRequestsOverInOrder)
{
    const std::string wire = "ab" + bytes({IAC, IAC}) + TelnetCodec::baudRate(0x1FF) + "c" +
                             TelnetCodec::command(105, 1) + TelnetCodec::command(12, 3) + "d";
    for (size_t step : {wire.size(), size_t(1), size_t(5)})
    {
        SCOPED_TRACE(step);
        TelnetCodec codec(TelnetCodec::kServerRole);
        std::vector<Request> requests;
        codec.setRequestHandler(&collect, &requests);
        std::string data;
        std::string ordered; // data and requests as the device would see them
        for (size_t at = 0; at < wire.size(); at += step)
        {
            std::string piece = wire.substr(at, step);
            const size_t first = requests.size();
            const size_t kept = codec.decode(&piece[0], piece.size());
            size_t done = 0;
            for (size_t i = first; i < requests.size(); ++i)
            {
                ordered += piece.substr(done, requests[i].dataBefore - done) + "<" +
                           std::to_string(requests[i].command) + ">";
                done = requests[i].dataBefore;
            }
            ordered += piece.substr(done, kept - done);
            data.append(piece.data(), kept);
        }
        EXPECT_EQ(data, "ab\xff" "cd");
        EXPECT_EQ(ordered, "ab\xff<1>c<12>d");
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].payload, bytes({0, 0, 1, 0xFF}));
        EXPECT_EQ(requests[1].payload, bytes({3}));
    }

    TelnetCodec codec(TelnetCodec::kServerRole);
    std::vector<Request> requests;
    codec.setRequestHandler(&collect, &requests);
    std::string endless = bytes({IAC, SB, COM, 0}) + std::string(1 << 20, 'x') + bytes({IAC, SE}) + "e";
    EXPECT_EQ(codec.decode(&endless[0], endless.size()), 1u);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_LE(requests[0].payload.size(), 64u);
}
