/**
 * @file ReceivePool.h
 * @brief The shared receive loop: a few threads (one per core the process
 *        may run on) that serve the receive passes of many ports through
 *        epoll, in place of a thread per port. A port's session is served
 *        by one thread, so its passes (and its announcements) never
 *        overlap; a pass runs on the session its entry was made for, never
 *        on a later one of the same port. The pool watches a duplicate of
 *        the port's descriptor, which it closes as soon as the port leaves
 *        it or its device is lost.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_RECEIVEPOOL_H
#define UARTIX_RECEIVEPOOL_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace uartix_detail
{

class PortSession;

/// A port that the pool serves.
class PoolClient
{
public:
    /// One receive pass on @p session, on a pool thread: 0 to be served again when input
    /// waits, above 0 to be looked at again only after that many ns (bytes
    /// wait that the pass left, fewer than its minimum), -1 once the port
    /// wants no more (its device is gone, or it stops), kAwaitRoom when the
    /// read buffer has no room: @p roomFd is then a descriptor of the
    /// pool's own, readable once a read makes room.
    virtual long long poolPass(PortSession& session, int& roomFd) = 0;
    static constexpr long long kAwaitRoom = -2;
    /// Counted while the pool still holds the port as served, so that a
    /// port destroyed meanwhile waits for the pass; leavePass() after it.
    virtual void enterPass() = 0;
    virtual void leavePass() = 0;

protected:
    ~PoolClient() = default;
};

class ReceivePool
{
public:
    class Worker;
    struct Entry;

    /// The process's pool; its threads start with the first port.
    static ReceivePool& shared();

    /// Serves @p fd, readable when bytes wait, for @p client's @p session:
    /// every pass of the entry runs on that session, and none once it is
    /// gone. Null when no thread or registration could be had.
    Entry* add(int fd, PoolClient& client, const std::shared_ptr<PortSession>& session);
    /// Stops serving @p entry: no pass starts after this. With @p mayWait
    /// (never from a pool thread) it also waits for a pass under way.
    void remove(Entry* entry, bool mayWait);

    /// True on a pool thread.
    static bool onPoolThread();

private:
    friend class ReceivePoolProbe;

    ReceivePool();
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::atomic<unsigned int> m_next{0};

    // What ReceivePoolProbe shows tests, for every pool of the process.
    enum class PassStage
    {
        Starting, // the entry was checked; its pass comes next
        Done      // the pass is over
    };
    using PassHook = void (*)(int fd, PassStage stage);
    static std::atomic<PassHook> s_passHook;
    static std::atomic<int> s_descriptors; // the pool's own: port duplicates and room descriptors
    static std::atomic<unsigned long long> s_roomWaits;
    // Entries of ports that left, not yet freed: at most kGraveyardWake - 1
    // a thread once its wake-up's round is over.
    static constexpr std::size_t kGraveyardWake = 64;
    static std::atomic<int> s_retired;
    // Each descriptor the pool keeps of its own is closed here, so that
    // the count tests read shows one left open.
    static void closeOwn(int fd);
};

} // namespace uartix_detail

#endif // UARTIX_RECEIVEPOOL_H
