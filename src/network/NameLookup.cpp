#include "network/NameLookup.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

#include "support/AbortableWait.h"

namespace uartix_detail
{

/// One name's lookup, shared by every open that waits for it. All but the
/// names are guarded by the owner's mutex.
struct NameLookup::Lookup
{
    explicit Lookup(const Key& key) : key(key) {}

    const Key key;
    int waiters = 0;
    int readyFd = -1; // open while someone waits; readable once done
    bool started = false;
    bool done = false;
    int result = 0;
    std::shared_ptr<const addrinfo> found;
};

namespace
{

std::atomic<NameLookup*> g_current{nullptr};
std::atomic<bool> g_forkHandled{false};

addrinfo hintsFor(int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | flags;
    return hints;
}

std::shared_ptr<const addrinfo> owned(addrinfo* list)
{
    return std::shared_ptr<const addrinfo>(list, [](const addrinfo* p) { ::freeaddrinfo(const_cast<addrinfo*>(p)); });
}

int unresolved(const std::string& host, int result, std::string& reason)
{
    reason = "cannot resolve " + host + ": " + ::gai_strerror(result);
    return EHOSTUNREACH;
}

int timedOut(const std::string& host, const char* why, std::string& reason)
{
    reason = "cannot resolve " + host + ": " + why;
    return ETIMEDOUT;
}

} // namespace

NameLookup& NameLookup::shared()
{
    NameLookup* current = g_current.load(std::memory_order_acquire);
    if (current != nullptr)
        return *current;
    // A child of fork() has none of the parent's lookup threads: it starts
    // anew rather than queue names that no thread would take.
    if (!g_forkHandled.exchange(true))
        ::pthread_atfork(nullptr, nullptr, &NameLookup::forgetInChild);
    // Never freed: its threads may be inside the C library's lookup when
    // the process ends.
    auto* made = new NameLookup;
    if (g_current.compare_exchange_strong(current, made, std::memory_order_acq_rel))
        return *made;
    delete made;
    return *current;
}

void NameLookup::forgetInChild()
{
    // The child's only thread is the one in fork(), which is not using the
    // old one; kept reachable, since its lookups may still hold answers.
    static NameLookup* retired = nullptr;
    if (NameLookup* old = g_current.exchange(nullptr))
    {
        old->m_previous = retired;
        retired = old;
    }
}

int NameLookup::resolve(const std::string& host, const std::string& port, int abortFd,
                        std::chrono::steady_clock::time_point deadline, std::shared_ptr<const addrinfo>& found,
                        std::string& reason)
{
    found.reset();
    // An address written out needs no lookup, nor a thread to wait for one.
    const addrinfo numeric = hintsFor(AI_NUMERICHOST);
    addrinfo* direct = nullptr;
    const int result = ::getaddrinfo(host.c_str(), port.c_str(), &numeric, &direct);
    if (result == 0)
    {
        found = owned(direct);
        return 0;
    }
    if (result != EAI_NONAME)
        return unresolved(host, result, reason);
    return shared().wait(host, port, abortFd, deadline, found, reason);
}

std::size_t NameLookup::pendingNames()
{
    NameLookup& lookups = shared();
    std::lock_guard<std::mutex> lock(lookups.m_mutex);
    return lookups.m_pending.size();
}

int NameLookup::wait(const std::string& host, const std::string& port, int abortFd,
                     std::chrono::steady_clock::time_point deadline, std::shared_ptr<const addrinfo>& found,
                     std::string& reason)
{
    std::shared_ptr<Lookup> lookup;
    int readyFd = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int error = 0;
        lookup = joinLocked(Key(host, port), error, reason);
        if (!lookup)
            return error;
        readyFd = lookup->readyFd;
    }

    for (;;)
    {
        // The descriptor stays open while this caller is among the waiters.
        const int waited = waitOrAbort(readyFd, POLLIN, abortFd, deadline);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (lookup->done)
        {
            const int result = lookup->result;
            found = lookup->found;
            leaveLocked(lookup);
            return result == 0 ? 0 : unresolved(host, result, reason);
        }
        if (waited == 0)
            continue;
        leaveLocked(lookup);
        if (waited == ECANCELED)
        {
            reason = "closed while connecting";
            return ECANCELED;
        }
        if (waited == ETIMEDOUT)
            return timedOut(host, std::strerror(ETIMEDOUT), reason);
        reason = std::strerror(waited);
        return waited;
    }
}

std::shared_ptr<NameLookup::Lookup> NameLookup::joinLocked(const Key& key, int& error, std::string& reason)
{
    std::shared_ptr<Lookup> lookup;
    const auto pending = m_pending.find(key);
    if (pending != m_pending.end())
    {
        lookup = pending->second;
    }
    else
    {
        if (m_pending.size() >= kMaxPendingNames)
        {
            error = timedOut(key.first, "too many names waiting for a lookup", reason);
            return nullptr;
        }
        lookup = std::make_shared<Lookup>(key);
        m_pending.emplace(key, lookup);
        m_queue.push_back(lookup);
        if (m_idle < static_cast<int>(m_queue.size()) && m_threads < kLookupThreads)
        {
            try
            {
                std::thread([this] { work(); }).detach();
                ++m_threads;
            }
            catch (const std::system_error&)
            {
                // The threads there are take it in turn; with none, nothing would.
                if (m_threads == 0)
                {
                    m_queue.pop_back();
                    m_pending.erase(key);
                    error = EAGAIN;
                    reason = std::strerror(EAGAIN);
                    return nullptr;
                }
            }
        }
        m_queued.notify_one();
    }

    if (lookup->readyFd == -1)
    {
        lookup->readyFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (lookup->readyFd == -1)
        {
            error = errno;
            reason = std::strerror(error);
            ++lookup->waiters; // so that leaving drops a lookup nobody else wants
            leaveLocked(lookup);
            return nullptr;
        }
    }
    ++lookup->waiters;
    return lookup;
}

void NameLookup::leaveLocked(const std::shared_ptr<Lookup>& lookup)
{
    if (--lookup->waiters > 0)
        return;
    if (lookup->readyFd != -1)
        ::close(lookup->readyFd);
    lookup->readyFd = -1;
    if (lookup->started || lookup->done)
        return;
    // Nobody wants it any more, and no thread has it yet: a name server that
    // never answers holds the threads, not the queue.
    m_queue.erase(std::remove(m_queue.begin(), m_queue.end(), lookup), m_queue.end());
    m_pending.erase(lookup->key);
}

void NameLookup::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        ++m_idle;
        m_queued.wait(lock, [this] { return !m_queue.empty(); });
        --m_idle;
        const std::shared_ptr<Lookup> lookup = m_queue.front();
        m_queue.pop_front();
        lookup->started = true;
        lock.unlock();

        const addrinfo hints = hintsFor(0);
        addrinfo* list = nullptr;
        const int result = ::getaddrinfo(lookup->key.first.c_str(), lookup->key.second.c_str(), &hints, &list);

        lock.lock();
        lookup->done = true;
        lookup->result = result;
        if (result == 0)
            lookup->found = owned(list);
        // Opens from now on ask again: the answer is not kept.
        m_pending.erase(lookup->key);
        if (lookup->readyFd != -1)
        {
            const std::uint64_t one = 1;
            const ssize_t written = ::write(lookup->readyFd, &one, sizeof one);
            (void)written; // cannot fail short of a full counter, and then it is readable anyway
        }
    }
}

} // namespace uartix_detail
