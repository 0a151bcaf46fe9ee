/**
 * @file ReadBuffer.h
 * @brief A port's receive buffer: the ring (the backend's p_buffer), its
 *        lock, the size it was made for, the limit of what it may hold, the
 *        count of bytes dropped, and the wake-up of callers waiting until a
 *        read would hand out a byte.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_READBUFFER_H
#define UARTIX_READBUFFER_H

#include <atomic>
#include <functional>

#include "Deadline.h"
#include "Uartix/ibuffer.hpp"
#include "Uartix/ithread.hpp"

namespace uartix_detail
{

class ReadBuffer
{
public:
    /// @p ring is the backend's own pointer, made and replaced here.
    explicit ReadBuffer(tovenar::RingBuffer<char>*& ring);
    ~ReadBuffer();

    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    /// A new, empty ring for @p request bytes (0: the ring's own capacity).
    void replace(unsigned int request);
    /// At open: a size asked for since the ring was made applies now; the
    /// dropped count starts again.
    void prepare(unsigned int request);

    /// Room a pass may fill. Synchronous readers are waited for, never
    /// overrun; in asynchronous mode a ring that is still full after the
    /// application was told gives way to the newest bytes.
    unsigned int roomForPass(bool synchronous);
    /// Appends @p size bytes, dropping the oldest beyond the limit.
    void store(const char* data, unsigned int size);

    /// fill() found no free space: the caller reads into a block and
    /// store()s it, so that the newest bytes win where they do.
    static constexpr long long kNoRoom = -2;
    /// The receive pass's read straight into the free space, at most
    /// @p most bytes: @p readSome(place, count) (a read() that never
    /// waits) once, and again into the second span where the free space
    /// wraps and the first was filled. It runs without the ring lock:
    /// readers only take from the stored part, which only frees more. What
    /// the first read gave when it gave nothing (0, or -1 with errno); else
    /// the count stored. kNoRoom when the ring is at its limit.
    template <class Read>
    long long fill(unsigned int most, const Read& readSome)
    {
        tovenar::IAutoLock writer(&m_writerMutex);
        Span first{nullptr, 0};
        Span second{nullptr, 0};
        {
            tovenar::IAutoLock lock(&m_mutex);
            const unsigned int usedNow = p_ring->getUsedLen();
            const unsigned int room = m_limit > usedNow ? m_limit - usedNow : 0;
            if (room == 0 || most == 0)
                return room == 0 ? kNoRoom : 0;
            // A drained ring takes the next bytes in one read.
            p_ring->rewindIfEmpty();
            p_ring->freeSpans(first, second, most < room ? most : room);
        }
        const long long got = readSome(first.data, first.size);
        if (got <= 0)
            return got;
        unsigned long long total = static_cast<unsigned long long>(got);
        if (total == first.size && second.size > 0)
        {
            const long long more = readSome(second.data, second.size);
            if (more > 0)
                total += static_cast<unsigned long long>(more);
        }
        tovenar::IAutoLock lock(&m_mutex);
        return p_ring->commit(static_cast<unsigned int>(total));
    }

    /// The stored bytes in place, oldest first, in one or two spans; the
    /// total. Until consume(), take() or clear(), a pass never overwrites
    /// them: a full ring then waits for room as for a synchronous reader.
    unsigned int view(const char*& first, unsigned int& firstSize, const char*& second,
                      unsigned int& secondSize);
    /// Removes up to @p count of the oldest bytes, without copying them,
    /// and ends a view; the count removed.
    unsigned int consume(unsigned int count);
    /// Counts bytes that never reached the ring.
    void countDropped(unsigned long long count);
    /// Takes up to @p size bytes, oldest first.
    unsigned int take(char* data, unsigned int size);
    void clear();

    unsigned int used();
    unsigned int limit();
    /// True when the ring holds at least half of what it may hold.
    bool halfFull();
    unsigned long long dropped();

    /// Wakes the waiting readers, if there are any, to look again.
    void wakeReaders();
    /// Waits until @p check answers other than 0 (its answer is returned)
    /// or the deadline passes (0). @p check runs with the readers' lock held.
    int waitForReaders(const Deadline& deadline, const std::function<int()>& check);

private:
    typedef tovenar::RingBuffer<char>::Span Span;

    // With m_mutex held.
    void replaceLocked(unsigned int request);
    void dropOldestLocked(unsigned long long count);

    tovenar::RingBuffer<char>*& p_ring;

    // Held by whoever writes into the ring's free space or replaces the
    // ring, for the whole of it; above m_mutex.
    tovenar::IMutex m_writerMutex;
    tovenar::IMutex m_mutex; // leaf: the ring and the four fields below
    unsigned int m_request = 4096;
    unsigned int m_limit = 4096;
    unsigned long long m_dropped = 0;
    bool m_viewed = false; // the stored bytes are being looked at in place

    // Above the ring lock: a reader's check takes it while this is held.
    tovenar::IMutex m_readersMutex;
    tovenar::IConditionVariable m_readersChanged;
    std::atomic<int> m_readers{0};
};

} // namespace uartix_detail

#endif // UARTIX_READBUFFER_H
