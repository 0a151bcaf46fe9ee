/**
 * @file ibuffer.hpp
 * @brief Abstract element buffer and its fixed-capacity ring implementation.
 *
 * The ring never blocks and never refuses a write: once it is full, every
 * new element overwrites the oldest one, so a reader that falls behind
 * keeps the newest data.
 *
 * Threads: neither class takes a lock. The owner serialises every call on
 * one buffer, queries included.
 */
#ifndef UARTIX_IBUFFER_HPP
#define UARTIX_IBUFFER_HPP

#include <algorithm>

namespace tovenar
{

/// Smallest power of two not below @p num; 4096 for 0 and for anything
/// above 2^30, where the next power would not be a sensible buffer size.
inline unsigned int nextPowerOf2(unsigned int num)
{
    if (num == 0 || num > 0x40000000u)
        return 4096;
    --num;
    num |= num >> 1;
    num |= num >> 2;
    num |= num >> 4;
    num |= num >> 8;
    num |= num >> 16;
    return num + 1;
}

/// Interface of an element buffer. Failures are not reported: write()
/// always takes everything, read() returns how much it delivered.
template <class T>
class Buffer
{
public:
    virtual ~Buffer() {}

    /// Appends @p size elements of @p data; returns @p size.
    virtual int write(const T* data, unsigned int size) = 0;
    /// Moves up to @p size of the oldest elements into @p data; returns
    /// their number (0 when empty).
    virtual int read(T* data, unsigned int size) = 0;
    /// True when the buffer holds as many elements as it can.
    virtual bool isFull() = 0;
    /// True when no element is stored.
    virtual bool isEmpty() = 0;
    /// Number of stored elements.
    virtual unsigned int getUsedLen() = 0;
    /// Capacity minus stored elements.
    virtual unsigned int getUnusedLen() = 0;
    /// Capacity.
    virtual unsigned int getBufferSize() = 0;
};

/**
 * Ring of N elements, N a power of two. Head and tail are "mirrored"
 * indices running over 0 .. 2N-1: a slot is index & (N-1), and the extra
 * bit tells a full ring (tail == head ^ N) from an empty one (tail == head)
 * without a spare slot or a counter.
 */
template <class T>
class RingBuffer : public Buffer<T>
{
public:
    /// Capacity that a ring requested with @p maxBufferSize gets: a power
    /// of two is kept as it is (0x80000000 included), anything else goes
    /// through nextPowerOf2(). Lets callers know the size without allocating.
    static unsigned int capacityFor(unsigned int maxBufferSize)
    {
        if (maxBufferSize == 0 || (maxBufferSize & (maxBufferSize - 1)) != 0)
            return nextPowerOf2(maxBufferSize);
        return maxBufferSize;
    }

    /// Creates an empty ring of capacityFor(@p maxBufferSize) elements.
    /// The storage comes from new[]; if that fails, its failure reaches the
    /// caller and no ring exists.
    explicit RingBuffer(unsigned int maxBufferSize)
        : m_head(0),
          m_tail(0),
          m_maxBufferSize(capacityFor(maxBufferSize)),
          // Wraps to 0xFFFFFFFF for a capacity of 2^31, which is the mask wanted.
          m_maxMirrorBufferIndex(2u * m_maxBufferSize - 1u),
          m_buffer(new T[m_maxBufferSize])
    {
    }

    ~RingBuffer() override
    {
        if (m_buffer != nullptr)
        {
            delete[] m_buffer;
            m_buffer = nullptr;
        }
    }

    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    /// Appends all @p size elements; when full, each one drops the oldest.
    /// Returns @p size.
    int write(const T* data, unsigned int size) override
    {
        // Only the newest N elements of a write can survive, so at most N are
        // copied, in at most two spans around the end of the storage. The
        // indices then end where element-by-element appends would leave them.
        const unsigned int capacity = m_maxBufferSize;
        const unsigned int used = getUsedLen();
        const unsigned int kept = size < capacity ? size : capacity;
        const unsigned int skipped = size - kept;
        copyIn(data + skipped, (m_tail + skipped) & m_maxMirrorBufferIndex, kept);
        m_tail = (m_tail + size) & m_maxMirrorBufferIndex;
        if (static_cast<unsigned long long>(used) + size > capacity)
            m_head = m_tail ^ capacity; // full: the oldest elements were dropped
        return static_cast<int>(size);
    }

