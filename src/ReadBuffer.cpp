/*
 * Keeps received bytes in a replaceable ring between the pass that stores them and the readers
 * that take or view them. Writers and replacements take m_writerMutex before m_mutex, while
 * readers take m_mutex alone, so they can drain the ring during an unlocked read in fill().
 * Waiting readers sleep on a separate lock and are woken to run their check again.
 */
#include "ReadBuffer.h"

#include <algorithm>
#include <new>

using namespace tovenar;

namespace uartix_detail
{

namespace
{

unsigned int limitFor(unsigned int request, unsigned int capacity)
{
    // With a capacity of 4096, a request of 1000 gives 1000, while 0 or 5000 gives 4096.
    return request == 0 || request > capacity ? capacity : request;
}

} // namespace

ReadBuffer::ReadBuffer(RingBuffer<char>*& ring) : p_ring(ring)
{
    IAutoLock writer(&m_writerMutex);
    IAutoLock lock(&m_mutex);
    replaceLocked(m_request);
}

ReadBuffer::~ReadBuffer()
{
    IAutoLock writer(&m_writerMutex);
    IAutoLock lock(&m_mutex);
    delete p_ring;
    p_ring = nullptr;
}

void ReadBuffer::replace(unsigned int request)
{
    IAutoLock writer(&m_writerMutex);
    IAutoLock lock(&m_mutex);
    replaceLocked(request);
}

void ReadBuffer::prepare(unsigned int request)
{
    IAutoLock writer(&m_writerMutex);
    IAutoLock lock(&m_mutex);
    // An unchanged size keeps the ring together with any bytes still in it.
    if (p_ring == nullptr || request != m_request)
        replaceLocked(request);
    m_dropped = 0;
}

void ReadBuffer::replaceLocked(unsigned int request)
{
    delete p_ring;
    // Cleared before allocating, so that the backend's pointer does not dangle if the fallback
    // allocation throws too.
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
    // The size asked for, not the one obtained: after a fallback, prepare() with the same request
    // keeps the ring instead of trying the large allocation again.
    m_request = request;
    m_limit = limitFor(request, p_ring->getBufferSize());
    m_viewed = false;
}

unsigned int ReadBuffer::roomForPass(bool synchronous)
{
    IAutoLock lock(&m_mutex);
    const unsigned int usedNow = p_ring->getUsedLen();
    const unsigned int room = m_limit > usedNow ? m_limit - usedNow : 0;
    // Offers a whole limit's worth although the ring is full; store() then makes the room by
    // dropping the oldest bytes.
    if (room == 0 && !synchronous && !m_viewed)
        return m_limit;
    return room;
}

void ReadBuffer::store(const char* data, unsigned int size)
{
    IAutoLock writer(&m_writerMutex);
    IAutoLock lock(&m_mutex);
    RingBuffer<char>& ring = *p_ring;
    const unsigned long long usedNow = ring.getUsedLen();
    // With limit 10 and 6 bytes used, storing 8 drops the 4 oldest. Storing 15 gives an excess of
    // 11: the first 5 new bytes are skipped, all 6 old ones go, and the last 10 remain.
    if (usedNow + size > m_limit)
    {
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
    const int taken = p_ring->read(data, size);
    return taken > 0 ? static_cast<unsigned int>(taken) : 0u;
}

void ReadBuffer::clear()
{
    IAutoLock lock(&m_mutex);
    m_viewed = false;
    dropOldestLocked(p_ring->getUsedLen());
}

unsigned int ReadBuffer::view(const char*& first, unsigned int& firstSize, const char*& second,
                              unsigned int& secondSize)
{
    IAutoLock lock(&m_mutex);
    Span head{nullptr, 0};
    Span tail{nullptr, 0};
    p_ring->usedSpans(head, tail);
    first = head.data;
    firstSize = head.size;
    second = tail.data;
    secondSize = tail.size;
    // An empty view protects nothing, so it does not hold back the pass.
    m_viewed = head.size > 0;
    return head.size + tail.size;
}

unsigned int ReadBuffer::consume(unsigned int count)
{
    IAutoLock lock(&m_mutex);
    m_viewed = false;
    return p_ring->consume(count);
}

void ReadBuffer::dropOldestLocked(unsigned long long count)
{
    p_ring->consume(static_cast<unsigned int>(std::min<unsigned long long>(count, p_ring->getUsedLen())));
}

unsigned int ReadBuffer::used()
{
    IAutoLock lock(&m_mutex);
    return p_ring->getUsedLen();
}

unsigned int ReadBuffer::limit()
{
    IAutoLock lock(&m_mutex);
    return m_limit;
}

bool ReadBuffer::halfFull()
{
    IAutoLock lock(&m_mutex);
    return 2ull * p_ring->getUsedLen() >= m_limit;
}

unsigned long long ReadBuffer::dropped()
{
    IAutoLock lock(&m_mutex);
    return m_dropped;
}

void ReadBuffer::wakeReaders()
{
    // A reader counts itself before its first check, so one missed here still finds bytes stored
    // before this call.
    if (m_readers.load() == 0)
        return;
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
        // wake-up, since a wake-up alone does not prove that bytes are left.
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
