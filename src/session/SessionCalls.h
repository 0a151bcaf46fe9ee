/**
 * @file SessionCalls.h
 * @brief The port's calls on one open session: the synchronous read of the
 *        wire, the read-and-store step of a receive pass, the wait until a
 *        read would hand out a byte, the reads that end at a delimiter or at
 *        a frame's end, the write and the device requests of line control.
 *        Each records its failure in the port's error record.
 *
 * Locks: the port lock (reads and the read-and-store step), the transport's
 * write lock (writes), then leaves (the read buffer's, the session's).
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_SESSIONCALLS_H
#define UARTIX_SESSIONCALLS_H

#include <atomic>
#include <cerrno>
#include <memory>
#include <string_view>

#include "wire/ErrorRecord.h"
#include "session/PortSession.h"
#include "wire/PortSettings.h"
#include "session/ReadBuffer.h"
#include "Uartix/SerialPort_global.h"

namespace uartix_detail
{

class SessionCalls
{
public:
    SessionCalls(ErrorRecord& errors, ReadBuffer& buffer, tovenar::IMutex& portLock,
                 const std::atomic<tovenar::OperateMode>& mode)
        : m_errors(errors), m_buffer(buffer), m_portLock(portLock), m_mode(mode)
    {
    }

    bool synchronous() const
    {
        return m_mode.load(std::memory_order_relaxed) == tovenar::SynchronousOperate;
    }

    /// A call found the session's descriptors gone: closed, or released
    /// after the device was lost.
    void recordUnusable(const PortSession& session);

    /// Runs @p request on @p session's transport, which stays open
    /// meanwhile. -1 with the failure recorded: NotOpenError when the port
    /// is closed, also when it closes while the request runs.
    template <class Request>
    int onDevice(const std::shared_ptr<PortSession>& session, const Request& request)
    {
        if (!session)
        {
            m_errors.record(tovenar::NotOpenError, 0);
            return -1;
        }
        if (!session->enter())
        {
            recordUnusable(*session);
            return -1;
        }
        const int result = request(*session);
        const int error = errno;
        session->leave();
        if (result < 0)
            recordRequestFailure(*session, result, error);
        return result < 0 ? -1 : result;
    }

    /// Takes up to @p size bytes from the read buffer; a receive thread
    /// waiting for room has it.
    unsigned int takeFromRing(PortSession& session, void* data, unsigned int size);
    /// Empties the read buffer, likewise.
    void clearRing(PortSession& session);
    /// What a read hands out now: the ring, and in synchronous mode what
    /// waits on the wire.
    unsigned long long readableNow(const std::shared_ptr<PortSession>& session);

    /// readData() with a time-out on @p session (-1: none): the ring first,
    /// oldest first; then, in synchronous mode, the wire, waiting at most
    /// @p timeoutMs for its first byte. In asynchronous mode a time-out
    /// waits for the ring to get a byte. -1 with NotOpenError without a
    /// session; 0 with TimeoutError when nothing came.
    int read(const std::shared_ptr<PortSession>& session, void* data, int size, int timeoutMs);
    /// readAllData() on @p session: what a read hands out now, at most
    /// @p capacity bytes, in one take from the ring (in synchronous mode,
    /// the wire's waiting bytes when the ring is empty). Never waits for a
    /// byte. -1 with NotOpenError without a session.
    int readAll(const std::shared_ptr<PortSession>& session, char* data, unsigned int capacity);
    /// Drops what waits in @p direction: the device's queues and, for
    /// input, the read buffer.
    int discard(PortSession& session, tovenar::BufferDirection direction);
    /// Applies @p settings' line settings to @p session's open wire (see
    /// Transport::reconfigure()), the session's line time with them. False
    /// with the failure recorded: a refusal as InvalidParameterError (with
    /// the library's own reason where it refused before asking the device),
    /// a server that never answered as TimeoutError.
    bool reconfigure(const std::shared_ptr<PortSession>& session, const PortSettings& settings);
    /// Waits until everything written has left the device (or a stop).
    static int drain(PortSession& session);

    /// The read-and-store step of a pass, under the port lock so that a
    /// synchronous reader never sees bytes out of order. Never waits. The
    /// count, 0 when nothing came, -1 when the wire hung up or failed.
    int readAndStore(PortSession& session, char* block, unsigned int size);
    /// The same, read straight into the ring's free space; kNoRoom when
    /// the ring is at its limit (then readAndStore() with a block lets the
    /// newest bytes win where they do).
    int readIntoRing(PortSession& session, unsigned int size);
    static constexpr int kNoRoom = static_cast<int>(ReadBuffer::kNoRoom);

    /// The stored bytes in place (see ReadBuffer::view()); the total.
    unsigned int viewRing(const char*& first, unsigned int& firstSize, const char*& second,
                          unsigned int& secondSize);
    /// Removes up to @p count viewed bytes; a receive thread waiting for
    /// room has it.
    unsigned int consumeRing(PortSession& session, unsigned int count);
    /// A synchronous read of the wire, with the port lock held by the
    /// caller: waits for at least one byte, for at most @p timeoutMs (-1: no
    /// limit; then 0 and TimeoutError).
    int readDevice(PortSession& session, void* data, int size, int timeoutMs = -1);
    /// Waits until a read would hand out a byte, a stop, a lost device or the deadline.
    bool waitReady(const std::shared_ptr<PortSession>& session, int timeoutMs);
    /// waitReady() that records no time-out: 1 when a byte is there, 0 at
    /// the deadline, -1 on a stop or a lost device (ResourceError recorded).
    int awaitReadable(const std::shared_ptr<PortSession>& session, int timeoutMs);
    /// Writes everything, answers owed first, waiting while the wire takes no
    /// more, for at most @p timeoutMs in all (-1: no limit; TimeoutError when short).
    int writeAll(PortSession& session, const char* data, int size, int timeoutMs = -1);

    /// Reads into @p data, after the @p count bytes it already holds, up to
    /// the end of @p delimiter (non-empty; it may begin among the bytes
    /// held), at most @p size in all, waiting at most @p timeoutMs in all
    /// (-1: no limit); what follows the delimiter stays for the next read.
    /// Both read modes wait for the receive thread's bytes, which come
    /// first in either. Returns why it stopped: NoError at the delimiter,
    /// BufferFullError, TimeoutError, NotOpenError (closed meanwhile) or
    /// ResourceError (device lost); @p count is what it holds then. Failures
    /// are recorded.
    int readUntil(const std::shared_ptr<PortSession>& session, char* data, unsigned int size,
                  unsigned int& count, std::string_view delimiter, int timeoutMs);
    /// As readUntil(), but to the end of the next frame, which the quiet
    /// line's announcement ends: NoError with exactly the rest of that
    /// frame. A frame still arriving at the deadline stays whole for the
    /// next read; a closed port or a lost device hands out what came.
    int readFrame(const std::shared_ptr<PortSession>& session, char* data, unsigned int size,
                  unsigned int& count, int timeoutMs);

    /// Reads and drops every byte until none has come for @p quietMs
    /// (above 0), for at most @p timeoutMs in all (-1: no limit). True once
    /// the line was quiet that long; false with TimeoutError when it never
    /// was in time, and false on a stop or a lost device (ResourceError).
    bool discardUntilQuiet(const std::shared_ptr<PortSession>& session, unsigned int quietMs,
                           int timeoutMs);

private:
    /// The wait of readUntil() and readFrame(): @p take moves what it may
    /// (with the ring's lock) and answers whether the read's end came.
    template <class Take>
    int readToEnd(const std::shared_ptr<PortSession>& session, unsigned int size, unsigned int& count,
                  int timeoutMs, const Take& take);

    /// What a pass's read of @p size bytes that gave @p length comes to.
    int passResult(PortSession& session, long long length, unsigned int size);
    void recordRequestFailure(const PortSession& session, int result, int error);

    ErrorRecord& m_errors;
    ReadBuffer& m_buffer;
    tovenar::IMutex& m_portLock;
    const std::atomic<tovenar::OperateMode>& m_mode;
};

} // namespace uartix_detail

#endif // UARTIX_SESSIONCALLS_H
