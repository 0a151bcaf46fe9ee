/*
 * Carries out the jobs for one port, oldest first, on a thread of its own. The push methods append
 * data, requests and replays to one deque under m_mutex; run() pops a job, unlocks for the port
 * call, then locks again to take off its cost and store its answer. It then writes to the wake
 * descriptor, and the owner collects answers with takeAnswers(). writeNow() alone goes past the
 * queue, and only while the writer is idle.
 */
#include "server/DeviceWriter.h"

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

#include "server/ComPortControl.h"
#include "Uartix/SerialPort.h"

namespace uartix_detail
{

DeviceWriter::DeviceWriter(tovenar::Uartix& port, ComPortControl& control, int wakeFd)
    : m_port(port), m_control(control), m_wakeFd(wakeFd)
{
}

DeviceWriter::~DeviceWriter()
{
    stop();
}

// The flag is cleared before the thread exists, as run() would return at once on a leftover true.
// Call this with no thread running: assigning to a joinable std::thread ends the program.
bool DeviceWriter::start()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = false;
    }
    try
    {
        m_thread = std::thread(&DeviceWriter::run, this);
    }
    catch (const std::system_error&)
    {
        return false;
    }
    return true;
}

void DeviceWriter::stop()
{
    {
        // Set under the mutex so that run() cannot miss it between testing its condition and going
        // to sleep. Jobs still queued stay undone in m_jobs.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

// Only a test: push() itself refuses nothing. With 65000 bytes queued, 536 more fit within 65536
// and 537 do not.
bool DeviceWriter::hasRoomFor(std::size_t size) const
{
    return m_queued.load() + size <= kQueueBytes;
}

void DeviceWriter::push(Job job, std::size_t cost)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (job.command >= 0)
            m_queuedRequests = m_queuedRequests.load() + cost;
        m_jobs.push_back(std::move(job));
        // Load and store are separate steps, yet no update is lost, as the counters change only
        // under m_mutex; they are atomic for readers that take no lock.
        m_queued = m_queued.load() + cost;
        if (m_queued.load() > m_mostQueued.load())
            m_mostQueued = m_queued.load();
    }
    m_changed.notify_one();
}

void DeviceWriter::pushData(int client, const char* data, std::size_t size)
{
    if (size > 0)
        push(Job{client, kDataJob, std::string(data, size)}, size);
}

bool DeviceWriter::writeNow(const char* data, std::size_t size, int device)
{
    if (size == 0)
        return true;
    if (size > kWriteNowBytes || device < 0)
        return false;
    // Held to the end: a replay pushed meanwhile by a device's return
    // (another thread) queues behind this byte rather than beside it. A
    // device that polls writable takes the byte without waiting.
    std::lock_guard<std::mutex> lock(m_mutex);
    // run() pops a job before writing it, so an empty deque alone does not mean idle.
    if (!m_jobs.empty() || m_busy)
        return false;
    pollfd p = {device, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0)
        return false;
    m_port.writeData(data, static_cast<int>(size));
    return true;
}

void DeviceWriter::pushRequest(int client, unsigned char command, const std::string& payload)
{
    push(Job{client, command, payload}, kRequestCost);
}

void DeviceWriter::pushReplay()
{
    push(Job{0, kReplayJob, std::string()}, 0);
}

void DeviceWriter::dropQueuedData()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_jobs.begin(); it != m_jobs.end();)
    {
        // Data only: the replay of the lines is the device's, not a write.
        if (it->command == -1)
        {
            // Takes off what pushData() charged. A data job run() has already popped is not here
            // and is still written.
            m_queued = m_queued.load() - it->bytes.size();
            it = m_jobs.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

std::vector<std::pair<int, std::string>> DeviceWriter::takeAnswers()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::pair<int, std::string>> out;
    out.swap(m_answers);
    return out;
}

bool DeviceWriter::owes(int client) const
{
    // One lock spans the three places a request passes through, and run() moves it between them
    // under that lock, so none is missed. A client's id must not be 0, which stands for no
    // request.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_requestUnderWay == client)
        return true;
    for (const Job& job : m_jobs)
        if (job.client == client && job.command >= 0)
            return true;
    for (const auto& answer : m_answers)
        if (answer.first == client)
            return true;
    return false;
}

void DeviceWriter::wake() const
{
    const std::uint64_t one = 1;
    const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
    (void)n; // a counter at its limit is awake already
}

void DeviceWriter::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        m_changed.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        if (m_stopping)
            return;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        if (job.command >= 0)
            m_requestUnderWay = job.client;
        m_busy = true;
        lock.unlock();
        std::string answer;
        if (job.command == kReplayJob)
            m_control.replayLines();
        else if (job.command < 0)
            m_port.writeData(job.bytes.data(), static_cast<int>(job.bytes.size()));
        else
            answer = m_control.apply(static_cast<unsigned char>(job.command), job.bytes);
        lock.lock();
        m_requestUnderWay = 0;
        m_busy = false;
        // The cost leaves the queue only now, so that what the line has not
        // taken yet still counts against the client that sent it.
        m_queued = m_queued.load() - (job.command == kDataJob ? job.bytes.size() : job.command < 0 ? 0 : kRequestCost);
        if (job.command >= 0)
            m_queuedRequests = m_queuedRequests.load() - kRequestCost;
        if (!answer.empty())
            m_answers.emplace_back(job.client, std::move(answer));
        wake();
    }
}

} // namespace uartix_detail
