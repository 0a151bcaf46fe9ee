/**
 * @file ErrorText.h
 * @brief A port's last failure in words: what failed, on which port, and
 *        why, from the error code, the system's error number, the reason
 *        recorded beside them and whether the port was open.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_ERRORTEXT_H
#define UARTIX_ERRORTEXT_H

#include <string>

namespace uartix_detail
{

/// "open /dev/ttyUSB0: Permission denied (EACCES): add the user to the
/// dialout group"; empty for NoError. A @p reason, when recorded, is the
/// cause in words and stands for the system error's own text.
std::string errorText(int code, int systemError, const std::string& reason, const std::string& port,
                      bool open);

} // namespace uartix_detail

#endif // UARTIX_ERRORTEXT_H
