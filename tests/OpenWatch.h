// Counts the opens and closes of one device node by any process, through
// inotify: a test that must show a port was never closed and opened again
// watches its path while the change happens.
#ifndef UARTIX_TESTS_OPENWATCH_H
#define UARTIX_TESTS_OPENWATCH_H

#include <sys/inotify.h>
#include <unistd.h>

#include <string>

namespace testsupport
{

class OpenWatch
{
public:
    explicit OpenWatch(const std::string& path) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd >= 0 && ::inotify_add_watch(m_fd, path.c_str(), IN_OPEN | IN_CLOSE) < 0)
        {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~OpenWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool ok() const { return m_fd >= 0; }

    /// Opens and closes of the path since the last call (or the watch's start).
    int events()
    {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;)
        {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                return count;
            for (ssize_t at = 0; at < n;)
            {
                const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & (IN_OPEN | IN_CLOSE))
                    ++count;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int m_fd;
};

} // namespace testsupport

#endif // UARTIX_TESTS_OPENWATCH_H
