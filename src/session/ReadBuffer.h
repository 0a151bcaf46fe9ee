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
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "support/Deadline.h"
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

    /// What a ring made for @p request bytes may hold.
    static unsigned int limitFor(unsigned int request);

    /// A new, empty ring for @p request bytes (0: the ring's own capacity);
    /// before the first open only the size is kept, for the ring it makes.
    void replace(unsigned int request);
    /// At open: the ring is made at the first, and a size asked for since
    /// it was made applies now; the dropped count starts again; with
    /// @p empty the ring is emptied and its frame ends forgotten.
    void prepare(unsigned int request, bool empty);

    /// Room a pass may fill. With @p holdSender (synchronous reads, or a
    /// wire whose unread bytes make the far end wait) the reader is waited
    /// for, never overrun; otherwise a ring that is still full after the
    /// application was told gives way to the newest bytes.
    unsigned int roomForPass(bool holdSender);
    /// Appends @p size bytes, dropping the oldest beyond the limit (the
    /// ring is made here where no open made it).
    void store(const char* data, unsigned int size);
    /// As store(), unless clear() came since clearCount() gave @p clears:
    /// bytes read before a discard are discarded with it.
    void storeUnlessCleared(const char* data, unsigned int size, unsigned long long clears);
    /// How many times clear() has run.
    unsigned long long clearCount();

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
        unsigned long long clears;
        {
            tovenar::IAutoLock lock(&m_mutex);
            clears = m_clears;
            if (p_ring == nullptr)
                replaceLocked(m_request);
            const unsigned int usedNow = p_ring->getUsedLen();
            const unsigned int limit = m_limit.load(std::memory_order_relaxed);
            const unsigned int room = limit > usedNow ? limit - usedNow : 0;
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
        // Bytes read before a discard that came meanwhile go with it.
        if (m_clears != clears)
            return 0;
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

    /// Bytes that ever entered the ring since it was made: a position in
    /// the stream, which a frame's end is recorded as.
    unsigned long long storedCount();
    /// Records that a frame ends after the byte at stream position
    /// @p position (a storedCount()), and wakes the readers.
    void markFrameEnd(unsigned long long position);

    /// Moves bytes into @p data after the @p count it already holds, up to
    /// @p size in all and no further than the end of the first
    /// @p delimiter (which may begin among the bytes already held); what
    /// follows stays for the next read. The new count; @p found tells
    /// whether the delimiter is its end.
    unsigned int takeUntil(char* data, unsigned int count, unsigned int size,
                           std::string_view delimiter, bool& found);
    /// Moves the bytes of the oldest frame that has ended into @p data after
    /// its @p count, at most @p size in all, and nothing while no frame has
    /// ended unless @p unfinishedToo. With @p streamEnded no byte follows
    /// what is stored, which ends the last frame. The new count; @p ended
    /// tells whether the frame's last byte is in it.
    unsigned int takeFrame(char* data, unsigned int count, unsigned int size, bool unfinishedToo,
                           bool streamEnded, bool& ended);

    /// Wakes the waiting readers, if there are any, to look again.
    void wakeReaders();
    /// Waits until @p check answers other than 0 (its answer is returned)
    /// or the deadline passes (0). @p check runs with the readers' lock held.
    int waitForReaders(const Deadline& deadline, const std::function<int()>& check);

private:
    typedef tovenar::RingBuffer<char>::Span Span;

    // With m_mutex held (and m_writerMutex, where the ring is made or replaced).
    void replaceLocked(unsigned int request);
    void dropOldestLocked(unsigned long long count);
    void storeLocked(const char* data, unsigned int size);
    unsigned int usedLocked() const; // 0 while no ring was made
    // Frame ends at or before what has left the ring are gone.
    void forgetPastFrameEndsLocked();
    std::size_t frameEndsLocked() const; // how many are kept
    void popFrameEndLocked();           // the oldest is gone
    void clearFrameEndsLocked();

    tovenar::RingBuffer<char>*& p_ring;

    // Held by whoever writes into the ring's free space or replaces the
    // ring, for the whole of it; above m_mutex.
    tovenar::IMutex m_writerMutex;
    tovenar::IMutex m_mutex; // leaf: the ring and the fields below
    unsigned int m_request = 4096;
    // Changed with m_mutex held; read without it where the limit alone is
    // asked (every pass asks it, for its minimum and the caller's size).
    std::atomic<unsigned int> m_limit;
    unsigned long long m_dropped = 0;
    // Bytes that left the ring since it was made (taken or dropped), and
    // the stream positions where frames ended, oldest first from
    // m_frameEndsHead (a vector, which costs a port nothing until a frame
    // ends, where a deque allocates at once).
    unsigned long long m_removed = 0;
    std::vector<unsigned long long> m_frameEnds;
    std::size_t m_frameEndsHead = 0;

    bool m_viewed = false; // the stored bytes are being looked at in place
    unsigned long long m_clears = 0; // times clear() has run

    // Above the ring lock: a reader's check takes it while this is held.
    tovenar::IMutex m_readersMutex;
    tovenar::IConditionVariable m_readersChanged;
    std::atomic<int> m_readers{0};
};

} // namespace uartix_detail

#endif // UARTIX_READBUFFER_H
