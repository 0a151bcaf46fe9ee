// One port for Python: a tovenar::Uartix, the Python callables connected
// to its signals, and the wake-up descriptors its waits sleep on.
#ifndef UARTIX_PYTHON_PORT_H
#define UARTIX_PYTHON_PORT_H

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Bridge.h"
#include "Uartix/SerialPort.h"
#include "Uartix/SerialPortSettings.h"

namespace uartix_python
{


// A binding's own reason: the port was not open when the call began
// (a close meanwhile gives the library's NotOpenError).
constexpr int kClosedBefore = -1;

// An eventfd that wakes a wait: nonblocking, so a drain never blocks.
inline int makeWakeDescriptor()
{
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("uartix: no eventfd for the port's waits");
    return fd;
}

inline void signalWake(int fd)
{
    const eventfd_t one = 1;
    // Only a counter at its limit refuses, and that one is readable anyway.
    (void)!::write(fd, &one, sizeof one);
}

// True when the wake had been signalled; it is reset.
inline bool drainWake(int fd)
{
    eventfd_t count = 0;
    return ::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

// What a wait hands back to Python: the bytes and the library's reason
// (a SerialPortError, NoError when the call ended where asked).
using ReadResult = std::pair<py::bytes, int>;


class Port
{
public:
    Port() : m_port(std::make_unique<tovenar::Uartix>())
    {
        m_connections.push_back(m_port->deviceLost.connect(
            [lost = m_onLost] { callFromLibraryThread(lost, "uartix on_lost callback"); }));
        m_connections.push_back(m_port->deviceRestored.connect(
            [restored = m_onRestored] { callFromLibraryThread(restored, "uartix on_restored callback"); }));
        m_connections.push_back(m_port->readReady.connect(
            [ready = m_onReadReady] { callFromLibraryThread(ready, "uartix read-ready callback"); }));
        // A wait of a port with a receive thread sleeps until that thread
        // stores bytes or ends a frame; only then is the wake worth a call.
        m_connections.push_back(m_port->readReady.connect([this] {
            if (m_readersWaiting.load() > 0)
                signalWake(m_dataWake);
        }));
    }

    ~Port()
    {
        {
            // The port's threads may be waiting for the GIL to run a
            // callback: let it go while they are stopped.
            py::gil_scoped_release release;
            m_port.reset();
            m_connections.clear();
        }
        for (const int fd : {m_cancelReadWake, m_cancelWriteWake, m_closedWake, m_dataWake})
            ::close(fd);
    }

    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // Who reads the device: the library's receive thread, asyncio's loop
    // through receive passes, or the thread that calls read() (no thread).
    enum Driver
    {
        OwnThread = 0,
        AsyncLoop = 1,
        Direct = 2
    };

    void configure(const std::string& name, int baud, int dataBits, int parity, int stopBits, int flow,
                   bool exclusive, bool reconnect, int driver)
    {
        tovenar::UartixSettings s = m_port->getSettings();
        s.portName = name;
        s.baudRate = baud;
        s.dataBits = static_cast<tovenar::DataBits>(dataBits);
        s.parity = static_cast<tovenar::Parity>(parity);
        s.stopBits = static_cast<tovenar::StopBits>(stopBits);
        s.flowControl = static_cast<tovenar::FlowControl>(flow);
        s.exclusiveAccess = exclusive;
        s.autoReconnect = reconnect;
        s.receiveDriver = driver == OwnThread ? tovenar::ReceiveDriver::OwnThread : tovenar::ReceiveDriver::Caller;
        // pyserial's reader never loses bytes by falling behind: synchronous
        // reads hold the sender back once the read buffer is full. A port
        // on asyncio's loop stays buffered, since a held-back descriptor
        // would stay readable and spin the loop.
        s.operateMode = driver == AsyncLoop ? tovenar::AsynchronousOperate : tovenar::SynchronousOperate;
        m_direct.store(driver == Direct);
        m_port->setSettings(s);
    }

    bool isDirect() const { return m_direct.load(); }

    // The line settings alone, through the setters (setSettings() would
    // replace the read buffer of an open port), then applied if it is open.
    bool applyLine(int baud, int dataBits, int parity, int stopBits, int flow)
    {
        m_port->setBaudRate(baud);
        m_port->setDataBits(static_cast<tovenar::DataBits>(dataBits));
        m_port->setParity(static_cast<tovenar::Parity>(parity));
        m_port->setStopBits(static_cast<tovenar::StopBits>(stopBits));
        m_port->setFlowControl(static_cast<tovenar::FlowControl>(flow));
        if (!m_port->isOpened())
            return true;
        py::gil_scoped_release release;
        return m_port->reconfigure();
    }

    bool open()
    {
        py::gil_scoped_release release;
        // A close or a cancel of the last open is no reason to end a wait of this one.
        for (const int fd : {m_closedWake, m_cancelReadWake, m_cancelWriteWake, m_dataWake})
            drainWake(fd);
        m_port->clearError();
        return m_port->open();
    }

    void close()
    {
        py::gil_scoped_release release;
        // Before the close: a wait that took the descriptor just now still
        // ends, as the wake stays set until the next open.
        signalWake(m_closedWake);
        m_port->close();
    }

    bool isOpen() { return m_port->isOpened(); }

    // Up to @p size bytes within @p timeoutMs in all (-1: no limit, 0: what
    // waits), and, once a byte came, no longer than @p interByteMs between
    // two (-1: no such limit). Stops early when the port closes, the device
    // is lost or cancelRead() is called. The library is only asked for what
    // waits now; the waits are a poll() here, which the close and the
    // cancel wake, so a waiting read costs nothing while the line is quiet.
    ReadResult read(int size, int timeoutMs, int interByteMs)
    {
        if (!m_port->isOpened())
            return {py::bytes(), kClosedBefore};
        // Straight into the bytes object that Python gets: no second copy.
        // Nothing else sees it until it is returned, so it is filled
        // without the GIL.
        size = std::max(size, 0);
        PyObject* raw = PyBytes_FromStringAndSize(nullptr, size);
        if (raw == nullptr)
            throw py::error_already_set();
        char* out = PyBytes_AS_STRING(raw);
        int got = 0;
        int why = tovenar::NoError;
        // Without a receive thread nothing else holds the port's locks for
        // longer than a read, so a read that need not wait keeps the GIL:
        // most reads of a busy line end here.
        if (m_direct.load() && size > 0)
        {
            got = m_port->readDataWithTimeout(out, size, 0);
            if (got < 0)
            {
                got = 0;
                why = failureReason();
            }
        }
        if (got < size && why == tovenar::NoError)
        {
            py::gil_scoped_release release;
            why = readRest(out, size, got, timeoutMs, interByteMs, m_direct.load() && size > 0);
        }
        if (got != size && _PyBytes_Resize(&raw, got) != 0)
            throw py::error_already_set();
        return {py::reinterpret_steal<py::bytes>(raw), why};
    }

    ReadResult readUntil(const std::string& delimiter, long long maxSize, int timeoutMs)
    {
        if (!m_port->isOpened())
            return {py::bytes(), kClosedBefore};
        const int most = maxSize < 0 ? INT_MAX : static_cast<int>(std::min<long long>(maxSize, INT_MAX));
        std::string text(static_cast<std::size_t>(std::min(most, kFirstLineRoom)), '\0');
        int count = 0;
        int why = tovenar::NoError;
        {
            py::gil_scoped_release release;
            const Waiting waiting(*this);
            const auto start = std::chrono::steady_clock::now();
            bool cancelled = false;
            for (;;)
            {
                // Without a receive thread, a receive pass moves what waits
                // on the device into the read buffer: the bytes past the
                // delimiter must stay there for the next read.
                if (m_direct.load())
                    m_port->runReceivePass();
                else
                    drainWake(m_dataWake);
                why = m_port->readUntil(&text[0], static_cast<int>(text.size()), delimiter, 0, count);
                if (why == tovenar::BufferFullError && static_cast<int>(text.size()) < most)
                {
                    text.resize(static_cast<std::size_t>(std::min<long long>(2LL * static_cast<long long>(text.size()), most)));
                    continue;
                }
                if (why != tovenar::TimeoutError)
                    break;
                if (cancelled)
                    break;
                const Wake wake = waitForInput(false, remainingMs(start, timeoutMs));
                if (wake == Wake::TimedOut)
                    break;
                // What came with the cancel is the read's too: one more look.
                cancelled = wake == Wake::Cancelled;
                if (wake == Wake::Closed)
                {
                    why = tovenar::NotOpenError;
                    break;
                }
            }
        }
        text.resize(static_cast<std::size_t>(count));
        return {py::bytes(text), why};
    }

    // One frame within @p timeoutMs; the receive thread (or asyncio's
    // loop) ends frames, and a wait sleeps until it announces one.
    ReadResult readFrame(int timeoutMs)
    {
        if (!m_port->isOpened())
            return {py::bytes(), kClosedBefore};
        std::string frame;
        int why;
        {
            py::gil_scoped_release release;
            const Waiting waiting(*this);
            const auto start = std::chrono::steady_clock::now();
            for (;;)
            {
                drainWake(m_dataWake);
                why = m_port->readFrame(frame, 0);
                if (why != tovenar::TimeoutError)
                    break;
                const int remaining = remainingMs(start, timeoutMs);
                if (remaining == 0)
                    break;
                const Wake wake = waitFor(-1, 0, m_dataWake, m_cancelReadWake, remaining);
                if (wake == Wake::TimedOut || wake == Wake::Cancelled)
                    break;
                if (wake == Wake::Closed)
                {
                    why = tovenar::NotOpenError;
                    break;
                }
            }
        }
        return {py::bytes(frame), why};
    }

    // All of @p data within @p timeoutMs (-1: no limit, 0: what the line
    // takes now); the count written, -1 on failure. The line is given what
    // it takes now, and between two tries the wait is a poll() for room
    // that cancelWrite() and close() wake.
    int write(const std::string& data, int timeoutMs)
    {
        py::gil_scoped_release release;
        const int size = static_cast<int>(data.size());
        const auto start = std::chrono::steady_clock::now();
        int done = 0;
        while (done < size)
        {
            const int n = m_port->writeDataWithTimeout(data.data() + done, size - done, 0);
            if (n < 0)
                return done > 0 ? done : -1;
            done += n;
            if (done == size)
                break;
            const int descriptor = m_port->getReceiveDescriptor();
            if (descriptor < 0)
                break;
            const Wake wake = waitFor(descriptor, POLLOUT, -1, m_cancelWriteWake, remainingMs(start, timeoutMs));
            if (wake != Wake::Ready)
                break;
        }
        return done;
    }

    // What a read hands out now. Without a receive thread the device's
    // bytes are read into the read buffer here, one read() in place of the
    // FIONREAD, and the read() that follows finds them there: a busy line
    // costs one system call a read() instead of two. A full buffer may
    // leave more on the device; that count asks the device.
    int inWaiting()
    {
        if (m_direct.load() && m_port->runReceivePass() >= 0)
        {
            tovenar::ReadView view;
            const int held = m_port->peekData(view);
            if (held >= 0 && static_cast<unsigned int>(held) < m_port->getReadBufferCapacity())
                return held;
        }
        return m_port->bytesAvailable();
    }

    void cancelRead() { signalWake(m_cancelReadWake); }
    void cancelWrite() { signalWake(m_cancelWriteWake); }

    bool setRs485(bool enabled, bool rtsOnSend, bool rtsAfterSend, unsigned int beforeMs, unsigned int afterMs,
                  bool receiveDuringSend)
    {
        tovenar::Rs485Settings s;
        s.enabled = enabled;
        s.rtsOnSend = rtsOnSend;
        s.rtsAfterSend = rtsAfterSend;
        s.delayBeforeSendMs = beforeMs;
        s.delayAfterSendMs = afterMs;
        s.receiveDuringSend = receiveDuringSend;
        return m_port->setRs485(s);
    }

    bool flush()
    {
        py::gil_scoped_release release;
        return m_port->drainOutput();
    }

    bool sendBreak(unsigned int ms)
    {
        py::gil_scoped_release release;
        return m_port->sendBreak(ms);
    }

    int runReceivePass()
    {
        py::gil_scoped_release release;
        return m_port->runReceivePass();
    }

    py::object lineErrorCounts()
    {
        tovenar::LineErrorCounts c;
        if (!m_port->getLineErrorCounts(c))
            return py::none();
        py::dict d;
        d["breaks"] = c.breaks;
        d["framing"] = c.framingErrors;
        d["parity"] = c.parityErrors;
        d["overrun"] = c.overruns;
        d["buffer_overrun"] = c.bufferOverruns;
        return std::move(d);
    }

    void setOnLost(py::object f) { m_onLost->replace(std::move(f)); }
    void setOnRestored(py::object f) { m_onRestored->replace(std::move(f)); }
    void setOnReadReady(py::object f) { m_onReadReady->replace(std::move(f)); }

    tovenar::Uartix& port() { return *m_port; }

private:
    // Why a wait ended: the awaited descriptor is ready, the time is up,
    // the cancel of this direction came, or the port was closed.
    enum class Wake
    {
        Ready,
        TimedOut,
        Cancelled,
        Closed
    };

    // Counts a wait for the receive thread's announcement while it lasts.
    class Waiting
    {
    public:
        // Only a port with a receive thread (or asyncio's loop) announces
        // to a wait; a wait of a port without one counts not.
        explicit Waiting(Port& port) : m_count(port.m_readersWaiting), m_counts(!port.m_direct.load())
        {
            if (m_counts)
                ++m_count;
        }
        ~Waiting()
        {
            if (m_counts)
                --m_count;
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        std::atomic<int>& m_count;
        const bool m_counts;
    };

    // One poll() of @p descriptor for @p events (-1: none), @p data (a
    // wake, -1: none), the cancel @p cancel (consumed when it ends the
    // wait) and the close, for at most @p timeoutMs (-1: no limit).
    Wake waitFor(int descriptor, short events, int data, int cancel, int timeoutMs)
    {
        if (timeoutMs == 0)
            return Wake::TimedOut;
        pollfd fds[4] = {{m_closedWake, POLLIN, 0}, {cancel, POLLIN, 0}, {descriptor, events, 0}, {data, POLLIN, 0}};
        const int n = ::poll(fds, 4, timeoutMs);
        if (n == 0)
            return Wake::TimedOut;
        if (n > 0 && fds[0].revents != 0)
            return Wake::Closed;
        if (n > 0 && fds[1].revents != 0 && drainWake(cancel))
            return Wake::Cancelled;
        return Wake::Ready; // or a signal: the caller looks again
    }

    // The wait of a read for input: the device (@p device: the read takes
    // bytes from it), and with a receive thread also its announcement,
    // since that thread may take the bytes first.
    Wake waitForInput(bool device, int timeoutMs)
    {
        const bool direct = m_direct.load();
        const int descriptor = device || direct ? m_port->getReceiveDescriptor() : -1;
        return waitFor(descriptor, POLLIN, direct ? -1 : m_dataWake, m_cancelReadWake, timeoutMs);
    }

    // The reason of a failed read: NotOpenError once the port is closed.
    int failureReason() { return m_port->isOpened() ? m_port->getLastError() : tovenar::NotOpenError; }

    // The part of read() that may wait, without the GIL: @p got bytes of
    // @p size are in @p out, and @p justLooked says that the device was
    // read just now (a second look would find nothing: wait first).
    int readRest(char* out, int size, int& got, int timeoutMs, int interByteMs, bool justLooked)
    {
        const Waiting waiting(*this);
        const auto start = std::chrono::steady_clock::now();
        auto lastByte = start;
        bool look = !justLooked;
        while (got < size)
        {
            if (look)
            {
                // With a receive thread its wake is reset before the look,
                // so that bytes it stores after the look end the wait.
                if (!m_direct.load())
                    drainWake(m_dataWake);
                const int n = m_port->readDataWithTimeout(out + got, size - got, 0);
                if (n < 0)
                    return failureReason();
                if (n > 0)
                {
                    got += n;
                    if (interByteMs >= 0)
                        lastByte = std::chrono::steady_clock::now();
                    continue;
                }
            }
            look = true;
            int remaining = remainingMs(start, timeoutMs);
            if (got > 0 && interByteMs >= 0)
                remaining = remaining < 0 ? remainingMs(lastByte, interByteMs)
                                          : std::min(remaining, remainingMs(lastByte, interByteMs));
            const Wake wake = waitForInput(true, remaining);
            if (wake == Wake::TimedOut)
                return tovenar::TimeoutError;
            if (wake == Wake::Cancelled)
            {
                // What came with the cancel is the read's too.
                const int n = m_port->readDataWithTimeout(out + got, size - got, 0);
                got += std::max(n, 0);
                return tovenar::NoError;
            }
            if (wake == Wake::Closed)
                return tovenar::NotOpenError;
        }
        return tovenar::NoError;
    }

    // What is left of @p timeoutMs since @p start; -1 without a limit.
    static int remainingMs(std::chrono::steady_clock::time_point start, int timeoutMs)
    {
        if (timeoutMs < 0)
            return -1;
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        return static_cast<int>(std::max<long long>(0, timeoutMs - spent));
    }

    static constexpr int kFirstLineRoom = 256;
    // The wakes of the waits: cancel_read(), cancel_write(), close() (set
    // until the next open) and the receive thread's announcement, which it
    // signals only while a wait counts itself in m_readersWaiting.
    const int m_cancelReadWake = makeWakeDescriptor();
    const int m_cancelWriteWake = makeWakeDescriptor();
    const int m_closedWake = makeWakeDescriptor();
    const int m_dataWake = makeWakeDescriptor();
    std::atomic<int> m_readersWaiting{0};

    std::atomic<bool> m_direct{false};
    std::shared_ptr<Callback> m_onLost = std::make_shared<Callback>();
    std::shared_ptr<Callback> m_onRestored = std::make_shared<Callback>();
    std::shared_ptr<Callback> m_onReadReady = std::make_shared<Callback>();
    std::unique_ptr<tovenar::Uartix> m_port;
    // Each connection's end disconnects its callable.
    std::vector<sigslot::connection> m_connections;
};

} // namespace uartix_python

#endif // UARTIX_PYTHON_PORT_H
