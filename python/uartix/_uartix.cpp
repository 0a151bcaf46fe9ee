// The C++ side of the uartix Python package: a thin layer over
// tovenar::Uartix and the port listing. Every call that may wait lets the
// GIL go, so other Python threads run meanwhile; the library's threads take
// it only to run a Python callback. The Pythonic names, timeouts and
// exceptions live in __init__.py.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Bridge.h"
#include "Port.h"
#include "Uartix/SerialPort.h"
#include "Uartix/SerialPortInfo.h"
#include "Watcher.h"

namespace py = pybind11;
using namespace uartix_python;

// Builds the Python module: two classes, two listing functions and the integer reason codes.
// Python stores settings with configure(), then calls open(), which also clears close and cancel
// wakes left from the previous use. Reads answer with a (bytes, reason) pair instead of raising
// for a timeout or a closed port, and the constants at the end name reasons to compare against.
// Port records take the same dictionary form whether they come from a listing function or a
// Watcher.
PYBIND11_MODULE(_uartix, m)
{
    m.doc() = "The C++ core of uartix; use the uartix package, not this module.";

    // The lambdas below go through port() straight to the library and keep the GIL for the whole
    // call, so an operation that may block belongs in a Port method that releases it. Where a
    // parameter is a std::string, pybind11 accepts bytes or str and encodes a str as UTF-8. A
    // cancel sent while nothing waits stays set: it ends the next wait in that direction unless
    // open() drains it first. With inter_byte_ms at 20, a read of 10 that got 3 bytes returns
    // those 3 after 20 quiet milliseconds, or sooner if timeout_ms runs out.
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
        .def("in_waiting", &Port::inWaiting, "Bytes a read would hand out now.")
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

    // The dispatch callable gets (True, record) for a port that appeared and (False, record) for
    // one that went, on the watcher's thread with the GIL held. Passing None is allowed: events
    // are then dropped before the GIL is taken. An exception in dispatch is printed and does not
    // stop later events.
    py::class_<Watcher>(m, "Watcher", "A tovenar::UartixWatcher; uartix.Watcher wraps it.")
        .def(py::init<py::object>(), py::arg("dispatch"))
        .def("start", &Watcher::start, "Starts watching; False on failure.")
        .def("stop", &Watcher::stop, "Stops watching; no event is reported once it returns.")
        .def("is_running", &Watcher::isRunning, "True from a good start() until stop().")
        .def("ports", &Watcher::ports, "The ports as the watcher sees them now.");

    // Builds new dictionaries at each call, so a record is a snapshot that does not follow later
    // changes. The GIL stays held throughout, as filling the list needs it.
    m.def("list_ports", [] { return infosToList(tovenar::UartixInfo::availablePortInfos()); },
          "Every serial port of the machine, as dicts; opens none.");
    // Both ids are required C++ ints, so None raises TypeError; the vid or pid of a record without
    // USB ids therefore cannot be passed back here.
    m.def("find_ports",
          [](int vid, int pid, const std::string& serial) {
              return infosToList(tovenar::UartixInfo::findPortInfos(vid, pid, serial));
          },
          py::arg("vid"), py::arg("pid"), py::arg("serial_number") = std::string(),
          "The ports of a USB device, by its ids.");

    // A read() that returns fewer bytes than asked with this reason was ended by cancel_read().
    m.attr("NO_ERROR") = static_cast<int>(tovenar::NoError);
    // Bytes that came before the limit are still in the pair. A cancelled read_until() or
    // read_frame() that found nothing complete also reports this, unlike read().
    m.attr("TIMEOUT_ERROR") = static_cast<int>(tovenar::TimeoutError);
    // Given when the port closes during a wait. A read begun on a closed port gives -1 instead,
    // which has no name here.
    m.attr("NOT_OPEN_ERROR") = static_cast<int>(tovenar::NotOpenError);
    // read_until() starts with room for 256 bytes and doubles it up to max_size, for example 256,
    // 512, 1000 for a limit of 1000. Python sees this reason only once the room has reached that
    // limit.
    m.attr("BUFFER_FULL_ERROR") = static_cast<int>(tovenar::BufferFullError);
    m.attr("UNSUPPORTED_ERROR") = static_cast<int>(tovenar::UnsupportedOperationError);
    // When a read() fails on a port that is still open, its reason is the library's last error, so
    // such codes can arrive in the pair as well as from last_error().
    m.attr("RESOURCE_ERROR") = static_cast<int>(tovenar::ResourceError);
}

