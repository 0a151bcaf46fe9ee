/**
 * @file NameLookup.h
 * @brief A host name looked up within a time limit, and ended at once by an
 *        abort descriptor. The C library's lookup cannot be interrupted, so
 *        it runs on one of a few threads of the process's own, which the
 *        caller may leave behind; opens of the same name share one lookup,
 *        and the names waiting for a thread are bounded too, so that a name
 *        server that never answers costs a fixed number of threads and
 *        descriptors however many opens come.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_NAMELOOKUP_H
#define UARTIX_NAMELOOKUP_H

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace uartix_detail
{

class NameLookup
{
public:
    /// The most lookups under way at once: the threads the lookups keep.
    static constexpr int kLookupThreads = 4;
    /// The most distinct names looked up or waiting for a thread at once;
    /// a further name fails at once (ETIMEDOUT) until one is done.
    static constexpr std::size_t kMaxPendingNames = 32;

    /// The stream-socket addresses of @p host at the numeric @p port, in
    /// @p found. Waits until @p deadline at most; a readable @p abortFd ends
    /// the wait at once. Returns 0, or an errno value with a one-line
    /// @p reason: EHOSTUNREACH when the name does not resolve, ETIMEDOUT
    /// (also when kMaxPendingNames others are pending), ECANCELED when
    /// aborted, EAGAIN when no thread could be started. A lookup given up
    /// on finishes on its thread, which holds nothing of the caller's, and
    /// one nobody waits for any more is not started at all.
    static int resolve(const std::string& host, const std::string& port, int abortFd,
                       std::chrono::steady_clock::time_point deadline, std::shared_ptr<const addrinfo>& found,
                       std::string& reason);

    /// Distinct names being looked up or waiting for a thread now.
    static std::size_t pendingNames();

private:
    struct Lookup;
    using Key = std::pair<std::string, std::string>; // host, port

    NameLookup() = default;
    static NameLookup& shared();
    static void forgetInChild();

    int wait(const std::string& host, const std::string& port, int abortFd,
             std::chrono::steady_clock::time_point deadline, std::shared_ptr<const addrinfo>& found,
             std::string& reason);
    std::shared_ptr<Lookup> joinLocked(const Key& key, int& error, std::string& reason);
    void leaveLocked(const std::shared_ptr<Lookup>& lookup);
    void work();

    std::mutex m_mutex; // guards everything below and every Lookup's state
    std::condition_variable m_queued;
    std::map<Key, std::shared_ptr<Lookup>> m_pending; // queued or under way
    std::deque<std::shared_ptr<Lookup>> m_queue;      // not yet taken by a thread
    int m_threads = 0;
    int m_idle = 0;
    NameLookup* m_previous = nullptr; // one a fork left behind, still reachable
};

} // namespace uartix_detail

#endif // UARTIX_NAMELOOKUP_H
