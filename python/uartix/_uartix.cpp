// The C++ side of the uartix Python package: a thin layer over
// tovenar::Uartix and the port listing. Every call that may wait lets the
// GIL go, so other Python threads run meanwhile; the library's threads take
// it only to run a Python callback. The Pythonic names, timeouts and
// exceptions live in __init__.py.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Uartix/SerialPort.h"
#include "Uartix/SerialPortInfo.h"
#include "Uartix/SerialPortSettings.h"
#include "Uartix/SerialPortWatcher.h"

namespace py = pybind11;

namespace
{

// A Python callable that the library's threads call. The callable is
// read and replaced with the GIL held; the flag lets a thread skip taking
// the GIL while there is none (readReady comes for every received chunk).
struct Callback
{
    py::object callable = py::none();
    std::atomic<bool> set{false};

    void replace(py::object f)
    {
        set.store(!f.is_none());
        callable = std::move(f);
    }
};

// Runs a callback on one of the library's threads. An exception it raises
// is reported as Python reports an unraisable error: printed, never lost,
// never fatal to the thread that called it.
void callFromLibraryThread(const std::shared_ptr<Callback>& callback, const char* where,
                           py::tuple (*makeArgs)(const void*) = nullptr, const void* context = nullptr)
{
    if (!callback || !callback->set.load() || !Py_IsInitialized())
        return;
    py::gil_scoped_acquire gil;
    if (callback->callable.is_none())
        return;
    try
    {
        if (makeArgs)
            callback->callable(*makeArgs(context));
        else
            callback->callable();
    }
    catch (py::error_already_set& error)
    {
        error.discard_as_unraisable(where);
    }
}

py::dict infoToDict(const tovenar::SerialPortInfo& info)
{
    py::dict d;
    d["device"] = info.portName;
    d["description"] = info.description;
    d["kind"] = static_cast<int>(info.kind);
    d["vid"] = info.vendorId == tovenar::NoUsbId ? py::object(py::none()) : py::object(py::int_(info.vendorId));
    d["pid"] = info.productId == tovenar::NoUsbId ? py::object(py::none()) : py::object(py::int_(info.productId));
    d["serial_number"] = info.serialNumber;
    d["manufacturer"] = info.manufacturer;
    d["product"] = info.product;
    d["interface"] = info.interfaceNumber == tovenar::NoUsbId ? py::object(py::none())
                                                              : py::object(py::int_(info.interfaceNumber));
    d["driver"] = info.driver;
    d["location"] = info.location;
    d["by_id"] = info.byIdPath;
    return d;
}

py::list infosToList(const std::vector<tovenar::SerialPortInfo>& infos)
{
    py::list out;
    for (const auto& info : infos)
        out.append(infoToDict(info));
    return out;
}

// The longest single wait of a read without a time-out.
constexpr int kWaitSliceMs = 3600 * 1000;

// What a wait hands back to Python: the bytes and the library's reason
// (a SerialPortError, NoError when the call ended where asked).
using ReadResult = std::pair<py::bytes, int>;

// A port and the Python callables connected to its signals.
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
    }

    ~Port()
    {
        // The port's threads may be waiting for the GIL to run a callback:
        // let it go while they are stopped.
        py::gil_scoped_release release;
        m_port.reset();
        m_connections.clear();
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
        m_port->clearError();
        return m_port->open();
    }

    void close()
    {
        py::gil_scoped_release release;
        m_port->close();
    }

    bool isOpen() { return m_port->isOpened(); }

    // Up to @p size bytes within @p timeoutMs in all (-1: no limit, 0: what
    // waits), and, once a byte came, no longer than @p interByteMs between
    // two (-1: no such limit). Stops early when the port closes, the device
    // is lost or cancelRead() is called.
    ReadResult read(int size, int timeoutMs, int interByteMs)
    {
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
        {
            py::gil_scoped_release release;
            m_cancelRead.store(false);
            const auto start = std::chrono::steady_clock::now();
            auto lastByte = start;
            while (got < size)
            {
                // Without a limit it waits in slices: a wait of -1 would not
                // wait at all on a buffered port.
                int remaining = remainingMs(start, timeoutMs);
                if (got > 0 && interByteMs >= 0)
                    remaining = std::min(remaining, remainingMs(lastByte, interByteMs));
                const int slice = std::min(remaining, kCancelSliceMs);
                const int n = m_port->readDataWithTimeout(out + got, size - got, slice);
                if (n == 0 && slice < remaining && !m_cancelRead.load())
                    continue; // a slice ended, not the wait
                if (m_cancelRead.exchange(false))
                {
                    got += std::max(n, 0);
                    break;
                }
                if (n < 0)
                {
                    why = m_port->isOpened() ? m_port->getLastError() : tovenar::NotOpenError;
                    break;
                }
                got += n;
                if (n > 0 && interByteMs >= 0)
                    lastByte = std::chrono::steady_clock::now();
                if (n == 0 && (timeoutMs >= 0 || (got > 0 && interByteMs >= 0)))
                {
                    why = tovenar::TimeoutError;
                    break;
                }
            }
        }
        if (got != size && _PyBytes_Resize(&raw, got) != 0)
            throw py::error_already_set();
        return {py::reinterpret_steal<py::bytes>(raw), why};
    }

    ReadResult readUntil(const std::string& delimiter, long long maxSize, int timeoutMs)
    {
        if (m_direct.load())
            return readUntilDirect(delimiter, maxSize, timeoutMs);
        std::string text;
        int why;
        {
            py::gil_scoped_release release;
            const std::size_t most = maxSize < 0 ? static_cast<std::size_t>(INT_MAX) : static_cast<std::size_t>(maxSize);
            why = m_port->readUntil(text, delimiter, timeoutMs, most);
        }
        return {py::bytes(text), why};
    }

    ReadResult readFrame(int timeoutMs)
    {
        std::string frame;
        int why;
        {
            py::gil_scoped_release release;
            why = m_port->readFrame(frame, timeoutMs);
        }
        return {py::bytes(frame), why};
    }

    // All of @p data within @p timeoutMs (-1: no limit, 0: what the line
    // takes now); the count written, -1 on failure. cancelWrite() ends it.
    int write(const std::string& data, int timeoutMs)
    {
        py::gil_scoped_release release;
        m_cancelWrite.store(false);
        const int size = static_cast<int>(data.size());
        const auto start = std::chrono::steady_clock::now();
        int done = 0;
        while (done < size)
        {
            const int remaining = remainingMs(start, timeoutMs);
            const int slice = std::min(remaining, kCancelSliceMs);
            const int n = m_port->writeDataWithTimeout(data.data() + done, size - done, slice);
            if (n < 0)
                return done > 0 ? done : -1;
            done += n;
            if (m_cancelWrite.exchange(false) || !m_port->isOpened() || (done < size && slice == remaining))
                break;
        }
        return done;
    }

    void cancelRead() { m_cancelRead.store(true); }
    void cancelWrite() { m_cancelWrite.store(true); }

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
    // readUntil() without a receive thread. The bytes past the delimiter
    // must stay for the next read, so they go through the read buffer: a
    // receive pass moves what waits there, the library's readUntil() takes
    // up to the delimiter, and when the buffer had none a one-byte read
    // waits on the device (a close ends that wait) before the next pass.
    ReadResult readUntilDirect(const std::string& delimiter, long long maxSize, int timeoutMs)
    {
        const int most = maxSize < 0 ? INT_MAX : static_cast<int>(std::min<long long>(maxSize, INT_MAX));
        std::string text(static_cast<std::size_t>(std::min(most, kFirstLineRoom)), '\0');
        int count = 0;
        int why = tovenar::NoError;
        {
            py::gil_scoped_release release;
            const auto start = std::chrono::steady_clock::now();
            for (;;)
            {
                m_port->runReceivePass();
                why = m_port->readUntil(&text[0], static_cast<int>(text.size()), delimiter, 0, count);
                if (why == tovenar::BufferFullError && static_cast<int>(text.size()) < most)
                {
                    text.resize(static_cast<std::size_t>(std::min<long long>(2LL * static_cast<long long>(text.size()), most)));
                    continue;
                }
                if (why != tovenar::TimeoutError)
                    break;
                const int remaining = remainingMs(start, timeoutMs);
                if (remaining == 0)
                    break;
                const int n = m_port->readDataWithTimeout(&text[0] + count, 1, remaining);
                if (n < 0)
                {
                    why = m_port->isOpened() ? m_port->getLastError() : tovenar::NotOpenError;
                    break;
                }
                count += n;
                // The library looks for a delimiter that begins among the
                // bytes held, not one that this byte ends.
                if (n > 0 && static_cast<std::size_t>(count) >= delimiter.size() &&
                    text.compare(static_cast<std::size_t>(count) - delimiter.size(), delimiter.size(), delimiter) == 0)
                {
                    why = tovenar::NoError;
                    break;
                }
            }
        }
        text.resize(static_cast<std::size_t>(count));
        return {py::bytes(text), why};
    }

    // What is left of @p timeoutMs since @p start; a long slice without a limit.
    static int remainingMs(std::chrono::steady_clock::time_point start, int timeoutMs)
    {
        if (timeoutMs < 0)
            return kWaitSliceMs;
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        return static_cast<int>(std::max<long long>(0, timeoutMs - spent));
    }

    static constexpr int kFirstLineRoom = 256;
    // The longest a read or a write waits before it looks for a cancel:
    // cancel_read() and cancel_write() take effect within this.
    static constexpr int kCancelSliceMs = 50;

    std::atomic<bool> m_cancelRead{false};
    std::atomic<bool> m_cancelWrite{false};

    std::atomic<bool> m_direct{false};
    std::shared_ptr<Callback> m_onLost = std::make_shared<Callback>();
    std::shared_ptr<Callback> m_onRestored = std::make_shared<Callback>();
    std::shared_ptr<Callback> m_onReadReady = std::make_shared<Callback>();
    std::unique_ptr<tovenar::Uartix> m_port;
    // Each connection's end disconnects its callable.
    std::vector<sigslot::connection> m_connections;
};

