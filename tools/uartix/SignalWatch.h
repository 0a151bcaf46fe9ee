// Turns SIGINT, SIGTERM, SIGHUP and SIGQUIT into a readable descriptor, so
// that a command's loop ends the ordinary way (closing the port, restoring
// the terminal) instead of the process dying mid-way.
#ifndef UARTIX_TOOL_SIGNALWATCH_H
#define UARTIX_TOOL_SIGNALWATCH_H

#include <termios.h>

class SignalWatch
{
public:
    SignalWatch();
    ~SignalWatch();

    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    /// Readable once a signal came.
    int fd() const;
    /// The first signal that came, 0 if none.
    int caught() const;

    /// The handler puts @p saved back on @p fd at once, in case the loop
    /// is stuck in a write when the signal comes; nullptr stops that.
    static void protectTerminal(int fd, const termios* saved);
};

#endif // UARTIX_TOOL_SIGNALWATCH_H
