/**
 * @file Diagnostics.h
 * @brief Where the library's one-line diagnostics go: by default standard
 *        error (one of them standard output), exactly as printed always;
 *        with a handler set by the application, to the handler instead.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_DIAGNOSTICS_H
#define UARTIX_DIAGNOSTICS_H

#include <functional>
#include <string>

namespace uartix_detail
{

using DiagnosticHandler = std::function<void(const std::string&)>;

/// Replaces the handler; an empty one brings the default printing back.
void setDiagnosticHandler(DiagnosticHandler handler);

/// Hands @p text to the handler, or prints it on standard error (standard
/// output when @p toStdout); either way as a whole line, its words as they
/// stand and a line end added when they have none.
void diagnose(const std::string& text, bool toStdout = false);

/// What perror(@p prefix) prints for the current errno, through diagnose().
void diagnoseErrno(const char* prefix);

} // namespace uartix_detail

#endif // UARTIX_DIAGNOSTICS_H
