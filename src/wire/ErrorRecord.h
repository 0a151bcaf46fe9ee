/**
 * @file ErrorRecord.h
 * @brief Where a port keeps the cause of its last failure: the error code
 *        that getLastError() reads and, beside it, the system's error
 *        number and a short reason in words where errno alone says too
 *        little (a name that does not resolve, a setting refused). The one
 *        mapping from errno to error code lives here.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_ERRORRECORD_H
#define UARTIX_ERRORRECORD_H

#include <atomic>
#include <mutex>
#include <string>

namespace uartix_detail
{

/// The error code for a failed request on an open device or connection:
/// UnsupportedOperationError for a missing feature, ResourceError for a
/// device that is gone, SystemError for anything else.
int deviceErrorCode(int error);

class ErrorRecord
{
public:
    /// One failure as it was recorded, its three parts together.
    struct Cause
    {
        int code;
        int systemError;
        std::string reason;
    };

    /// @p code is the port's own field, which getLastError() reads.
    explicit ErrorRecord(std::atomic<int>& code) : m_code(code) {}

    ErrorRecord(const ErrorRecord&) = delete;
    ErrorRecord& operator=(const ErrorRecord&) = delete;

    /// Stores @p code with its system cause (0 for none) and, when the
    /// number alone says too little, the @p reason in words.
    void record(int code, int systemError, std::string reason = std::string())
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reason.swap(reason);
        m_systemError.store(systemError);
        m_code.store(code);
    }

    /// A failed device request, by its errno.
    void recordDeviceFailure(int error) { record(deviceErrorCode(error), error); }

    int systemError() const { return m_systemError.load(); }

    /// The last failure whole: a text made from it never mixes two.
    Cause cause() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return Cause{m_code.load(), m_systemError.load(), m_reason};
    }

private:
    std::atomic<int>& m_code;
    std::atomic<int> m_systemError{0};
    mutable std::mutex m_mutex; // the three fields change together under it
    std::string m_reason;
};

} // namespace uartix_detail

#endif // UARTIX_ERRORRECORD_H
