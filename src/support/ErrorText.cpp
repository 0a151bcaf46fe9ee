#include "support/ErrorText.h"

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
        return "is the device plugged in?";
    default:
        return nullptr;
    }
}

// Whether @p reason says more than the system error's own text.
bool saysMore(int error, const std::string& reason)
{
    return !reason.empty() && (error == 0 || reason != std::strerror(error));
}

// Why, in words: the recorded reason when it says more, else the system
// error with its name, else @p otherwise.
std::string because(int error, const std::string& reason, const char* otherwise)
{
    if (saysMore(error, reason))
        return reason;
    if (error == 0)
        return otherwise;
    // The lock of an exclusive open fails with EWOULDBLOCK, whose own text
    // ("Resource temporarily unavailable") would mislead.
    if (error == EWOULDBLOCK)
        return "locked (EWOULDBLOCK)";
    return systemText(error);
}

// The cause at open: a path that is no terminal is named as such, whatever
// the request that found it; a hint follows a system error it fits.
std::string openCause(int code, int error, const std::string& reason)
{
    if (error == ENOTTY)
        return "not a terminal";
    const bool line = code == InvalidParameterError;
    if (error == 0 && reason.empty())
        return line ? "line settings refused" : "cannot open";
    std::string cause = std::string(line ? "line settings refused: " : "") + because(error, reason, "");
    const char* hint = hintFor(error);
    if (hint != nullptr && !saysMore(error, reason))
        cause += std::string(": ") + hint;
    return cause;
}

// ": Input/output error (EIO)", or nothing without a cause.
std::string suffix(int error, const std::string& reason)
{
    return error != 0 || !reason.empty() ? ": " + because(error, reason, "") : std::string();
}

} // namespace

std::string errorText(int code, int systemError, const std::string& reason, const std::string& port, bool open)
{
    const std::string name = port.empty() ? std::string("(no port named)") : port;
    switch (code)
    {
    case NoError:
        return std::string();
    case OpenError:
    case DeviceNotFoundError:
    case PermissionError:
        return "open " + name + ": " + openCause(code, systemError, reason);
    case InvalidParameterError:
        if (!open || systemError == ENOTTY)
            return "open " + name + ": " + openCause(code, systemError, reason);
        if (systemError == 0 && reason.empty())
            return name + ": invalid parameter";
        return "configure " + name + ": refused: " + because(systemError, reason, "");
    case SystemError:
        return (open ? name : "open " + name) + ": " + because(systemError, reason, "system error");
    case NotOpenError:
        return name + ": not open";
    case ResourceError:
        return name + ": device lost" + suffix(systemError, reason);
    case WriteError:
        return "write " + name + suffix(systemError, reason);
    case ReadError:
        return "read " + name + suffix(systemError, reason);
    case TimeoutError:
        // ETIMEDOUT's own text would only say it again.
        return name + ": timed out" + (systemError == ETIMEDOUT ? std::string() : suffix(systemError, reason));
    case UnsupportedOperationError:
        // The errno of a missing feature (ENOTTY, EINVAL, ...) reads as a
        // fault of the caller's; its name is enough.
        return name + ": not supported on this port" +
               (systemError != 0 && ::strerrorname_np(systemError) != nullptr
                    ? std::string(" (") + ::strerrorname_np(systemError) + ")"
                    : std::string());
    case BufferFullError:
        return name + ": the caller's buffer filled first";
    case ParityError:
        return name + ": parity error";
    case FramingError:
        return name + ": framing error";
    case BreakConditionError:
        return name + ": break condition";
    default:
        return name + ": error " + std::to_string(code) + suffix(systemError, reason);
    }
}

} // namespace uartix_detail
