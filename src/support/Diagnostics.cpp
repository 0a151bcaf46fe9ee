#include "support/Diagnostics.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace uartix_detail
{

namespace
{

std::mutex& handlerMutex()
{
    static std::mutex mutex;
    return mutex;
}

DiagnosticHandler& handler()
{
    static DiagnosticHandler current;
    return current;
}

} // namespace

void setDiagnosticHandler(DiagnosticHandler newHandler)
{
    std::lock_guard<std::mutex> lock(handlerMutex());
    handler() = std::move(newHandler);
}

void diagnose(const std::string& words, bool toStdout)
{
    // Each diagnostic ends its own line, so that two never run together.
    std::string text = words;
    if (text.empty() || text.back() != '\n')
        text += '\n';
    DiagnosticHandler current;
    {
        std::lock_guard<std::mutex> lock(handlerMutex());
        current = handler();
    }
    // Called without the lock, so that a handler may replace itself.
    if (current)
    {
        current(text);
        return;
    }
    std::FILE* stream = toStdout ? stdout : stderr;
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
}

void diagnoseErrno(const char* prefix)
{
    const int error = errno;
    char reason[256];
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = strerror_r(error, reason, sizeof reason);
    std::string line = prefix != nullptr && *prefix != '\0' ? std::string(prefix) + ": " : std::string();
    line += text;
    line += '\n';
    diagnose(line);
    errno = error;
}

} // namespace uartix_detail