// A port watcher whose events go to one Python callable, as
// (appeared, record) on the watcher's thread.
class Watcher : public sigslot::has_slots<sigslot::multi_threaded_local>
{
public:
    explicit Watcher(py::object dispatch)
        : m_dispatch(std::make_shared<Callback>()), m_watcher(std::make_unique<tovenar::UartixWatcher>())
    {
        m_dispatch->replace(std::move(dispatch));
        m_watcher->portAppeared.connect(this, &Watcher::onAppeared);
        m_watcher->portDisappeared.connect(this, &Watcher::onDisappeared);
    }

    ~Watcher() override
    {
        // Its thread may be waiting for the GIL to report an event.
        py::gil_scoped_release release;
        m_watcher.reset();
    }

    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    bool start()
    {
        py::gil_scoped_release release;
        return m_watcher->start();
    }

    void stop()
    {
        py::gil_scoped_release release;
        m_watcher->stop();
    }

    bool isRunning() const { return m_watcher->isRunning(); }

    py::list ports() const { return infosToList(m_watcher->portInfos()); }

    void onAppeared(const tovenar::SerialPortInfo& info) { report(true, info); }
    void onDisappeared(const tovenar::SerialPortInfo& info) { report(false, info); }

private:
    struct Event
    {
        bool appeared;
        const tovenar::SerialPortInfo& info;
    };

