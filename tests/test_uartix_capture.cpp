// Captures of `uartix recv --pcap` and `uartix tap`, read back as a user
// would: with tshark (Debian's Wireshark), whose RTAC serial and Modbus RTU
// dissectors check the layout, and with a small reader of the file's own
// records for what tshark does not show (the exact bytes of each record).
#include <gtest/gtest.h>

#ifndef UARTIX_TOOL_PATH

TEST(UartixCapture, Runs)
{
    GTEST_SKIP() << "the uartix tool is not part of this build";
}

#else

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PcapWriter.h"
#include "TapRelay.h"
#include "TestSupport.h"

namespace
{

// Generous: a sanitizer build on a busy machine is slow, and nothing here
// asserts a speed.
constexpr double kDeadlineSeconds = 20.0;

using Event = PcapWriter::Event;

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint32_t native32(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    if (at + 4 <= bytes.size())
        std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

/// One record of a capture file, as stored.
struct Record
{
    std::uint32_t seconds = 0;
    std::uint32_t micros = 0;
    std::uint32_t captured = 0;
    std::uint32_t length = 0;
    std::string data; ///< the serial header and the line's bytes
    Event event() const { return static_cast<Event>(data.size() > 8 ? data[8] : 0x7f); }
    std::string payload() const { return data.size() > 12 ? data.substr(12) : std::string(); }
};

/// The records of the capture at @p path; a record cut off at the end
/// (a file still being written) is left out.
std::vector<Record> recordsOf(const std::string& path)
{
    const std::string file = readFile(path);
    std::vector<Record> records;
    for (std::size_t at = 24; at + 16 <= file.size();)
    {
        Record record;
        record.seconds = native32(file, at);
        record.micros = native32(file, at + 4);
        record.captured = native32(file, at + 8);
        record.length = native32(file, at + 12);
        if (at + 16 + record.captured > file.size())
            break;
        record.data = file.substr(at + 16, record.captured);
        at += 16 + record.captured;
        records.push_back(record);
    }
    return records;
}

/// The payloads of the records of @p event in the capture.
std::vector<std::string> payloadsOf(const std::string& path, Event event)
{
    std::vector<std::string> out;
    for (const Record& record : recordsOf(path))
        if (record.event() == event)
            out.push_back(record.payload());
    return out;
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes)
    {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

/// A Modbus RTU frame: @p body and its CRC-16 (polynomial 0xA001, low byte first).
std::string modbusFrame(const std::string& body)
{
    std::uint16_t crc = 0xffff;
    for (unsigned char c : body)
    {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    return body + static_cast<char>(crc & 0xff) + static_cast<char>(crc >> 8);
}

/// Read holding registers 0-1 of unit 1, its reply, a write of one coil
/// of unit 17 and its echo: requests and replies of different lengths.
const std::vector<std::string>& modbusExchange()
{
    static const std::vector<std::string> frames = {
        modbusFrame(std::string("\x01\x03\x00\x00\x00\x02", 6)),
        modbusFrame(std::string("\x01\x03\x04\x00\x2a\xff\x00", 7)),
        modbusFrame(std::string("\x11\x05\x00\xac\xff\x00", 6)),
        modbusFrame(std::string("\x11\x05\x00\xac\xff\x00", 6)),
    };
    return frames;
}

bool haveTshark()
{
    return std::system("command -v tshark >/dev/null 2>&1") == 0;
}

/// tshark's fields (-T fields, one row per record, tab between fields)
/// for the capture at @p path; @p options before them (decode-as, prefs).
std::vector<std::vector<std::string>> tsharkRows(const std::string& path, const std::string& options,
                                                 const std::vector<std::string>& fields)
{
    std::string command = "tshark -n -r '" + path + "' " + options + " -T fields -E occurrence=f";
    for (const std::string& field : fields)
        command += " -e " + field;
    command += " 2>/dev/null";
    std::vector<std::vector<std::string>> rows;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return rows;
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        text.append(buffer, n);
    ::pclose(pipe);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
    {
        std::vector<std::string> row;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            row.push_back(line.substr(start, tab - start));
        row.push_back(line.substr(start));
        rows.push_back(row);
    }
    return rows;
}

// The Decode As that hands each record's bytes to the Modbus RTU
// dissector, with the CRC checked ("1" in crc16.status is a good CRC).
const char* const kAsModbus = "-d rtacser.data,mbrtu -o mbrtu.crc_verification:TRUE";

/// The tool, started with pipes on its standard streams; killed outright
/// if a test leaves it running.
class Tool : public testsupport::ChildProcess
{
public:
    explicit Tool(std::vector<std::string> args) : ChildProcess(withPath(std::move(args)), options()) {}

    /// Ends the tool as Ctrl-C would; its exit status.
    int stop()
    {
        sendSignal(SIGTERM);
        return finish();
    }

private:
    static std::vector<std::string> withPath(std::vector<std::string> args)
    {
        args.insert(args.begin(), UARTIX_TOOL_PATH);
        return args;
    }
    static Options options()
    {
        Options options;
        options.stopSignal = SIGKILL;
        options.deadlineSeconds = kDeadlineSeconds;
        return options;
    }
};

/// Keeps the test's pty ends out of the programs it starts, so that closing
/// the master really hangs up the line.
void keepToThisProcess(const testsupport::PtyPair& line)
{
    for (int fd : {line.master(), line.slave()})
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

bool writeAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string readExactly(int fd, std::size_t count)
{
    std::string got;
    testsupport::waitFor(
        [&] {
            char buffer[4096];
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 20) == 1)
            {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0)
                    got.append(buffer, static_cast<std::size_t>(n));
            }
            return got.size() >= count;
        },
        kDeadlineSeconds);
    return got;
}

/// Waits until the tool configured @p line at @p speed: the open drops
/// what waited on the line just before it sets the rate, so bytes sent
/// before that could be lost.
bool configuredAt(const testsupport::PtyPair& line, speed_t speed)
{
    return testsupport::waitFor(
        [&] {
            termios modes{};
            ::tcgetattr(line.slave(), &modes);
            return cfgetospeed(&modes) == speed;
        },
        kDeadlineSeconds);
}

PcapWriter::Time timeOf(std::uint32_t seconds, std::uint32_t micros)
{
    return PcapWriter::Time(std::chrono::duration_cast<PcapWriter::Time::duration>(
        std::chrono::seconds(seconds) + std::chrono::microseconds(micros)));
}

// ------------------------------------------------------------ the writer

TEST(PcapWriterFile, HeaderAndRecordAsTheFormatLaysThemOut)
{
    testsupport::TempTree dir;
    ASSERT_TRUE(dir.ok());
    PcapWriter writer;
    ASSERT_TRUE(writer.open(dir.path("a.pcap"))) << writer.error();
    ASSERT_TRUE(writer.write(Event::DataSent, 0x18, std::string("\x01\x03\xc4", 3), timeOf(0x65432100, 123456)));

    const std::string file = readFile(dir.path("a.pcap"));
    ASSERT_EQ(file.size(), 24u + 16u + 12u + 3u);
    EXPECT_EQ(native32(file, 0), 0xa1b2c3d4u); // microsecond stamps
    EXPECT_EQ(native32(file, 4), 2u | (4u << 16)); // version 2.4
    EXPECT_EQ(native32(file, 16), PcapWriter::kSnapLength);
    EXPECT_EQ(native32(file, 20), 250u); // RTAC serial
    EXPECT_EQ(native32(file, 24), 0x65432100u);
    EXPECT_EQ(native32(file, 28), 123456u);
    EXPECT_EQ(native32(file, 32), 15u);
    EXPECT_EQ(native32(file, 36), 15u);
    // Big-endian time, the event, the lines, the footer, the bytes.
    const std::string serial("\x65\x43\x21\x00\x00\x01\xe2\x40\x01\x18\x00\x00\x01\x03\xc4", 15);
    EXPECT_EQ(hex(file.substr(40)), hex(serial));
}

TEST(PcapWriterFile, AChunkLongerThanARecordBecomesSeveralWithEveryByte)
{
    testsupport::TempTree dir;
    ASSERT_TRUE(dir.ok());
    std::string chunk(2 * PcapWriter::kMaxRecordData + 5, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>(i * 7 + i / 251);
    PcapWriter writer;
    ASSERT_TRUE(writer.open(dir.path("long.pcap"))) << writer.error();
    ASSERT_TRUE(writer.write(Event::DataReceived, 0, chunk, timeOf(1, 2)));

    const std::vector<Record> records = recordsOf(dir.path("long.pcap"));
    ASSERT_EQ(records.size(), 3u);
    std::string joined;
    for (const Record& record : records)
    {
        EXPECT_LE(record.captured, PcapWriter::kSnapLength);
        EXPECT_EQ(record.captured, record.length);
        EXPECT_EQ(record.event(), Event::DataReceived);
        EXPECT_EQ(record.seconds, 1u);
        EXPECT_EQ(record.micros, 2u);
        joined += record.payload();
    }
    EXPECT_EQ(records[0].payload().size(), PcapWriter::kMaxRecordData);
    EXPECT_EQ(records[2].payload().size(), 5u);
    EXPECT_TRUE(joined == chunk);
}

TEST(PcapWriterFile, AFileThatCannotBeMadeIsAnErrorInWords)
{
    PcapWriter writer;
    EXPECT_FALSE(writer.open("/nonexistent-uartix-dir/a.pcap"));
    EXPECT_NE(writer.error().find("/nonexistent-uartix-dir/a.pcap"), std::string::npos) << writer.error();
    EXPECT_NE(writer.error().find("No such file"), std::string::npos) << writer.error();
    EXPECT_FALSE(writer.write(Event::Break, 0, std::string(), timeOf(0, 0)));
}

TEST(PcapWriterFields, ControlLinesTakeTheFormatsBits)
{
    struct Case
    {
        int modem;
        std::uint8_t bits;
    };
    const Case cases[] = {
        {tovenar::ModemLineCts, 0x01}, {tovenar::ModemLineDcd, 0x02}, {tovenar::ModemLineDsr, 0x04},
        {tovenar::ModemLineRts, 0x08}, {tovenar::ModemLineDtr, 0x10}, {tovenar::ModemLineRi, 0x20},
        {tovenar::ModemLineDtr | tovenar::ModemLineCts, 0x11}, {63, 0x3f},
        {-1, 0}, // no modem lines
    };
    for (const Case& c : cases)
        EXPECT_EQ(PcapWriter::controlLines(c.modem), c.bits) << c.modem;
}

TEST(PcapWriterFields, LineEventsAreTheCountsRise)
{
    using Counts = tovenar::LineErrorCounts;
    const auto counts = [](unsigned long breaks, unsigned long framing, unsigned long parity,
                           unsigned long overruns, unsigned long bufferOverruns) {
        Counts c;
        c.breaks = breaks;
        c.framingErrors = framing;
        c.parityErrors = parity;
        c.overruns = overruns;
        c.bufferOverruns = bufferOverruns;
        return c;
    };
    struct Case
    {
        Counts before, after;
        std::vector<Event> events;
    };
    const Case cases[] = {
        {counts(0, 0, 0, 0, 0), counts(0, 0, 0, 0, 0), {}},
        {counts(1, 0, 0, 0, 0), counts(3, 0, 0, 0, 0), {Event::Break, Event::Break}},
        {counts(0, 5, 0, 0, 0), counts(0, 6, 1, 0, 0), {Event::FramingError, Event::ParityError}},
        {counts(0, 0, 0, 2, 0), counts(0, 0, 0, 3, 1), {Event::Overflow, Event::Overflow}},
        // A reopened device counts from 0 again.
        {counts(9, 9, 9, 9, 9), counts(0, 0, 0, 0, 0), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PcapWriter::lineEvents(c.before, c.after), c.events);

    // A flood: the kind's bound, then one mark of what was left out.
    const std::vector<Event> flood =
        PcapWriter::lineEvents(counts(0, 0, 0, 0, 0), counts(0, PcapWriter::kMaxEventsPerKind + 40, 0, 0, 0));
    ASSERT_EQ(flood.size(), PcapWriter::kMaxEventsPerKind + 1);
    EXPECT_EQ(flood.front(), Event::FramingError);
    EXPECT_EQ(flood[PcapWriter::kMaxEventsPerKind - 1], Event::FramingError);
    EXPECT_EQ(flood.back(), Event::CaptureLost);
}

TEST(PcapWriterTshark, EveryEventAndLineReadsAsWiresharkNamesIt)
{
    if (!haveTshark())
        GTEST_SKIP() << "tshark is not installed (scripts/deps.sh installs it)";
    testsupport::TempTree dir;
    ASSERT_TRUE(dir.ok());
    PcapWriter writer;
    ASSERT_TRUE(writer.open(dir.path("events.pcap"))) << writer.error();
    // Each event 0x00-0x0A, with the lines of its own number (all six bits
    // seen set and clear), a second and a microsecond count of its own.
    for (unsigned event = 0; event <= 0x0A; ++event)
        ASSERT_TRUE(writer.write(static_cast<Event>(event), static_cast<std::uint8_t>(event * 5 % 64),
                                 std::string(event, 'x'), timeOf(1700000000 + event, 1000 * event + 7)));

    const std::vector<std::vector<std::string>> rows = tsharkRows(
        dir.path("events.pcap"), "",
        {"rtacser.eventtype", "rtacser.timestamp", "rtacser.cts", "rtacser.dcd", "rtacser.dsr", "rtacser.rts",
         "rtacser.dtr", "rtacser.ring", "rtacser.footer", "frame.len"});
    ASSERT_EQ(rows.size(), 11u);
    for (unsigned event = 0; event <= 0x0A; ++event)
    {
        const std::vector<std::string>& row = rows[event];
        ASSERT_EQ(row.size(), 10u);
        char type[8], stamp[32];
        std::snprintf(type, sizeof type, "0x%02x", event);
        std::snprintf(stamp, sizeof stamp, "%u.%06u000", 1700000000 + event, 1000 * event + 7);
        EXPECT_EQ(row[0], type);
        EXPECT_EQ(row[1], stamp);
        const unsigned lines = event * 5 % 64;
        for (unsigned bit = 0; bit < 6; ++bit)
            EXPECT_EQ(row[2 + bit], (lines >> bit) & 1 ? "1" : "0") << "event " << event << " bit " << bit;
        EXPECT_EQ(row[8], "0x0000");
        EXPECT_EQ(row[9], std::to_string(12 + event));
    }
}

// ------------------------------------------------------------ recv --pcap

struct RecvCase
{
    const char* title;
    int rate;
    speed_t speed;
    std::vector<std::string> options;
};

class UartixCaptureRecv : public ::testing::TestWithParam<RecvCase>
{
};

TEST_P(UartixCaptureRecv, ModbusFramesDecodeWithValidCrcsAsSent)
{
    if (!haveTshark())
        GTEST_SKIP() << "tshark is not installed (scripts/deps.sh installs it)";
    testsupport::TempTree dir;
    testsupport::PtyPair line;
    ASSERT_TRUE(dir.ok() && line.ok());
    keepToThisProcess(line);
    const std::string file = dir.path("recv.pcap");
    std::vector<std::string> args = {"recv", line.slavePath(), "-b", std::to_string(GetParam().rate), "--pcap", file};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    Tool tool(args);
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(configuredAt(line, GetParam().speed)) << tool.err();

    // Each frame in one write, the next once the last is on file: the
    // quiet line between them is as long as the machine takes.
    const std::vector<std::string>& frames = modbusExchange();
    for (std::size_t i = 0; i < frames.size(); ++i)
    {
        ASSERT_TRUE(line.send(frames[i]));
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return payloadsOf(file, Event::DataReceived).size() == i + 1; }, kDeadlineSeconds))
            << "frame " << i << " not recorded; " << tool.err();
    }
    ASSERT_EQ(tool.stop(), 0) << tool.err();

    const std::vector<std::vector<std::string>> raw =
        tsharkRows(file, "", {"rtacser.eventtype", "data.data", "rtacser.dtr"});
    ASSERT_EQ(raw.size(), frames.size() + 1);
    for (std::size_t i = 0; i < frames.size(); ++i)
    {
        EXPECT_EQ(raw[i][0], "0x02") << i;
        EXPECT_EQ(raw[i][1], hex(frames[i])) << i;
        EXPECT_EQ(raw[i][2], "0") << "a pty has no modem lines";
    }
    EXPECT_EQ(raw.back()[0], "0x06") << "the capture is marked complete";

    const std::vector<std::vector<std::string>> decoded =
        tsharkRows(file, kAsModbus, {"mbrtu.unit_id", "modbus.func_code", "mbrtu.crc16.status"});
    ASSERT_EQ(decoded.size(), frames.size() + 1);
    for (std::size_t i = 0; i < frames.size(); ++i)
    {
        EXPECT_EQ(decoded[i][0], std::to_string(static_cast<unsigned char>(frames[i][0]))) << i;
        EXPECT_EQ(decoded[i][1], std::to_string(static_cast<unsigned char>(frames[i][1]))) << i;
        EXPECT_EQ(decoded[i][2], "1") << "frame " << i << "'s CRC";
    }

    // The stamps are the capture's: of today and in order.
    const std::vector<Record> records = recordsOf(file);
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    for (std::size_t i = 0; i < records.size(); ++i)
    {
        EXPECT_LE(records[i].seconds, now);
        EXPECT_GT(records[i].seconds + 600, now);
        EXPECT_EQ(records[i].data.substr(0, 4), std::string({static_cast<char>(records[i].seconds >> 24),
                                                             static_cast<char>(records[i].seconds >> 16),
                                                             static_cast<char>(records[i].seconds >> 8),
                                                             static_cast<char>(records[i].seconds)}));
        if (i > 0)
        {
            EXPECT_GE(1000000ull * records[i].seconds + records[i].micros,
                      1000000ull * records[i - 1].seconds + records[i - 1].micros);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, UartixCaptureRecv,
    ::testing::Values(RecvCase{"Modbus9600", 9600, B9600, {"--modbus"}},
                      RecvCase{"Modbus115200", 115200, B115200, {"--modbus"}},
                      RecvCase{"ChunksWithoutAGap", 115200, B115200, {}}),
    testsupport::TitleOfParam());

TEST(UartixCaptureRecvFrames, APauseShorterThanTheGapKeepsOneFrame)
{
    // At 50 bit/s 3.5 characters are 700 ms: a pause of 50 ms between the
    // halves of a frame is well inside it, however slow the machine, and
    // the next frame only starts once the first is on file.
    testsupport::TempTree dir;
    testsupport::PtyPair line;
    ASSERT_TRUE(dir.ok() && line.ok());
    keepToThisProcess(line);
    const std::string file = dir.path("gap.pcap");
    Tool tool({"recv", line.slavePath(), "-b", "50", "--frame-gap", "3.5", "--pcap", file});
    ASSERT_TRUE(configuredAt(line, B50)) << tool.err();
    const std::string& frame = modbusExchange()[1];
    ASSERT_TRUE(line.send(frame.substr(0, 4)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(line.send(frame.substr(4)));
    ASSERT_TRUE(testsupport::waitFor([&] { return !payloadsOf(file, Event::DataReceived).empty(); },
                                     kDeadlineSeconds));
    ASSERT_TRUE(line.send("next"));
    ASSERT_TRUE(testsupport::waitFor([&] { return payloadsOf(file, Event::DataReceived).size() >= 2; },
                                     kDeadlineSeconds));
    ASSERT_EQ(tool.stop(), 0) << tool.err();
    const std::vector<std::string> frames = payloadsOf(file, Event::DataReceived);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(hex(frames[0]), hex(frame));
    EXPECT_EQ(frames[1], "next");
}

TEST(UartixCaptureRecvFrames, AFileThatCannotBeWrittenEndsWithStatusOne)
{
    testsupport::PtyPair line;
    ASSERT_TRUE(line.ok());
    keepToThisProcess(line);
    Tool tool({"recv", line.slavePath(), "--pcap", "/nonexistent-uartix-dir/x.pcap"});
    tool.closeInput();
    EXPECT_EQ(tool.finish(), 1);
    EXPECT_NE(tool.err().find("cannot write the capture /nonexistent-uartix-dir/x.pcap"), std::string::npos)
        << tool.err();
}

TEST(UartixCaptureRecvFrames, TheFrameGapIsANumberOfCharactersUpToItsBound)
{
    testsupport::PtyPair line;
    ASSERT_TRUE(line.ok());
    keepToThisProcess(line);
    struct Case
    {
        const char* gap;
        int status;
    };
    const Case cases[] = {{"0", 2}, {"-1", 2}, {"3.5x", 2}, {"1000.5", 2}, {"1000", 0}, {"0.5", 0}};
    for (const Case& c : cases)
    {
        Tool tool({"recv", line.slavePath(), "--frame-gap", c.gap, "--idle", "10"});
        tool.closeInput();
        EXPECT_EQ(tool.finish(), c.status) << c.gap << ": " << tool.err();
        if (c.status != 2)
            continue;
        EXPECT_NE(tool.err().find("the frame gap must be a number of character times above 0 and at most 1000, not '" +
                                  std::string(c.gap) + "'"),
                  std::string::npos)
            << tool.err();
    }
}

// ------------------------------------------------------------------- tap

/// `uartix tap` on the slave of @p device, with the pty path it printed.
struct RunningTap
{
    std::unique_ptr<Tool> tool;
    std::string ptyPath;
};

RunningTap startTap(const testsupport::PtyPair& device, const std::vector<std::string>& options)
{
    keepToThisProcess(device);
    std::vector<std::string> args = {"tap", device.slavePath()};
    args.insert(args.end(), options.begin(), options.end());
    RunningTap tap;
    tap.tool.reset(new Tool(args));
    if (!tap.tool->nextLine(tap.ptyPath))
        tap.ptyPath.clear();
    return tap;
}

/// The application's end: opened as a program opens a serial port, raw.
int openApplication(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios modes;
    ::tcgetattr(fd, &modes);
    cfmakeraw(&modes);
    ::tcsetattr(fd, TCSANOW, &modes);
    return fd;
}

TEST(UartixCaptureTap, BothDirectionsAreRelayedAndRecordedInOrder)
{
    testsupport::TempTree dir;
    testsupport::PtyPair device;
    ASSERT_TRUE(dir.ok() && device.ok());
    const std::string file = dir.path("tap.pcap");
    const std::string link = dir.path("ttyV0");
    RunningTap tap = startTap(device, {"-b", "9600", "--pcap", file, "--link", link});
    ASSERT_FALSE(tap.ptyPath.empty()) << tap.tool->err();
    char target[256] = {};
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), tap.ptyPath);

    const int app = openApplication(link);
    ASSERT_GE(app, 0) << link;
    // Request and reply in turn, each once the other end has it whole.
    const std::vector<std::string>& frames = modbusExchange();
    for (std::size_t i = 0; i < frames.size(); i += 2)
    {
        ASSERT_TRUE(writeAll(app, frames[i]));
        EXPECT_EQ(hex(device.receive(frames[i].size(), kDeadlineSeconds)), hex(frames[i]));
        ASSERT_TRUE(device.send(frames[i + 1]));
        EXPECT_EQ(hex(readExactly(app, frames[i + 1].size())), hex(frames[i + 1]));
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return recordsOf(file).size() == frames.size(); }, kDeadlineSeconds));
    ::close(app);
    ASSERT_EQ(tap.tool->stop(), 0) << tap.tool->err();
    struct stat status;
    EXPECT_NE(::lstat(link.c_str(), &status), 0) << "the link is removed at the end";

    if (!haveTshark())
        GTEST_SKIP() << "tshark is not installed (scripts/deps.sh installs it); the relay itself passed";
    const std::vector<std::vector<std::string>> raw = tsharkRows(file, "", {"rtacser.eventtype", "data.data"});
    const std::vector<std::vector<std::string>> decoded =
        tsharkRows(file, kAsModbus, {"mbrtu.unit_id", "mbrtu.crc16.status"});
    ASSERT_EQ(raw.size(), frames.size() + 1);
    ASSERT_EQ(decoded.size(), frames.size() + 1);
    for (std::size_t i = 0; i < frames.size(); ++i)
    {
        // Sent: the application toward the device; received: the other way.
        EXPECT_EQ(raw[i][0], i % 2 == 0 ? "0x01" : "0x02") << i;
        EXPECT_EQ(raw[i][1], hex(frames[i])) << i;
        EXPECT_EQ(decoded[i][1], "1") << "frame " << i << "'s CRC";
    }
    EXPECT_EQ(raw.back()[0], "0x06");
}

TEST(UartixCaptureTap, TheApplicationsRateStopBitsAndFlowReachTheDevice)
{
    struct Case
    {
        speed_t speed;
        tcflag_t cflag;
        tcflag_t iflag;
    };
    const Case cases[] = {
        {B57600, CSTOPB, 0},
        {B1200, CRTSCTS, 0},
        {B230400, 0, IXON | IXOFF},
        {B9600, 0, 0},
    };
    testsupport::TempTree dir;
    testsupport::PtyPair device;
    ASSERT_TRUE(dir.ok() && device.ok());
    RunningTap tap = startTap(device, {"-b", "19200", "--pcap", dir.path("settings.pcap")});
    ASSERT_FALSE(tap.ptyPath.empty()) << tap.tool->err();
    const int app = openApplication(tap.ptyPath);
    ASSERT_GE(app, 0);
    termios seen;
    ASSERT_EQ(::tcgetattr(app, &seen), 0);
    EXPECT_EQ(cfgetospeed(&seen), B19200) << "the pty starts at the device's rate";
    for (const Case& c : cases)
    {
        termios modes;
        ::tcgetattr(app, &modes);
        cfsetspeed(&modes, c.speed);
        modes.c_cflag = (modes.c_cflag & ~(CSTOPB | CRTSCTS)) | c.cflag;
        modes.c_iflag = (modes.c_iflag & ~(IXON | IXOFF | IXANY)) | c.iflag;
        ASSERT_EQ(::tcsetattr(app, TCSANOW, &modes), 0);
        // A byte written after the change goes out at the new settings.
        ASSERT_TRUE(writeAll(app, "s"));
        ASSERT_EQ(device.receive(1, kDeadlineSeconds), "s");
        termios line;
        ASSERT_EQ(::tcgetattr(device.master(), &line), 0);
        EXPECT_EQ(cfgetospeed(&line), c.speed) << c.speed;
        EXPECT_EQ(line.c_cflag & (CSTOPB | CRTSCTS), c.cflag) << c.speed;
        EXPECT_EQ(line.c_iflag & (IXON | IXOFF), c.iflag) << c.speed;
    }
    ::close(app);
    EXPECT_EQ(tap.tool->stop(), 0) << tap.tool->err();
}

TEST(UartixCaptureTap, ALinkPathThatIsAFileIsLeftAloneAndRefused)
{
    testsupport::TempTree dir;
    testsupport::PtyPair device;
    ASSERT_TRUE(dir.ok() && device.ok());
    const std::string link = dir.path("taken");
    { std::ofstream(link) << "mine"; }
    RunningTap tap = startTap(device, {"--pcap", dir.path("x.pcap"), "--link", link});
    tap.tool->closeInput();
    EXPECT_EQ(tap.tool->finish(), 1);
    EXPECT_NE(tap.tool->err().find(link + " exists and is not a symbolic link"), std::string::npos)
        << tap.tool->err();
    struct stat status;
    ASSERT_EQ(::lstat(link.c_str(), &status), 0);
    ASSERT_TRUE(S_ISREG(status.st_mode)) << "the file was replaced";
    EXPECT_EQ(readFile(link), "mine");
}

TEST(UartixCaptureTap, WhatTheApplicationDoesNotReadIsHeldUpToTheBacklogBound)
{
    // Nobody reads the application's end: the pty fills (a few KiB),
    // then the tap's backlog up to its bound, and the rest is dropped and
    // counted. Every byte is still recorded as received.
    testsupport::TempTree dir;
    testsupport::PtyPair device;
    ASSERT_TRUE(dir.ok() && device.ok());
    const std::string file = dir.path("slow.pcap");
    RunningTap tap = startTap(device, {"--pcap", file});
    ASSERT_FALSE(tap.ptyPath.empty()) << tap.tool->err();
    const std::size_t total = 4 * TapRelay::kMaxBacklog;
    ASSERT_TRUE(writeAll(device.master(), std::string(total, 'd')));
    const auto recorded = [&] {
        std::size_t sum = 0;
        for (const std::string& bytes : payloadsOf(file, Event::DataReceived))
            sum += bytes.size();
        return sum;
    };
    ASSERT_TRUE(testsupport::waitFor([&] { return recorded() == total; }, kDeadlineSeconds)) << recorded();
    ASSERT_EQ(tap.tool->stop(), 0) << tap.tool->err();
    unsigned long long dropped = 0;
    const std::string& err = tap.tool->err();
    const std::size_t at = err.find(" bytes from ");
    ASSERT_NE(at, std::string::npos) << err;
    dropped = std::strtoull(err.c_str() + err.rfind(' ', at - 1) + 1, nullptr, 10);
    // What is not dropped sits in the backlog, full at its bound, and in
    // the pty, which holds less than 64 KiB.
    EXPECT_LE(dropped, total - TapRelay::kMaxBacklog) << err;
    EXPECT_GE(dropped, total - TapRelay::kMaxBacklog - 64 * 1024) << err;
}

} // namespace

#endif // UARTIX_TOOL_PATH
