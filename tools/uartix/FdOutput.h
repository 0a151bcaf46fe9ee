// Unbuffered writes to a descriptor, so what came from the line is on the
// screen or in the file as soon as it came.
#ifndef UARTIX_TOOL_FDOUTPUT_H
#define UARTIX_TOOL_FDOUTPUT_H

#include <string>

class FdOutput
{
public:
    explicit FdOutput(int fd) : m_fd(fd) {}

    /// False when the descriptor failed (a closed pipe, a full disk).
    bool write(const std::string& bytes) const;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

#endif // UARTIX_TOOL_FDOUTPUT_H
