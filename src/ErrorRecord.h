/**
 * @file ErrorRecord.h
 * @brief Where a port keeps the cause of its last failure: the error code
 *        that getLastError() reads and, beside it, the system's error
 *        number. The one mapping from errno to error code lives here.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_ERRORRECORD_H
#define UARTIX_ERRORRECORD_H

#include <atomic>

namespace uartix_detail
{

/// The error code for a failed request on an open device or connection:
/// UnsupportedOperationError for a missing feature, ResourceError for a
/// device that is gone, SystemError for anything else.
int deviceErrorCode(int error);

class ErrorRecord
{
public:
    /// @p code is the port's own field, which getLastError() reads.
    explicit ErrorRecord(std::atomic<int>& code) : m_code(code) {}

    ErrorRecord(const ErrorRecord&) = delete;
    ErrorRecord& operator=(const ErrorRecord&) = delete;

    /// Stores @p code with its system cause (0 for none).
    void record(int code, int systemError)
    {
        m_systemError.store(systemError);
        m_code.store(code);
    }

    /// A failed device request, by its errno.
    void recordDeviceFailure(int error) { record(deviceErrorCode(error), error); }

    int systemError() const { return m_systemError.load(); }

private:
    std::atomic<int>& m_code;
    std::atomic<int> m_systemError{0};
};

} // namespace uartix_detail

#endif // UARTIX_ERRORRECORD_H
