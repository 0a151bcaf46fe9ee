// The tool's capture on the guest's 8250: a break that the host sends into
// the UART's receiver is recorded as a break record of its own, beside the
// NUL byte the driver hands over for it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "GuestSupport.h"
#include "SerialCapture.h"
#include "Uartix/SerialPort.h"

namespace
{

/// The event bytes of the capture's records, and their line bytes.
void readRecords(const std::string& path, std::vector<int>& events, std::vector<std::string>& data)
{
    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    events.clear();
    data.clear();
    for (std::size_t at = 24; at + 16 <= file.size();)
    {
        std::uint32_t captured = 0;
        std::memcpy(&captured, file.data() + at + 8, 4);
        if (captured < 12 || at + 16 + captured > file.size())
            break;
        events.push_back(static_cast<unsigned char>(file[at + 16 + 8]));
        data.push_back(file.substr(at + 16 + 12, captured - 12));
        at += 16 + captured;
    }
}

} // namespace

TEST(Uart16550Capture, AHostSentBreakIsRecordedAsABreak)
{
    const std::string path = "/tmp/break.pcap";
    SerialCapture capture;
    ASSERT_TRUE(capture.open(path)) << capture.error();
    tovenar::Uartix port(guest::kBreakUart);
    port.setOperateMode(tovenar::SynchronousOperate);
    ASSERT_TRUE(port.open());
    capture.start(port);
    EXPECT_EQ(capture.checkIntervalMs(), SerialCapture::kCheckIntervalMs) << "a UART keeps counts";

    guest::cue("break-ttyS1");
    std::vector<int> events;
    std::vector<std::string> data;
    EXPECT_TRUE(guest::waitFor([&] {
        if (!capture.checkLine(std::chrono::system_clock::now()))
            return true;
        readRecords(path, events, data);
        return !events.empty();
    }));
    char byte = 'x';
    ASSERT_EQ(port.readDataWithTimeout(&byte, 1, 10000), 1);
    ASSERT_TRUE(capture.received(std::string(1, byte), std::chrono::system_clock::now()));
    ASSERT_TRUE(capture.finish(std::chrono::system_clock::now()));
    readRecords(path, events, data);
    EXPECT_EQ(events, (std::vector<int>{0x09, 0x02, 0x06})) << capture.error();
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0], "");
    EXPECT_EQ(data[1], std::string(1, '\0'));
}
