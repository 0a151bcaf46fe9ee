// Ring buffer: capacity rule, overwrite-oldest semantics and the mirrored
// index arithmetic, checked against a plain deque model.

#include <Uartix/ibuffer.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

using tovenar::Buffer;
using tovenar::RingBuffer;

namespace
{

// What a ring of capacity `cap` must hold: the newest `cap` elements written
// and not yet read, oldest first.
class ReferenceRing
{
public:
    explicit ReferenceRing(unsigned int cap) : m_cap(cap) {}

    void write(const std::vector<int>& data)
    {
        for (int v : data)
        {
            m_items.push_back(v);
            if (m_items.size() > m_cap)
                m_items.pop_front();
        }
    }

    std::vector<int> read(unsigned int size)
    {
        std::vector<int> out;
        while (size-- > 0 && !m_items.empty())
        {
            out.push_back(m_items.front());
            m_items.pop_front();
        }
        return out;
    }

    unsigned int used() const { return static_cast<unsigned int>(m_items.size()); }

private:
    unsigned int m_cap;
    std::deque<int> m_items;
};

void expectState(Buffer<int>& ring, unsigned int cap, unsigned int used)
{
    EXPECT_EQ(ring.getBufferSize(), cap);
    EXPECT_EQ(ring.getUsedLen(), used);
    EXPECT_EQ(ring.getUnusedLen(), cap - used);
    EXPECT_EQ(ring.isEmpty(), used == 0);
    EXPECT_EQ(ring.isFull(), used == cap);
}

std::vector<int> readAll(Buffer<int>& ring, unsigned int size)
{
    std::vector<int> out(size + 1, -1);
    const int n = ring.read(out.data(), size);
    EXPECT_GE(n, 0);
    // The slot past the delivered elements must not have been written.
    EXPECT_EQ(out[static_cast<size_t>(n)], -1);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::vector<int> sequence(int first, int count)
{
    std::vector<int> v;
    for (int i = 0; i < count; ++i)
        v.push_back(first + i);
    return v;
}

} // namespace

TEST(RingBufferCapacity, RequestedSizeMapsToPowerOfTwo)
{
    struct Row
    {
        unsigned int requested;
        unsigned int capacity;
    };
    const Row rows[] = {
        {0, 4096},
        {1, 1},
        {2, 2},
        {3, 4},
        {1000, 1024},
        {1024, 1024},
        {1025, 2048},
        {4096, 4096},
        {5000, 8192},
        {0x20000001u, 0x40000000u},
        {0x40000000u, 0x40000000u},
        {0x40000001u, 4096},
        {0x7FFFFFFFu, 4096},
        {0x80000000u, 0x80000000u},
        {0x80000001u, 4096},
        {0xFFFFFFFFu, 4096},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(RingBuffer<char>::capacityFor(row.requested), row.capacity)
            << "requested " << row.requested;
    }
}

TEST(RingBufferCapacity, NextPowerOf2ProducesNoCapacityAbove2To30)
{
    EXPECT_EQ(tovenar::nextPowerOf2(0x80000000u), 4096u);
    EXPECT_EQ(tovenar::nextPowerOf2(0x40000000u), 0x40000000u);
    EXPECT_EQ(tovenar::nextPowerOf2(7), 8u);
    EXPECT_EQ(tovenar::nextPowerOf2(8), 8u);
}

TEST(RingBufferCapacity, ConstructedRingUsesTheRule)
{
    // Only small sizes: the big rows are covered by capacityFor above.
    for (unsigned int requested : {0u, 1u, 3u, 1000u, 5000u})
    {
        RingBuffer<char> ring(requested);
        EXPECT_EQ(ring.getBufferSize(), RingBuffer<char>::capacityFor(requested));
    }
}

TEST(RingBuffer, NewRingIsEmptyAndReadCopiesNothing)
{
    RingBuffer<int> ring(8);
    expectState(ring, 8, 0);
    EXPECT_TRUE(readAll(ring, 8).empty());
    expectState(ring, 8, 0);
}

TEST(RingBuffer, FillingExactlyMakesItFullAndOneMoreDropsTheOldest)
{
    const unsigned int cap = 16;
    RingBuffer<int> ring(cap);
    const std::vector<int> first = sequence(1, cap);
    EXPECT_EQ(ring.write(first.data(), cap), static_cast<int>(cap));
    expectState(ring, cap, cap);

    const int extra = 100;
    EXPECT_EQ(ring.write(&extra, 1), 1);
    expectState(ring, cap, cap);

    std::vector<int> expected(first.begin() + 1, first.end());
    expected.push_back(extra);
    EXPECT_EQ(readAll(ring, cap), expected);
    expectState(ring, cap, 0);
}

TEST(RingBuffer, OverlongWriteKeepsTheLastElements)
{
    RingBuffer<int> ring(4);
    const std::vector<int> data = sequence(0, 10);
    EXPECT_EQ(ring.write(data.data(), 10), 10);
    expectState(ring, 4, 4);
    EXPECT_EQ(readAll(ring, 100), (std::vector<int>{6, 7, 8, 9}));
}

TEST(RingBuffer, ReadIsBoundedByStoredCountAndZeroReadChangesNothing)
{
    RingBuffer<int> ring(8);
    const std::vector<int> data = {5, 6, 7};
    ring.write(data.data(), 3);

    EXPECT_TRUE(readAll(ring, 0).empty());
    expectState(ring, 8, 3);

    EXPECT_EQ(readAll(ring, 100), data);
    expectState(ring, 8, 0);
}

TEST(RingBuffer, CapacityOneHoldsOnlyTheNewest)
{
    RingBuffer<int> ring(1);
    const int a = 1, b = 2;
    ring.write(&a, 1);
    expectState(ring, 1, 1);
    ring.write(&b, 1);
    expectState(ring, 1, 1);
    EXPECT_EQ(readAll(ring, 5), (std::vector<int>{b}));
    expectState(ring, 1, 0);
}

TEST(RingBuffer, StoredCountSurvivesTheWrapOfTheMirroredIndices)
{
    // One element at a time, keeping a lag of 3 between writer and reader,
    // over several full turns of the 2N index range: at some point the tail
    // has wrapped past 2N and the head has not.
    const unsigned int cap = 4;
    RingBuffer<int> ring(cap);
    ReferenceRing model(cap);
    int next = 0;
    for (int i = 0; i < 3; ++i, ++next)
    {
        ring.write(&next, 1);
        model.write({next});
    }
    for (unsigned int step = 0; step < 6 * cap; ++step, ++next)
    {
        ring.write(&next, 1);
        model.write({next});
        expectState(ring, cap, model.used());
        EXPECT_EQ(readAll(ring, 1), model.read(1));
        expectState(ring, cap, model.used());
    }
}

TEST(RingBuffer, FullRingKeepsCountWhileOverwritingAcrossTheWrap)
{
    // A full ring whose head and tail both keep moving by overwrite must
    // never look empty, whichever index wraps first.
    const unsigned int cap = 4;
    RingBuffer<int> ring(cap);
    for (int v = 0; v < static_cast<int>(5 * cap); ++v)
    {
        ring.write(&v, 1);
        expectState(ring, cap, std::min<unsigned int>(static_cast<unsigned int>(v) + 1, cap));
    }
    EXPECT_EQ(readAll(ring, cap), sequence(5 * cap - cap, cap));
}

TEST(RingBuffer, MatchesReferenceOverRandomSequences)
{
    for (unsigned int cap : {1u, 2u, 4u, 64u, 1024u})
    {
        for (unsigned int seed = 1; seed <= 5; ++seed)
        {
            SCOPED_TRACE(::testing::Message() << "capacity " << cap << " seed " << seed);
            std::mt19937 rng(seed * 7919u + cap);
            // Chunk sizes up to a bit more than twice the capacity so that
            // overlong writes and over-asked reads both happen.
            std::uniform_int_distribution<unsigned int> len(0, 2 * cap + 2);
            std::bernoulli_distribution doWrite(0.55);

            RingBuffer<int> ring(cap);
            ReferenceRing model(cap);
            int next = 0;
            for (int op = 0; op < 400; ++op)
            {
                const unsigned int n = len(rng);
                if (doWrite(rng))
                {
                    const std::vector<int> data = sequence(next, static_cast<int>(n));
                    next += static_cast<int>(n);
                    ASSERT_EQ(ring.write(data.data(), n), static_cast<int>(n));
                    model.write(data);
                }
                else
                {
                    ASSERT_EQ(readAll(ring, n), model.read(n));
                }
                expectState(ring, cap, model.used());
                if (::testing::Test::HasFailure())
                    return;
            }
        }
    }
}

TEST(RingBuffer, WorksThroughTheInterface)
{
    Buffer<char>* buffer = new RingBuffer<char>(3);
    const char text[] = "abcde";
    EXPECT_EQ(buffer->write(text, 5), 5);
    char out[8] = {};
    EXPECT_EQ(buffer->read(out, sizeof out), 4);
    EXPECT_EQ(std::string(out, 4), "bcde");
    delete buffer; // virtual destructor frees the storage (checked under ASan)
}

// Filling free space in place and reading stored elements in place agree
// with copying writes and reads, across every wrap; neither goes past what
// there is.
TEST(RingBuffer, InPlaceSpansMatchTheReference)
{
    for (unsigned int cap : {1u, 4u, 64u})
    {
        SCOPED_TRACE(::testing::Message() << "capacity " << cap);
        std::mt19937 rng(cap);
        std::uniform_int_distribution<unsigned int> len(0, cap + 2);
        RingBuffer<int> ring(cap);
        ReferenceRing model(cap);
        int next = 0;
        for (int op = 0; op < 400 && !::testing::Test::HasFailure(); ++op)
        {
            const unsigned int n = len(rng);
            RingBuffer<int>::Span first{nullptr, 0}, second{nullptr, 0};
            if (op % 2 == 0)
            {
                ring.freeSpans(first, second, n);
                const unsigned int offered = first.size + second.size;
                ASSERT_EQ(offered, std::min(n, cap - model.used()));
                const std::vector<int> data = sequence(next, static_cast<int>(offered));
                std::copy(data.begin(), data.begin() + first.size, first.data);
                std::copy(data.begin() + first.size, data.end(), second.data);
                ASSERT_EQ(ring.commit(offered), offered);
                next += static_cast<int>(offered);
                model.write(data);
            }
            else
            {
                ring.usedSpans(first, second);
                std::vector<int> seen(first.data, first.data + first.size);
                seen.insert(seen.end(), second.data, second.data + second.size);
                const std::vector<int> expected = model.read(model.used());
                ASSERT_EQ(seen, expected);
                // Consume part of it, and give the rest back to the model.
                const unsigned int taken = ring.consume(std::min(n, ring.getUsedLen() + 1));
                ASSERT_EQ(taken, std::min<unsigned int>(n, static_cast<unsigned int>(expected.size())));
                model.write(std::vector<int>(expected.begin() + taken, expected.end()));
                // Only an empty ring starts over at its first slot.
                ASSERT_EQ(ring.rewindIfEmpty(), model.used() == 0);
            }
            expectState(ring, cap, model.used());
        }
        // Committing more than is free stores only what is.
        EXPECT_EQ(ring.commit(cap + 1), cap - model.used());
        EXPECT_TRUE(ring.isFull());
    }
}
