// The port's read buffer on its own: bytes that the application looks at in
// place are never overwritten by a store that finds the ring full, and a
// frame end noted before the ring is replaced ends no frame of the new one.

#include <gtest/gtest.h>

#include <string>

#include "session/ReadBuffer.h"

using uartix_detail::ReadBuffer;

TEST(ReadBuffer, AStoreIntoAFullRingLeavesViewedBytesAndDropsTheNewOnes)
{
    tovenar::RingBuffer<char>* ring = nullptr;
    ReadBuffer buffer(ring);
    buffer.replace(16);
    const unsigned int limit = buffer.limit();
    buffer.store(std::string(limit, 'a').data(), limit);

    const char* first = nullptr;
    const char* second = nullptr;
    unsigned int firstSize = 0;
    unsigned int secondSize = 0;
    ASSERT_EQ(buffer.view(first, firstSize, second, secondSize), limit);
    const std::string before = std::string(first, firstSize) + std::string(second, secondSize);

    buffer.store("bbbb", 4); // the ring is full and viewed
    EXPECT_EQ(std::string(first, firstSize) + std::string(second, secondSize), before);
    EXPECT_EQ(buffer.used(), limit);
    EXPECT_EQ(buffer.dropped(), 4u);

    // Once consumed, newest-wins applies again.
    EXPECT_EQ(buffer.consume(limit), limit);
    buffer.store(std::string(limit + 2, 'c').data(), limit + 2);
    EXPECT_EQ(buffer.used(), limit);
    EXPECT_EQ(buffer.dropped(), 6u);
}

TEST(ReadBuffer, AFrameEndFromBeforeANewRingEndsNoFrameInIt)
{
    tovenar::RingBuffer<char>* ring = nullptr;
    ReadBuffer buffer(ring);
    buffer.store("0123456789", 10);
    const unsigned long long end = buffer.storedCount(); // the quiet line's look
    buffer.replace(64);                                    // setReadBufferSize() meanwhile
    buffer.markFrameEnd(end);
    buffer.store("abcdefghijkl", 12);

    char data[64];
    bool ended = true;
    EXPECT_EQ(buffer.takeFrame(data, 0, sizeof data, false, false, ended), 0u);
    EXPECT_FALSE(ended);
    buffer.markFrameEnd(buffer.storedCount());
    EXPECT_EQ(buffer.takeFrame(data, 0, sizeof data, false, false, ended), 12u);
    EXPECT_TRUE(ended);
    EXPECT_EQ(std::string(data, 12), "abcdefghijkl");
}