    /// Moves min(@p size, stored) oldest elements into @p data and returns
    /// that number; @p data is untouched when the ring is empty.
    int read(T* data, unsigned int size) override
    {
        return static_cast<int>(consume(static_cast<unsigned int>(peek(data, size))));
    }

    /// Copies min(@p size, stored) oldest elements into @p data and returns
    /// that number, leaving them stored: a reader can look for the end of
    /// what it wants before it takes anything.
    int peek(T* data, unsigned int size)
    {
        const unsigned int used = getUsedLen();
        if (size > used)
            size = used;
        const unsigned int slot = m_head & (m_maxBufferSize - 1);
        const unsigned int first = size < m_maxBufferSize - slot ? size : m_maxBufferSize - slot;
        std::copy(m_buffer + slot, m_buffer + slot + first, data);
        std::copy(m_buffer, m_buffer + (size - first), data + first);
        return static_cast<int>(size);
    }

    bool isFull() override { return m_tail == (m_head ^ m_maxBufferSize); }

    bool isEmpty() override { return m_tail == m_head; }

    unsigned int getUsedLen() override
    {
        if (m_tail >= m_head)
            return m_tail - m_head;
        // Tail has wrapped past 2N and head has not yet.
        return m_tail + (m_maxMirrorBufferIndex + 1u) - m_head;
    }

    unsigned int getUnusedLen() override { return m_maxBufferSize - getUsedLen(); }

    unsigned int getBufferSize() override { return m_maxBufferSize; }

    /// A run of contiguous slots: @p data and @p size elements.
    struct Span
    {
        /// The first element of the run.
        T* data;
        /// How many elements the run holds.
        unsigned int size;
    };

    /// The stored elements in place, oldest first: @p first, then
    /// @p second where they wrap around the end of the storage (else of
    /// size 0). Valid until the next call that changes the ring.
    void usedSpans(Span& first, Span& second)
    {
        spansFrom(m_head, getUsedLen(), first, second);
    }

    /// The free slots in place, in the order the next elements go to them
    /// (at most @p most of them): fill them, then commit().
    void freeSpans(Span& first, Span& second, unsigned int most)
    {
        const unsigned int unused = getUnusedLen();
        spansFrom(m_tail, most < unused ? most : unused, first, second);
    }

    /// Stores the @p count elements that were written into freeSpans();
    /// at most getUnusedLen(). Returns the count stored.
    unsigned int commit(unsigned int count) { return advance(m_tail, count, getUnusedLen()); }

    /// An empty ring starts over at its first slot, so that its free space
    /// is one span; false, and nothing changes, when it holds elements.
    bool rewindIfEmpty()
    {
        if (m_tail != m_head)
            return false;
        m_head = m_tail = 0;
        return true;
    }

    /// Removes the @p count oldest elements without copying them; at most
    /// getUsedLen(). Returns the count removed.
    unsigned int consume(unsigned int count) { return advance(m_head, count, getUsedLen()); }

private:
    // Moves mirrored @p index on by @p count, at most @p most; the count.
    unsigned int advance(unsigned int& index, unsigned int count, unsigned int most)
    {
        if (count > most)
            count = most;
        index = (index + count) & m_maxMirrorBufferIndex;
        return count;
    }

    // The @p count slots from mirrored index @p index, split at the end of
    // the storage.
    void spansFrom(unsigned int index, unsigned int count, Span& first, Span& second)
    {
        const unsigned int slot = index & (m_maxBufferSize - 1);
        const unsigned int toEnd = m_maxBufferSize - slot;
        first.data = m_buffer + slot;
        first.size = count < toEnd ? count : toEnd;
        second.data = m_buffer;
        second.size = count - first.size;
    }

    // Copies @p count elements (at most the capacity) to the slots from the
    // one that mirrored index @p index designates, wrapping at the end.
    void copyIn(const T* source, unsigned int index, unsigned int count)
    {
        const unsigned int slot = index & (m_maxBufferSize - 1);
        const unsigned int first = count < m_maxBufferSize - slot ? count : m_maxBufferSize - slot;
        std::copy(source, source + first, m_buffer + slot);
        std::copy(source + first, source + count, m_buffer);
    }

    unsigned int m_head;
    unsigned int m_tail;
    unsigned int m_maxBufferSize;
    unsigned int m_maxMirrorBufferIndex;
    T* m_buffer;
};

} // namespace tovenar

#endif // UARTIX_IBUFFER_HPP