    static py::tuple eventArgs(const void* event)
    {
        const auto& e = *static_cast<const Event*>(event);
        return py::make_tuple(e.appeared, infoToDict(e.info));
    }

    void report(bool appeared, const tovenar::SerialPortInfo& info)
    {
        const Event event{appeared, info};
        callFromLibraryThread(m_dispatch, "uartix watcher callback", &Watcher::eventArgs, &event);
    }

    std::shared_ptr<Callback> m_dispatch;
    std::unique_ptr<tovenar::UartixWatcher> m_watcher;
};

} // namespace

PYBIND11_MODULE(_uartix, m)
{
    m.doc() = "The C++ core of uartix; use the uartix package, not this module.";

    py::class_<Port>(m, "Port", "A tovenar::Uartix port; uartix.Serial wraps it.")
        .def(py::init<>())
        .def("configure", &Port::configure, "Stores every setting for the next open().")
        .def("apply_line", &Port::applyLine, "Stores the line settings and applies them to an open port.")
        .def("open", &Port::open, "Opens the port; False with the error recorded.")
        .def("close", &Port::close, "Closes the port; a waiting read on another thread ends.")
        .def("is_open", &Port::isOpen, "True while the port is open.")
        .def("is_direct", &Port::isDirect, "True when reads run on the calling thread, without a receive thread.")
        .def("read", &Port::read, py::arg("size"), py::arg("timeout_ms"), py::arg("inter_byte_ms") = -1,
             "(bytes, reason): up to size bytes within timeout_ms in all (-1: no limit), "
             "and at most inter_byte_ms between two once one came.")
        .def("cancel_read", &Port::cancelRead, "Ends a waiting read() on another thread, with what came.")
        .def("cancel_write", &Port::cancelWrite, "Ends a waiting write() on another thread, with what went.")
        .def("set_rs485", &Port::setRs485, "The kernel's RS-485 mode on the open port.")
        .def("read_until", &Port::readUntil, py::arg("delimiter"), py::arg("max_size"), py::arg("timeout_ms"),
             "(bytes, reason): up to and including the delimiter.")
        .def("read_frame", &Port::readFrame, py::arg("timeout_ms"),
             "(bytes, reason): one frame, ended by the read interval.")
        .def("write", &Port::write, py::arg("data"), py::arg("timeout_ms") = -1,
             "Writes the bytes within timeout_ms (-1: no limit, 0: what the line takes now); "
             "the count, -1 on failure.")
        .def("flush", &Port::flush, "Waits until everything written was sent.")
        .def("send_break", &Port::sendBreak, "Holds the line in break for ms milliseconds.")
        .def("set_break", [](Port& p, bool on) { return p.port().setBreakEnabled(on); },
             "Puts the line into break, or takes it out.")
        .def("run_receive_pass", &Port::runReceivePass, "One receive pass on the calling thread.")
        .def("line_error_counts", &Port::lineErrorCounts, "The driver's receive error counters, or None.")
        .def("set_on_lost", &Port::setOnLost, "The callable run when the device is lost.")
        .def("set_on_restored", &Port::setOnRestored, "The callable run when the device is back.")
        .def("set_on_read_ready", &Port::setOnReadReady, "The callable run when bytes or a frame are ready.")
        .def("in_waiting", [](Port& p) { return p.port().bytesAvailable(); }, "Bytes a read would hand out now.")
        .def("out_waiting", [](Port& p) { return p.port().bytesToWrite(); }, "Bytes written and not yet sent.")
        .def("discard", [](Port& p, int direction) { return p.port().discardBuffers(
                 static_cast<tovenar::BufferDirection>(direction)); },
             "Drops waiting input (1), output (2) or both (3).")
        .def("set_dtr", [](Port& p, bool on) { p.port().setDtr(on); }, "Drives DTR.")
        .def("set_rts", [](Port& p, bool on) { p.port().setRts(on); }, "Drives RTS.")
        .def("modem_lines", [](Port& p) { return p.port().getModemLines(); }, "The ModemLine bits, -1 on failure.")
        .def("set_interval_us", [](Port& p, unsigned int us) { p.port().setReadIntervalTimeoutUs(us); },
             "The read interval in microseconds.")
        .def("set_interval_characters",
             [](Port& p, double c, bool modbus) { p.port().setReadIntervalCharacters(c, modbus); },
             "The read interval in character times.")
        .def("interval_us", [](Port& p) { return p.port().getReadIntervalTimeoutUs(); },
             "The read interval in microseconds at the line settings of now.")
        .def("dropped_bytes", [](Port& p) { return p.port().getDroppedByteCount(); },
             "Bytes dropped from the read buffer since the open.")
        .def("actual_baudrate", [](Port& p) { return p.port().getActualBaudRate(); },
             "The rate the driver reports, -1 on failure.")
        .def("set_low_latency", [](Port& p, bool on) { return p.port().setLowLatency(on); },
             "The driver's low-latency flag.")
        .def("receive_descriptor", [](Port& p) { return p.port().getReceiveDescriptor(); },
             "Readable when bytes wait; -1 when closed.")
        .def("port_name", [](Port& p) { return p.port().getPortName(); }, "The stored port name.")
        .def("last_error", [](Port& p) { return p.port().getLastError(); }, "The last SerialPortError.")
        .def("last_error_string", [](Port& p) { return p.port().getLastErrorString(); },
             "The last failure in words.")
        .def("last_system_error", [](Port& p) { return p.port().getLastSystemError(); },
             "The errno of the last failure, 0 if none.")
        .def("read_buffer_capacity", [](Port& p) { return p.port().getReadBufferCapacity(); },
             "The most bytes the read buffer holds.");

    py::class_<Watcher>(m, "Watcher", "A tovenar::UartixWatcher; uartix.Watcher wraps it.")
        .def(py::init<py::object>(), py::arg("dispatch"))
        .def("start", &Watcher::start, "Starts watching; False on failure.")
        .def("stop", &Watcher::stop, "Stops watching; no event is reported once it returns.")
        .def("is_running", &Watcher::isRunning, "True from a good start() until stop().")
        .def("ports", &Watcher::ports, "The ports as the watcher sees them now.");

    m.def("list_ports", [] { return infosToList(tovenar::UartixInfo::availablePortInfos()); },
          "Every serial port of the machine, as dicts; opens none.");
    m.def("find_ports",
          [](int vid, int pid, const std::string& serial) {
              return infosToList(tovenar::UartixInfo::findPortInfos(vid, pid, serial));
          },
          py::arg("vid"), py::arg("pid"), py::arg("serial_number") = std::string(),
          "The ports of a USB device, by its ids.");

    m.attr("NO_ERROR") = static_cast<int>(tovenar::NoError);
    m.attr("TIMEOUT_ERROR") = static_cast<int>(tovenar::TimeoutError);
    m.attr("NOT_OPEN_ERROR") = static_cast<int>(tovenar::NotOpenError);
    m.attr("BUFFER_FULL_ERROR") = static_cast<int>(tovenar::BufferFullError);
    m.attr("UNSUPPORTED_ERROR") = static_cast<int>(tovenar::UnsupportedOperationError);
    m.attr("RESOURCE_ERROR") = static_cast<int>(tovenar::ResourceError);
}
