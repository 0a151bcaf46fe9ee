/*
 * Holds received bytes in a ring and hands them out by plain read, in-place view, delimiter or
 * frame. Code that writes into the ring or replaces it takes m_writerMutex before m_mutex; the
 * readers take m_mutex alone, so they can go on while a pass fills free space. Bytes that leave
 * the ring advance m_removed, which turns ring contents into stream positions that frame ends are
 * compared with. Waiting readers sleep on a separate lock, taken before m_mutex.
 */
#include "session/ReadBuffer.h"

#include <algorithm>
#include <new>

using namespace tovenar;

namespace uartix_detail
{

namespace
{

unsigned int limitWithin(unsigned int request, unsigned int capacity)
{
    // With a capacity of 4096, a request of 100 gives 100, while 0 or 5000 gives 4096.
    return request == 0 || request > capacity ? capacity : request;
}

} // namespace

unsigned int ReadBuffer::limitFor(unsigned int request)
{
    return limitWithin(request, RingBuffer<char>::capacityFor(request));
}

// m_request is declared before m_limit, so its default is already set when limitFor() reads it
// here; the order of the two fields matters.
ReadBuffer::ReadBuffer(RingBuffer<char>*& ring) : p_ring(ring), m_limit(limitFor(m_request))
{
    // No ring until the first open: a port made and never opened, or
    // sized again before it opens, costs none.
}

ReadBuffer::~ReadBuffer()
{
    // Waits out a fill(), which reads into the ring's free space without holding m_mutex.
    IAutoLock writer(&m_writerMutex);
    IAutoLock lock(&m_mutex);
    delete p_ring;
    // p_ring is a reference, so this clears the backend's own pointer too.
    p_ring = nullptr;
}

void ReadBuffer::replace(unsigned int request)
{
    IAutoLock writer(&m_writerMutex);
    IAutoLock lock(&m_mutex);
    if (p_ring != nullptr)
        return replaceLocked(request);
    // The ring is made at the open, for this size.
    m_request = request;
    m_limit = limitFor(request);
}

void ReadBuffer::prepare(unsigned int request, bool empty)
{
    IAutoLock writer(&m_writerMutex);
    IAutoLock lock(&m_mutex);
    // Compares the sizes asked for, not the capacity, so a ring that fell back to 4096 is not
    // remade at each open with the same request.
    if (p_ring == nullptr || request != m_request)
        replaceLocked(request);
    else if (empty)
    {
        ++m_clears; // a pass of the last open still under way stores nothing
        m_viewed = false;
        dropOldestLocked(p_ring->getUsedLen());
        clearFrameEndsLocked();
    }
    m_dropped = 0;
}

void ReadBuffer::replaceLocked(unsigned int request)
{
    const unsigned int discarded = p_ring != nullptr ? p_ring->getUsedLen() : 0u;
    delete p_ring;
    // Nulled before allocating: if the fallback throws as well, no pointer to the deleted ring
    // remains.
    p_ring = nullptr;
    try
    {
        p_ring = new RingBuffer<char>(request);
    }
    catch (const std::bad_alloc&)
    {
        // A capacity the machine cannot give: keep the port usable with
        // the default capacity rather than without any buffer.
        p_ring = new RingBuffer<char>(4096);
    }
    m_request = request;
    // Taken from the ring really made, so after the fallback the limit does not exceed the smaller
    // ring.
    m_limit = limitWithin(request, p_ring->getBufferSize());
    // Stream positions only grow: the bytes the old ring held count as
    // removed, so a frame end taken before the resize lands on none.
    m_removed += discarded;
    clearFrameEndsLocked();
    m_viewed = false;
}

unsigned int ReadBuffer::roomForPass(bool holdSender)
{
    IAutoLock lock(&m_mutex);
    const unsigned int usedNow = usedLocked();
    const unsigned int limit = m_limit.load(std::memory_order_relaxed);
    const unsigned int room = limit > usedNow ? limit - usedNow : 0;
    // A full ring then offers its whole limit: the pass reads a block and store() pushes out the
    // oldest bytes for it.
    if (room == 0 && !holdSender && !m_viewed)
        return m_limit;
    return room;
}

void ReadBuffer::store(const char* data, unsigned int size)
{
    IAutoLock writer(&m_writerMutex);
    IAutoLock lock(&m_mutex);
    storeLocked(data, size);
}

void ReadBuffer::storeLocked(const char* data, unsigned int size)
{
    if (p_ring == nullptr)
        replaceLocked(m_request);
    RingBuffer<char>& ring = *p_ring;
    // Kept in 64 bits so that adding size below cannot wrap.
    const unsigned long long usedNow = ring.getUsedLen();
    if (m_viewed && usedNow + size > m_limit)
    {
        // Bytes looked at in place stay put: what does not fit goes.
        const unsigned int room = m_limit > usedNow ? static_cast<unsigned int>(m_limit - usedNow) : 0u;
        // With a limit of 100, 90 stored and 30 arriving, 10 are kept and 20 counted as dropped.
        m_dropped += size - room;
        size = room;
    }
    if (usedNow + size > m_limit)
    {
        // With a limit of 100, 90 stored and 30 arriving, the excess is 20: the oldest 20 go and
        // 70 + 30 fill the ring. With 250 arriving the excess is 240: the block loses its first
        // 150 bytes and all 90 stored ones go.
        unsigned long long excess = usedNow + size - m_limit;
        m_dropped += excess;
        if (excess > usedNow)
        {
            // Older bytes of this very block go first.
            const unsigned int skipped = static_cast<unsigned int>(excess - usedNow);
            data += skipped;
            size -= skipped;
            excess = usedNow;
        }
        dropOldestLocked(excess);
    }
    ring.write(data, size);
}

void ReadBuffer::countDropped(unsigned long long count)
{
    IAutoLock lock(&m_mutex);
    m_dropped += count;
}

unsigned int ReadBuffer::take(char* data, unsigned int size)
{
    IAutoLock lock(&m_mutex);
    m_viewed = false;
    const int taken = p_ring != nullptr ? p_ring->read(data, size) : 0;
    if (taken <= 0)
        return 0;
    m_removed += static_cast<unsigned int>(taken);
    return static_cast<unsigned int>(taken);
}

void ReadBuffer::storeUnlessCleared(const char* data, unsigned int size, unsigned long long clears)
{
    IAutoLock writer(&m_writerMutex);
    IAutoLock lock(&m_mutex);
    // Compared under the lock that clear() holds to raise the count, so no discard can slip in
    // between the test and the store.
    if (m_clears == clears)
        storeLocked(data, size);
}

unsigned long long ReadBuffer::clearCount()
{
    IAutoLock lock(&m_mutex);
    return m_clears;
}

void ReadBuffer::clear()
{
    // The writer lock is not taken, so a discard need not wait for a fill() in progress; the
    // raised count makes that pass throw its bytes away. Frame ends stay listed until
    // forgetPastFrameEndsLocked() finds them passed.
    IAutoLock lock(&m_mutex);
    ++m_clears;
    m_viewed = false;
    dropOldestLocked(usedLocked());
}

unsigned int ReadBuffer::view(const char*& first, unsigned int& firstSize, const char*& second,
                              unsigned int& secondSize)
{
    IAutoLock lock(&m_mutex);
    Span head{nullptr, 0};
    Span tail{nullptr, 0};
    if (p_ring != nullptr)
        p_ring->usedSpans(head, tail);
    first = head.data;
    firstSize = head.size;
    second = tail.data;
    secondSize = tail.size;
    // An empty view protects nothing, so it does not hold back the writer.
    m_viewed = head.size > 0;
    return head.size + tail.size;
}

unsigned int ReadBuffer::consume(unsigned int count)
{
    IAutoLock lock(&m_mutex);
    m_viewed = false;
    const unsigned int consumed = p_ring != nullptr ? p_ring->consume(count) : 0u;
    m_removed += consumed;
    return consumed;
}

void ReadBuffer::dropOldestLocked(unsigned long long count)
{
    if (p_ring == nullptr)
        return;
    // Bounded before the cast, so a large 64-bit count cannot be cut to a wrong small one.
    // m_dropped is left to the caller, since a deliberate clear is not a loss.
    const unsigned int step = static_cast<unsigned int>(std::min<unsigned long long>(count, p_ring->getUsedLen()));
    m_removed += p_ring->consume(step);
}

unsigned int ReadBuffer::used()
{
    IAutoLock lock(&m_mutex);
    return usedLocked();
}

unsigned int ReadBuffer::usedLocked() const
{
    return p_ring != nullptr ? p_ring->getUsedLen() : 0u;
}

unsigned int ReadBuffer::limit()
{
    return m_limit.load(std::memory_order_relaxed);
}

bool ReadBuffer::halfFull()
{
    IAutoLock lock(&m_mutex);
    // Doubling in 64 bits avoids overflow and the rounding of a halved limit: of 5 bytes, 3 are
    // enough and 2 are not.
    return 2ull * usedLocked() >= m_limit;
}

unsigned long long ReadBuffer::dropped()
{
    IAutoLock lock(&m_mutex);
    return m_dropped;
}

unsigned long long ReadBuffer::storedCount()
{
    IAutoLock lock(&m_mutex);
    // Taking bytes leaves the sum unchanged: 30 removed and 12 held give 42, and after 5 more are
    // taken, 35 and 7 still do.
    return m_removed + usedLocked();
}

void ReadBuffer::markFrameEnd(unsigned long long position)
{
    {
        IAutoLock lock(&m_mutex);
        forgetPastFrameEndsLocked();
        // Keeps the ends strictly ascending and ahead of m_removed, which the search from the
        // front relies on. Duplicates and ends whose bytes have left are ignored.
        if (position > m_removed && (frameEndsLocked() == 0 || position > m_frameEnds.back()))
            m_frameEnds.push_back(position);
        // Ends that nobody reads would otherwise pile up; each frame's
        // bytes are in the ring, so the ring's size bounds what can matter.
        while (frameEndsLocked() > m_limit)
            popFrameEndLocked();
    }
    // Called after m_mutex is released: the readers' lock ranks above it, and taking them the
    // other way round could deadlock with a reader's check.
    wakeReaders();
}

void ReadBuffer::forgetPastFrameEndsLocked()
{
    while (frameEndsLocked() > 0 && m_frameEnds[m_frameEndsHead] <= m_removed)
        popFrameEndLocked();
}

std::size_t ReadBuffer::frameEndsLocked() const
{
    return m_frameEnds.size() - m_frameEndsHead;
}

void ReadBuffer::popFrameEndLocked()
{
    // The taken front is cut off once it is half the vector: each end is
    // moved a bounded number of times, and the vector holds at most twice
    // what is kept.
    if (++m_frameEndsHead * 2 >= m_frameEnds.size())
    {
        // Of four ends, the first pop only moves the head; the second makes it 2, and both taken
        // entries are erased together.
        m_frameEnds.erase(m_frameEnds.begin(), m_frameEnds.begin() + static_cast<std::ptrdiff_t>(m_frameEndsHead));
        m_frameEndsHead = 0;
    }
}

void ReadBuffer::clearFrameEndsLocked()
{
    m_frameEnds.clear();
    m_frameEndsHead = 0;
}

unsigned int ReadBuffer::takeUntil(char* data, unsigned int count, unsigned int size,
                                   std::string_view delimiter, bool& found)
{
    IAutoLock lock(&m_mutex);
    found = false;
    if (p_ring == nullptr)
        return count;
    // Peeking copies without removing, so bytes past the delimiter may be in the caller's buffer
    // beyond the returned count, yet stay in the ring. The caller keeps count no greater than
    // size.
    const unsigned int looked = static_cast<unsigned int>(p_ring->peek(data + count, size - count));
    // The delimiter may have begun among the bytes already held.
    const unsigned int overlap = static_cast<unsigned int>(delimiter.size()) - 1u;
    // With "ab\r" held and "\r\n" sought, the overlap is 1 and the search starts at the "\r"; a
    // "\n" arriving next completes the match and only that byte is taken.
    char* const from = data + (count > overlap ? count - overlap : 0u);
    char* const end = data + count + looked;
    char* const hit = std::search(from, end, delimiter.begin(), delimiter.end());
    unsigned int taken = looked;
    if (hit != end)
    {
        found = true;
        const unsigned int hitEnd = static_cast<unsigned int>(hit - data) + static_cast<unsigned int>(delimiter.size());
        taken = hitEnd > count ? hitEnd - count : 0u;
    }
    m_removed += p_ring->consume(taken);
    return count + taken;
}

unsigned int ReadBuffer::takeFrame(char* data, unsigned int count, unsigned int size, bool unfinishedToo,
                                   bool streamEnded, bool& ended)
{
    IAutoLock lock(&m_mutex);
    // Leaves the front end, if any, beyond m_removed, so the subtraction below cannot wrap.
    forgetPastFrameEndsLocked();
    ended = false;
    unsigned long long left = usedLocked();
    if (frameEndsLocked() > 0)
    {
        left = m_frameEnds[m_frameEndsHead] - m_removed;
        // With an end at 120, 100 removed and room for 11, left is 20: 11 bytes move and ended
        // stays false. The next call finds 9 left.
        ended = left <= size - count;
    }
    else if (streamEnded)
        ended = left + count > 0 && left <= size - count;
    else if (!unfinishedToo)
        return count;
    const unsigned int step = static_cast<unsigned int>(std::min<unsigned long long>(left, size - count));
    const int taken = p_ring != nullptr ? p_ring->read(data + count, step) : 0;
    m_removed += static_cast<unsigned int>(taken);
    return count + static_cast<unsigned int>(taken);
}

void ReadBuffer::wakeReaders()
{
    // A reader counts itself before its first check, so one not seen here will check after the
    // change being announced.
    if (m_readers.load() == 0)
        return;
    // Holding the lock keeps the notification from falling between a reader's check and its wait,
    // where it would be missed.
    IAutoLock lock(&m_readersMutex);
    m_readersChanged.notifyAll();
}

int ReadBuffer::waitForReaders(const Deadline& deadline, const std::function<int()>& check)
{
    ++m_readers;
    int answer = 0;
    m_readersMutex.lock();
    for (;;)
    {
        // Checked before the deadline, so even an expired one gets a look, and again after each
        // wake-up, which alone does not prove that anything is ready.
        answer = check();
        if (answer != 0 || deadline.passed())
            break;
        if (deadline.unlimited())
            m_readersChanged.wait(m_readersMutex);
        else
            m_readersChanged.timeWait(m_readersMutex, static_cast<unsigned int>(deadline.remainingMs()));
    }
    m_readersMutex.unlock();
    --m_readers;
    return answer;
}

} // namespace uartix_detail
