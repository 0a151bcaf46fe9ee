/**
 * @file DeviceWriter.h
 * @brief The served port's writing side: what clients send, data and
 *        COM-PORT requests in the order they came, carried out on a thread
 *        of its own so that a line that holds its sender back (or a slow
 *        reconfiguration) never holds up the connections.
 *
 * The queue is bounded by its owner: it reads from a client only while
 * hasRoomFor() says so, which is how a client that outruns the device is
 * held back by its own TCP window.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_DEVICEWRITER_H
#define UARTIX_DEVICEWRITER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tovenar
{
class Uartix;
}

namespace uartix_detail
{

class ComPortControl;

class DeviceWriter
{
public:
    /// The most bytes queued at once: data, and kRequestCost per request.
    static constexpr std::size_t kQueueBytes = 64 * 1024;
    /// At least the longest answer (a baud rate with every byte escaped),
    /// so that the answers owed never exceed the requests' cost.
    static constexpr std::size_t kRequestCost = 16;
    /// The shortest request on the wire: IAC SB option command IAC SE.
    static constexpr std::size_t kShortestRequest = 6;
    /// The most bytes writeNow() writes on its caller's thread: a terminal
    /// that polls writable has room for at least one byte (a pty whose
    /// reader stopped may have no more), so the write never waits.
    static constexpr std::size_t kWriteNowBytes = 1;

    /// @p wakeFd (an eventfd) is written whenever an answer is ready or
    /// room was freed.
    DeviceWriter(tovenar::Uartix& port, ComPortControl& control, int wakeFd);
    ~DeviceWriter();

    DeviceWriter(const DeviceWriter&) = delete;
    DeviceWriter& operator=(const DeviceWriter&) = delete;

    /// False when the thread could not be started.
    bool start();
    /// Ends the thread once the job under way returns; the owner closes the
    /// port first, which ends a write that waits on the line.
    void stop();

    /// True when @p size more bytes fit within kQueueBytes.
    bool hasRoomFor(std::size_t size) const;
    void pushData(int client, const char* data, std::size_t size);
    /// Writes @p data on the calling thread, sparing the hand-over to the
    /// writer's, when nothing is queued or under way and @p device (the
    /// port's descriptor) polls writable; false when not written: push it.
    /// Only the thread that pushes data may call it; a job another thread
    /// pushes meanwhile queues behind the byte.
    bool writeNow(const char* data, std::size_t size, int device);
    void pushRequest(int client, unsigned char command, const std::string& payload);
    /// Puts DTR, RTS and break back as the clients last set them, after
    /// the data and requests queued before it (the port was opened again).
    void pushReplay();
    /// Drops the data still queued (a purge of what was written and unsent);
    /// requests and a replay of the lines stay.
    void dropQueuedData();

    /// The answers carried out since the last call: the client each is for
    /// and its bytes.
    std::vector<std::pair<int, std::string>> takeAnswers();

    std::size_t queuedBytes() const { return m_queued.load(); }
    /// The part of queuedBytes() that requests cost: a bound on the
    /// answers still to come.
    std::size_t queuedRequestBytes() const { return m_queuedRequests.load(); }
    std::size_t mostQueuedBytes() const { return m_mostQueued.load(); }

    /// True while a request of @p client is queued or under way, or its
    /// answer not taken yet: a client that closed its sending side is
    /// still owed those.
    bool owes(int client) const;

private:
    // Jobs that are no COM-PORT command: bytes to write, and the lines to
    // drive again after a reconnection.
    static constexpr int kDataJob = -1;
    static constexpr int kReplayJob = -2;

    struct Job
    {
        int client;
        int command; // a COM-PORT command, or one of the two below
        std::string bytes;
    };

    void run();
    void push(Job job, std::size_t cost);
    void wake() const;

    tovenar::Uartix& m_port;
    ComPortControl& m_control;
    const int m_wakeFd;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Job> m_jobs;                          // guarded by m_mutex
    std::vector<std::pair<int, std::string>> m_answers; // guarded by m_mutex
    bool m_stopping = false;                         // guarded by m_mutex
    int m_requestUnderWay = 0;                       // its client, 0 for none; guarded by m_mutex
    bool m_busy = false;                             // a job is under way; guarded by m_mutex
    std::atomic<std::size_t> m_queued{0};            // written under m_mutex
    std::atomic<std::size_t> m_mostQueued{0};        // written under m_mutex
    std::atomic<std::size_t> m_queuedRequests{0};    // written under m_mutex
    std::thread m_thread;
};

} // namespace uartix_detail

#endif // UARTIX_DEVICEWRITER_H
