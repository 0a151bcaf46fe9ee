// The terminals that belong to the calling session: the controlling
// terminal, the terminals of standard input, output and error, and the
// pseudo-terminals of the tmux or screen server the session runs in (where
// /proc tells them). Opening one of them as a serial port sets the user's
// own terminal raw and steals its keys, so they are marked and refused.
#ifndef UARTIX_TOOL_OWNTERMINALS_H
#define UARTIX_TOOL_OWNTERMINALS_H

#include <sys/types.h>

#include <map>
#include <string>

class OwnTerminals
{
public:
    /// Looks at the calling process as it is now.
    OwnTerminals();

    /// Why @p path is one of the session's terminals ("this session's
    /// terminal", "a tmux pane of this session"); empty when it is not.
    std::string reason(const std::string& path) const;

private:
    void addDevice(dev_t device, const char* why);
    void addMultiplexerPtys(pid_t server, const char* why);

    std::map<dev_t, std::string> m_devices;
};

#endif // UARTIX_TOOL_OWNTERMINALS_H
