/*
 * Builds the one-line message for a failed port call from an error code, the errno value kept
 * beside it, the port's name and whether the port was open. errorText() picks the wording by code.
 * Failures met while opening go through openCause(), which adds the system's text and, for a few
 * errno values, a hint on what to do. Nothing is kept between calls.
 */
#include "ErrorText.h"

#include <cerrno>
#include <cstring>

#include "Uartix/SerialPort_global.h"

using namespace tovenar;

namespace uartix_detail
{

namespace
{

// "Permission denied (EACCES)"
std::string systemText(int error)
{
    std::string text = std::strerror(error);
    // strerrorname_np() is a glibc extension that returns null for a number it does not know; the
    // text then stands without a name in brackets.
    if (const char* name = ::strerrorname_np(error))
        text += std::string(" (") + name + ")";
    return text;
}

// What a user can do about the usual causes of a failed open.
const char* hintFor(int error)
{
    switch (error)
    {
    case EACCES:
    case EPERM:
        return "add the user to the dialout group";
    case EBUSY:
    case EWOULDBLOCK:
        return "another program holds the port";
    case ENOENT:
        return "no such device; is it plugged in?";
    default:
        return nullptr;
    }
}

// The cause at open: a path that is no terminal is named as such, whatever
// the request that found it.
std::string openCause(int code, int error)
{
    if (error == ENOTTY)
        return "not a terminal";
    if (error == 0)
        return code == InvalidParameterError ? "invalid line settings" : "cannot open";
    std::string cause = systemText(error);
    // InvalidParameterError with EINVAL, for example, reads "line settings refused: Invalid
    // argument (EINVAL)", with no hint, since hintFor() returns null for it.
    if (code == InvalidParameterError)
        cause = "line settings refused: " + cause;
    if (const char* hint = hintFor(error))
        cause += std::string(": ") + hint;
    return cause;
}

} // namespace

std::string errorText(int code, int systemError, const std::string& port, bool open)
{
    const std::string name = port.empty() ? std::string("(no port named)") : port;
    // Brings its own ": ", so the cases below can append it without a test: with no errno it is
    // empty.
    const std::string because = systemError != 0 ? ": " + systemText(systemError) : std::string();
    switch (code)
    {
    case NoError:
        return std::string();
    case OpenError:
    case DeviceNotFoundError:
    case PermissionError:
        return "open " + name + ": " + openCause(code, systemError);
    case InvalidParameterError:
        // ENOTTY takes the open wording even on an open port, because openCause() names it "not a
        // terminal".
        if (!open || systemError == ENOTTY)
            return "open " + name + ": " + openCause(code, systemError);
        return "configure " + name + ": " +
               (systemError != 0 ? "refused: " + systemText(systemError) : std::string("invalid parameter"));
    case SystemError:
        return (open ? name : "open " + name) + ": " +
               (systemError != 0 ? systemText(systemError) : std::string("system error"));
    case NotOpenError:
        return name + ": not open";
    case ResourceError:
        return name + ": device lost" + because;
    case WriteError:
        return "write " + name + because;
    case ReadError:
        return "read " + name + because;
    case TimeoutError:
        return name + ": timed out" + because;
    case UnsupportedOperationError:
        return name + ": not supported on this port" + because;
    case BufferFullError:
        return name + ": the caller's buffer filled first";
    case ParityError:
        return name + ": parity error";
    case FramingError:
        return name + ": framing error";
    case BreakConditionError:
        return name + ": break condition";
    default:
        return name + ": error " + std::to_string(code) + because;
    }
}

} // namespace uartix_detail
