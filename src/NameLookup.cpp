/*
 * Resolves a host name while keeping the caller's wait bounded and abortable. A written-out
 * address is answered directly; any other name goes to a detached thread that runs getaddrinfo().
 * The two threads share one Pending: the lookup thread stores its result under the mutex and then
 * makes readyFd readable, while the caller checks done before each wait and takes the address list
 * out.
 */
#include "NameLookup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "AbortableWait.h"

namespace uartix_detail
{

namespace
{

/// What the caller and the lookup thread share; the last of them to let go
/// frees it, and with it an answer that nobody waited for.
struct Pending
{
    Pending(const std::string& host, const std::string& port)
        : host(host), port(port), readyFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }
    ~Pending()
    {
        // Still set only when the caller gave up before taking the list.
        if (found != nullptr)
            ::freeaddrinfo(found);
        if (readyFd != -1)
            ::close(readyFd);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    const std::string host;
    const std::string port;
    const int readyFd; // readable once the lookup is done

    std::mutex mutex; // guards the three below
    bool done = false;
    int result = 0;
    addrinfo* found = nullptr;
};

addrinfo hintsFor(int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is never looked up as a service name, so only the host can need a lookup.
    hints.ai_flags = AI_NUMERICSERV | flags;
    return hints;
}

void lookUp(const std::shared_ptr<Pending>& pending)
{
    const addrinfo hints = hintsFor(0);
    addrinfo* found = nullptr;
    const int result = ::getaddrinfo(pending->host.c_str(), pending->port.c_str(), &hints, &found);
    {
        std::lock_guard<std::mutex> lock(pending->mutex);
        pending->done = true;
        pending->result = result;
        pending->found = result == 0 ? found : nullptr;
    }
    // Signalled after done is set, so a caller woken by the descriptor finds the result in place.
    const std::uint64_t one = 1;
    const ssize_t written = ::write(pending->readyFd, &one, sizeof one);
    (void)written; // cannot fail short of a full counter, and then it is readable anyway
}

int unresolved(const std::string& host, int result, std::string& reason)
{
    reason = "cannot resolve " + host + ": " + ::gai_strerror(result);
    return EHOSTUNREACH;
}

} // namespace

int NameLookup::resolve(const std::string& host, const std::string& port, int abortFd,
                        std::chrono::steady_clock::time_point deadline, addrinfo*& found,
                        std::string& reason)
{
    found = nullptr;
    // An address written out needs no lookup, nor a thread to wait for one.
    const addrinfo numeric = hintsFor(AI_NUMERICHOST);
    const int direct = ::getaddrinfo(host.c_str(), port.c_str(), &numeric, &found);
    if (direct == 0)
        return 0;
    // Here EAI_NONAME only means that the text is no numeric address; other errors are final and
    // start no thread.
    if (direct != EAI_NONAME)
        return unresolved(host, direct, reason);

    auto pending = std::make_shared<Pending>(host, port);
    if (pending->readyFd == -1)
    {
        const int error = errno;
        reason = std::strerror(error);
        return error;
    }
    try
    {
        // The lambda holds its own shared_ptr, so Pending outlives a caller that returns first.
        std::thread([pending] { lookUp(pending); }).detach();
    }
    catch (const std::system_error&)
    {
        reason = std::strerror(EAGAIN);
        return EAGAIN;
    }

    for (;;)
    {
        {
            // The lock ends before the wait below; held across it, it would keep lookUp() from
            // storing its result.
            std::lock_guard<std::mutex> lock(pending->mutex);
            if (pending->done)
            {
                if (pending->result != 0)
                    return unresolved(host, pending->result, reason);
                found = pending->found;
                // The list now belongs to the caller; left here, the destructor would free it a
                // second time.
                pending->found = nullptr;
                return 0;
            }
        }
        const int waited = waitOrAbort(pending->readyFd, POLLIN, abortFd, deadline);
        if (waited == ECANCELED)
        {
            reason = "closed while connecting";
            return ECANCELED;
        }
        if (waited != 0)
        {
            reason = waited == ETIMEDOUT ? "cannot resolve " + host + ": " + std::strerror(ETIMEDOUT)
                                         : std::strerror(waited);
            return waited;
        }
    }
}

} // namespace uartix_detail
