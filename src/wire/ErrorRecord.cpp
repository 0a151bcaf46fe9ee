/*
 * Sorts an errno into one of three error codes; the first match wins.
 */
#include "wire/ErrorRecord.h"

#include <cerrno>

#include "wire/LineConfig.h"
#include "Uartix/SerialPort_global.h"

namespace uartix_detail
{

int deviceErrorCode(int error)
{
    // True for ENOTTY, EINVAL and EOPNOTSUPP.
    if (isUnsupported(error))
        return tovenar::UnsupportedOperationError;
    if (error == EIO || error == ENXIO || error == ENODEV)
        return tovenar::ResourceError;
    // Even 0 ends up here.
    return tovenar::SystemError;
}

} // namespace uartix_detail
