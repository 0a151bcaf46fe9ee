"""Serial ports for Python, on the uartix C++ library.

``uartix.Serial`` takes pyserial's arguments and calls, with pyserial's
names, timeouts and exceptions, so a pyserial program runs after changing
its import. On top of those: reads that end at a quiet line
(``set_read_interval`` and ``read_frame``), reconnection after a re-plug,
and the library's counters.

Every call that waits lets the GIL go.
"""

import queue as _queue

from . import _uartix

__all__ = [
    "Serial",
    "SerialException",
    "SerialTimeoutException",
    "PortNotOpenError",
    "ListPortInfo",
    "RS485Settings",
    "list_ports",
    "find_ports",
    "serial_for_url",
    "Watcher",
    "AsyncSerial",
    "PARITY_NONE",
    "PARITY_EVEN",
    "PARITY_ODD",
    "PARITY_MARK",
    "PARITY_SPACE",
    "STOPBITS_ONE",
    "STOPBITS_ONE_POINT_FIVE",
    "STOPBITS_TWO",
    "FIVEBITS",
    "SIXBITS",
    "SEVENBITS",
    "EIGHTBITS",
    "PARITY_NAMES",
    "XON",
    "XOFF",
    "CR",
    "LF",
]

PARITY_NONE, PARITY_EVEN, PARITY_ODD, PARITY_MARK, PARITY_SPACE = "N", "E", "O", "M", "S"
STOPBITS_ONE, STOPBITS_ONE_POINT_FIVE, STOPBITS_TWO = 1, 1.5, 2
FIVEBITS, SIXBITS, SEVENBITS, EIGHTBITS = 5, 6, 7, 8
PARITY_NAMES = {PARITY_NONE: "None", PARITY_EVEN: "Even", PARITY_ODD: "Odd",
                PARITY_MARK: "Mark", PARITY_SPACE: "Space"}
XON, XOFF, CR, LF = b"\x11", b"\x13", b"\r", b"\n"

# The library's codes for each pyserial value.
_PARITY_CODES = {"N": 0, "O": 1, "E": 2, "M": 3, "S": 4}
_STOPBITS_CODES = {1: 0, 1.5: 1, 2: 2}
_BYTESIZES = (5, 6, 7, 8)

# Port.configure()'s drivers.
_DRIVER_OWN_THREAD, _DRIVER_ASYNC_LOOP, _DRIVER_DIRECT = 0, 1, 2

# The reasons of a wait that hand out what came without a word: it ended
# where asked, or at its time. _CLOSED_BEFORE: the port was not open when
# the call began.
_ENDED = (_uartix.NO_ERROR, _uartix.TIMEOUT_ERROR)
_CLOSED_BEFORE = -1


class SerialException(OSError):
    """A port failed: ``errno`` is the system's error number where there is
    one, and the message names the port and the reason."""


class SerialTimeoutException(SerialException):
    """A write did not finish within ``write_timeout``."""


class PortNotOpenError(SerialException):
    """A call that needs an open port was made on a closed one."""

    def __init__(self):
        """Says that the port is not open, in pyserial's words."""
        super().__init__("Attempting to use a port that is not open")


def _failure(core, default="serial port error"):
    """The SerialException for the library's last recorded failure."""
    text = core.last_error_string() or default
    code = core.last_system_error()
    if code:
        return SerialException(code, text)
    return SerialException(text)


def _timeout_ms(seconds):
    """A timeout in seconds as the library's milliseconds: None is -1 (no
    limit), and a fraction of a millisecond rounds up so a small timeout
    still waits."""
    if seconds is None:
        return -1
    if seconds < 0:
        raise ValueError("Not a valid timeout: {!r}".format(seconds))
    ms = int(seconds * 1000)
    if ms < seconds * 1000:
        ms += 1
    return min(ms, 2**31 - 1)


class Serial:
    """A serial port with pyserial's calls.

    A plain port reads on the thread that calls ``read()``, with no thread
    of its own; the library's receive thread serves it only where a feature
    needs one while no read runs (reconnection, ``on_lost`` and
    ``on_restored``, a read interval, a network port).

    ``port`` is a device path or an ``rfc2217://host:port`` or
    ``socket://host:port`` URL; given here, the port opens at once.
    ``timeout`` bounds each read in seconds (None blocks, 0 returns what
    waits). With ``reconnect=True`` a lost device is reopened once its path
    leads to a device again; ``on_lost`` and ``on_restored`` are called, on
    a thread of the library, as that happens.
    """

    BAUDRATES = (50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200,
                 38400, 57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000,
                 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000)
    BYTESIZES = (FIVEBITS, SIXBITS, SEVENBITS, EIGHTBITS)
    PARITIES = (PARITY_NONE, PARITY_EVEN, PARITY_ODD, PARITY_MARK, PARITY_SPACE)
    STOPBITS = (STOPBITS_ONE, STOPBITS_ONE_POINT_FIVE, STOPBITS_TWO)

    def __init__(self, port=None, baudrate=9600, bytesize=EIGHTBITS, parity=PARITY_NONE,
                 stopbits=STOPBITS_ONE, timeout=None, xonxoff=False, rtscts=False,
                 write_timeout=None, dsrdtr=False, inter_byte_timeout=None, exclusive=True,
                 reconnect=False, on_lost=None, on_restored=None, **kwargs):
        """Stores the settings and, when a port is given, opens it."""
        self._core = _uartix.Port()
        self._caller_driven = bool(kwargs.pop("_caller_driven", False))
        # pyserial's older keyword names.
        if "writeTimeout" in kwargs:
            write_timeout = kwargs.pop("writeTimeout")
        if "interCharTimeout" in kwargs:
            inter_byte_timeout = kwargs.pop("interCharTimeout")
        if kwargs:
            raise ValueError("unexpected keyword arguments: {!r}".format(sorted(kwargs)))
        self._port = port
        self._check_line(baudrate, bytesize, parity, stopbits)
        self._baudrate = baudrate
        self._bytesize = bytesize
        self._parity = parity
        self._stopbits = stopbits
        self._xonxoff = bool(xonxoff)
        self._rtscts = bool(rtscts)
        self._dsrdtr = bool(dsrdtr)
        self.timeout = timeout
        self.write_timeout = write_timeout
        self.inter_byte_timeout = inter_byte_timeout
        self._exclusive = True if exclusive is None else bool(exclusive)
        self._reconnect = bool(reconnect)
        self._dtr = True
        self._rts = True
        self._on_lost = self._on_restored = None
        self._carry = b""
        self._rs485_mode = None
        self.on_lost = on_lost
        self.on_restored = on_restored
        if port is not None:
            self.open()

    # ---- opening and closing -------------------------------------------

    def open(self):
        """Opens the port with the settings given; SerialException on failure."""
        if self._port is None:
            raise SerialException("Port must be configured before it can be used.")
        if self.is_open:
            raise SerialException("Port is already open.")
        self._core.configure(self._port, self._baudrate, self._bytesize,
                             _PARITY_CODES[self._parity], _STOPBITS_CODES[self._stopbits],
                             self._flow_code(), self._exclusive, self._reconnect,
                             self._driver())
        if not self._core.open():
            raise _failure(self._core, "could not open port {}".format(self._port))
        if self._rs485_mode is not None:
            try:
                self._apply_rs485()
            except SerialException:
                self._core.close()
                raise

    def _needs_thread(self):
        """True when a setting needs the library's receive thread: a lost
        device must be seen, and a frame's end timed, while no read runs.
        A network port keeps it too: an rfc2217:// server's answers to a
        line setting arrive among the data, and must be read meanwhile."""
        return ("://" in str(self._port) or self._reconnect or self._on_lost is not None or self._on_restored is not None
                or self._core.interval_us() > 0)

    def _driver(self):
        """Who reads the device: asyncio's loop, the library's receive
        thread, or (the cheapest, with no thread) the thread that reads."""
        if self._caller_driven:
            return _DRIVER_ASYNC_LOOP
        return _DRIVER_OWN_THREAD if self._needs_thread() else _DRIVER_DIRECT

    def _thread_now_needed(self):
        """After a change that needs the receive thread: a port open without
        one is reopened with it (the settings and the device's input stay)."""
        if self.is_open and self._core.is_direct() and self._needs_thread():
            # An open drops the device's stale input: what waits now is
            # kept here and handed out first.
            waiting = self._core.in_waiting()
            if waiting > 0:
                self._carry += self._core.read(waiting, 0)[0]
            self._core.close()
            self.open()

    def _take_carry(self, size):
        """Up to ``size`` of the bytes kept across a reopen."""
        taken, self._carry = self._carry[:size], self._carry[size:]
        return taken

    def close(self):
        """Closes the port; a read waiting on another thread ends at once."""
        self._core.close()

    @property
    def is_open(self):
        """True while the port is open."""
        return self._core.is_open()

    def __enter__(self):
        """Opens the port if it is not open yet."""
        if self._port is not None and not self.is_open:
            self.open()
        return self

    def __exit__(self, *exc):
        """Closes the port."""
        self.close()

    def __del__(self):
        """Closes the port when the object goes."""
        core = getattr(self, "_core", None)
        if core is not None:
            core.close()

    def __repr__(self):
        """The port and its line settings, as pyserial shows them."""
        return ("{}<id=0x{:x}, open={}>(port={!r}, baudrate={!r}, bytesize={!r}, parity={!r}, "
                "stopbits={!r}, timeout={!r}, xonxoff={!r}, rtscts={!r})").format(
                    type(self).__name__, id(self), self.is_open, self._port, self._baudrate,
                    self._bytesize, self._parity, self._stopbits, self.timeout, self._xonxoff,
                    self._rtscts)

    # ---- reading and writing -------------------------------------------

    def _require_open(self):
        """Raises PortNotOpenError on a closed port."""
        if not self.is_open:
            raise PortNotOpenError()

    def _finish(self, result, ended=()):
        """The bytes of a read; raises for a failure other than the ends in
        ``ended`` (the time-out always counts as an end)."""
        data, why = result
        if why in _ENDED or why in ended:
            return data
        if why == _CLOSED_BEFORE:
            raise PortNotOpenError()
        if why == _uartix.NOT_OPEN_ERROR:
            # Closed from another thread meanwhile: what came is the result.
            return data
        if data:
            return data
        raise _failure(self._core, "read failed")

    def read(self, size=1):
        """Up to ``size`` bytes: with ``timeout`` None it waits for all of
        them, with 0 it returns what waits, with seconds it returns what came
        by then."""
        # The hot path of a busy line: one call into the extension, which
        # also tells a closed port (_CLOSED_BEFORE).
        if size > 0 and not self._carry:
            result = self._core.read(size, self._timeout_ms, self._inter_byte_ms)
            if result[1] in _ENDED:
                return result[0]
            return self._finish(result)
        self._require_open()
        if size < 0:
            raise ValueError("size must not be negative")
        if size == 0:
            return b""
        head = self._take_carry(size)
        if len(head) == size:
            return head
        return head + self._finish(self._core.read(size - len(head), self._timeout_ms))

    def read_until(self, expected=b"\n", size=None):
        """Bytes up to and including ``expected``, or ``size`` bytes, or what
        came before ``timeout``."""
        self._require_open()
        if not expected:
            raise ValueError("expected must not be empty")
        limit = -1 if size is None else int(size)
        if limit == 0:
            return b""
        if self._carry:
            expected = bytes(expected)
            end = self._carry.find(expected)
            if end >= 0 and (limit < 0 or end + len(expected) <= limit):
                return self._take_carry(end + len(expected))
            head = self._take_carry(len(self._carry) if limit < 0 else limit)
            if limit >= 0 and len(head) == limit:
                return head
            rest = self._core.read_until(expected, -1 if limit < 0 else limit - len(head),
                                         self._timeout_ms)
            return head + self._finish(rest, ended=(_uartix.BUFFER_FULL_ERROR,))
        return self._finish(self._core.read_until(bytes(expected), limit, self._timeout_ms),
                            ended=(_uartix.BUFFER_FULL_ERROR,))

    def readline(self, size=-1):
        """A line up to and including ``b'\\n'``, as ``read_until``."""
        return self.read_until(b"\n", None if size is None or size < 0 else size)

    def readlines(self, hint=-1):
        """Lines until a read times out (needs a ``timeout``)."""
        lines = []
        while True:
            line = self.readline()
            if not line:
                return lines
            lines.append(line)
            if line[-1:] != b"\n":
                return lines

    def iread_until(self, *args, **kwargs):
        """``read_until`` results, as a generator, until one comes back empty."""
        while True:
            line = self.read_until(*args, **kwargs)
            if not line:
                return
            yield line

    def __iter__(self):
        """Lines, as ``readline`` reads them, until one comes back empty."""
        while True:
            line = self.readline()
            if not line:
                return
            yield line

    def read_all(self):
        """What waits now."""
        return self.read(self.in_waiting) if self.in_waiting else b""

    def write(self, data):
        """Writes all of ``data`` (bytes-like) and returns the count."""
        self._require_open()
        data = bytes(data) if not isinstance(data, bytes) else data
        if not data:
            return 0
        count = self._core.write(data, _timeout_ms(self._write_timeout))
        if count < 0:
            raise _failure(self._core, "write failed")
        # As pyserial: a write_timeout of 0 writes what the line takes now
        # and says how much; a longer one that ran out raises.
        if count < len(data) and self._write_timeout and self.is_open:
            raise SerialTimeoutException("Write timeout")
        return count

    def writelines(self, lines):
        """Writes each bytes-like item in turn; the total count."""
        return sum(self.write(line) for line in lines)

    def readinto(self, buffer):
        """Reads into a writable buffer, as ``read(len(buffer))``; the count."""
        view = memoryview(buffer).cast("B")
        data = self.read(len(view))
        view[:len(data)] = data
        return len(data)

    def readall(self):
        """Everything until a read comes back empty (needs a ``timeout``)."""
        out = bytearray()
        while True:
            chunk = self.read(max(self.in_waiting, 1))
            if not chunk:
                return bytes(out)
            out += chunk

    def cancel_read(self):
        """Ends a ``read()``, ``read_until()``, ``readline()`` or
        ``read_frame()`` waiting on another thread, which returns what came;
        with none waiting, it ends the next read that would wait, as in
        pyserial."""
        if self.is_open:
            self._core.cancel_read()

    def cancel_write(self):
        """Ends a ``write()`` waiting on another thread, which returns the
        count that went out; with none waiting, it ends the next write
        that would wait."""
        if self.is_open:
            self._core.cancel_write()

    def fileno(self):
        """The descriptor of the open device (or socket), for select()."""
        self._require_open()
        return self._core.receive_descriptor()

    def nonblocking(self):
        """Kept for older programs; it has no effect, as in pyserial."""
        import warnings
        warnings.warn("nonblocking() has no effect, already nonblocking", DeprecationWarning)

    @property
    def closed(self):
        """True while the port is not open, as io's streams say it."""
        return not self.is_open

    def readable(self):
        """True: a port reads."""
        return True

    def writable(self):
        """True: a port writes."""
        return True

    def seekable(self):
        """False: a port does not seek."""
        return False

    def isatty(self):
        """False, as pyserial answers."""
        return False

    def _no_seeking(self, *args):
        """A port has no position."""
        import io
        raise io.UnsupportedOperation("a serial port does not seek")

    seek = tell = truncate = _no_seeking

    def flush(self):
        """Waits until everything written has been sent."""
        self._require_open()
        if not self._core.flush() and self.is_open:
            raise _failure(self._core, "flush failed")

    @property
    def in_waiting(self):
        """Bytes received and not yet read."""
        n = self._core.in_waiting()
        if n < 0:
            self._require_open()
            raise _failure(self._core)
        return n + len(self._carry) if self._carry else n

    @property
    def out_waiting(self):
        """Bytes written and not yet sent."""
        self._require_open()
        n = self._core.out_waiting()
        if n < 0:
            raise _failure(self._core)
        return n

    def reset_input_buffer(self):
        """Drops what was received and not read."""
        self._require_open()
        self._carry = b""
        if not self._core.discard(1):
            raise _failure(self._core)

    def reset_output_buffer(self):
        """Drops what was written and not sent."""
        self._require_open()
        if not self._core.discard(2):
            raise _failure(self._core)

    def send_break(self, duration=0.25):
        """Holds the line in break for ``duration`` seconds."""
        self._require_open()
        if not self._core.send_break(max(1, int(round(duration * 1000)))):
            raise _failure(self._core)

    @property
    def break_condition(self):
        """True while the line is held in break."""
        return getattr(self, "_break", False)

    @break_condition.setter
    def break_condition(self, value):
        self._require_open()
        if not self._core.set_break(bool(value)):
            raise _failure(self._core)
        self._break = bool(value)

    # pyserial's older names, for older programs.
    def inWaiting(self):
        """``in_waiting``, by its older name."""
        return self.in_waiting

    def isOpen(self):
        """``is_open``, by its older name."""
        return self.is_open

    def flushInput(self):
        """``reset_input_buffer()``, by its older name."""
        self.reset_input_buffer()

    def flushOutput(self):
        """``reset_output_buffer()``, by its older name."""
        self.reset_output_buffer()

    def sendBreak(self, duration=0.25):
        """``send_break()``, by its older name."""
        self.send_break(duration)

    def setDTR(self, value=1):
        """``dtr = value``, by its older name."""
        self.dtr = value

    def setRTS(self, value=1):
        """``rts = value``, by its older name."""
        self.rts = value

    def getCTS(self):
        """``cts``, by its older name."""
        return self.cts

    def getDSR(self):
        """``dsr``, by its older name."""
        return self.dsr

    def getRI(self):
        """``ri``, by its older name."""
        return self.ri

    def getCD(self):
        """``cd``, by its older name."""
        return self.cd

    def setPort(self, port):
        """``port = port``, by its older name."""
        self.port = port

    @property
    def writeTimeout(self):
        """``write_timeout``, by its older name."""
        return self.write_timeout

    @writeTimeout.setter
    def writeTimeout(self, value):
        self.write_timeout = value

    @property
    def interCharTimeout(self):
        """``inter_byte_timeout``, by its older name."""
        return self.inter_byte_timeout

    @interCharTimeout.setter
    def interCharTimeout(self, value):
        self.inter_byte_timeout = value

    def getSettingsDict(self):
        """``get_settings()``, by its older name."""
        return self.get_settings()

    def applySettingsDict(self, d):
        """``apply_settings()``, by its older name."""
        self.apply_settings(d)

    def set_low_latency_mode(self, low_latency_settings):
        """``low_latency = ...``, by pyserial's name."""
        self.low_latency = low_latency_settings

    # ---- line settings --------------------------------------------------

    @staticmethod
    def _check_line(baudrate, bytesize, parity, stopbits):
        """Raises ValueError for a setting pyserial would refuse."""
        if not isinstance(baudrate, int) or isinstance(baudrate, bool) or baudrate <= 0:
            raise ValueError("Not a valid baudrate: {!r}".format(baudrate))
        if bytesize not in _BYTESIZES:
            raise ValueError("Not a valid byte size: {!r}".format(bytesize))
        if parity not in _PARITY_CODES:
            raise ValueError("Not a valid parity: {!r}".format(parity))
        if stopbits not in _STOPBITS_CODES:
            raise ValueError("Not a valid stop bit size: {!r}".format(stopbits))

    def _flow_code(self):
        """The library's flow control code: RTS/CTS wins over XON/XOFF."""
        if self._rtscts:
            return 1
        if self._xonxoff:
            return 2
        return 0

    def _set_line(self, **change):
        """Stores a line setting and, on an open port, applies it at once."""
        values = dict(baudrate=self._baudrate, bytesize=self._bytesize, parity=self._parity,
                      stopbits=self._stopbits)
        values.update({k: v for k, v in change.items() if k in values})
        self._check_line(**values)
        for key, value in change.items():
            setattr(self, "_" + key, value)
        if not self._core.apply_line(self._baudrate, self._bytesize, _PARITY_CODES[self._parity],
                                     _STOPBITS_CODES[self._stopbits], self._flow_code()):
            # A socket:// port has no line to set: pyserial stores the
            # setting there and goes on, and so does this.
            if (self._core.last_error() == _uartix.UNSUPPORTED_ERROR
                    and str(self._port).startswith("socket://")):
                return
            raise _failure(self._core, "could not apply the line settings")

    @property
    def port(self):
        """The device path or URL; setting it on an open port reopens it."""
        return self._port

    @port.setter
    def port(self, value):
        was_open = self.is_open
        if was_open:
            self.close()
        self._port = value
        if was_open and value is not None:
            self.open()

    @property
    def name(self):
        """The port's name, as pyserial gives it."""
        return self._port

    @property
    def baudrate(self):
        """Bits per second; applied at once on an open port."""
        return self._baudrate

    @baudrate.setter
    def baudrate(self, value):
        self._set_line(baudrate=value)

    @property
    def bytesize(self):
        """Data bits per character, 5 to 8."""
        return self._bytesize

    @bytesize.setter
    def bytesize(self, value):
        self._set_line(bytesize=value)

    @property
    def parity(self):
        """'N', 'E', 'O', 'S' (a terminal refuses 'M')."""
        return self._parity

    @parity.setter
    def parity(self, value):
        self._set_line(parity=value)

    @property
    def stopbits(self):
        """1 or 2 (a terminal refuses 1.5)."""
        return self._stopbits

    @stopbits.setter
    def stopbits(self, value):
        self._set_line(stopbits=value)

    @property
    def xonxoff(self):
        """XON/XOFF flow control."""
        return self._xonxoff

    @xonxoff.setter
    def xonxoff(self, value):
        self._set_line(xonxoff=bool(value))

    @property
    def rtscts(self):
        """RTS/CTS flow control (it wins over XON/XOFF when both are set)."""
        return self._rtscts

    @rtscts.setter
    def rtscts(self, value):
        self._set_line(rtscts=bool(value))

    @property
    def dsrdtr(self):
        """Kept for pyserial's programs; the library has no DSR/DTR handshake."""
        return self._dsrdtr

    @dsrdtr.setter
    def dsrdtr(self, value):
        self._dsrdtr = bool(value)

    @property
    def timeout(self):
        """Seconds a read waits in all; None blocks, 0 returns what waits."""
        return self._timeout

    @timeout.setter
    def timeout(self, value):
        self._timeout_ms = _timeout_ms(value)
        self._timeout = value

    @property
    def write_timeout(self):
        """Seconds a write may wait for the line to take its bytes: None
        waits as long as it takes, 0 writes what the line takes now and
        returns that count, and a write that runs out of a longer time
        raises SerialTimeoutException."""
        return self._write_timeout

    @write_timeout.setter
    def write_timeout(self, value):
        _timeout_ms(value)
        self._write_timeout = value

    @property
    def inter_byte_timeout(self):
        """Seconds a read waits for the next byte once one came; None: no
        such limit (only ``timeout`` ends the read)."""
        return self._inter_byte_timeout

    @inter_byte_timeout.setter
    def inter_byte_timeout(self, value):
        self._inter_byte_ms = _timeout_ms(value)
        self._inter_byte_timeout = value

    @property
    def rs485_mode(self):
        """The kernel's RS-485 mode: None (off) or an ``RS485Settings``,
        applied at once on an open port and at each open. A device whose
        driver has no RS-485 mode (a pty, a network port, most USB
        adapters) refuses it with SerialException."""
        return self._rs485_mode

    @rs485_mode.setter
    def rs485_mode(self, settings):
        self._rs485_mode = settings
        if self.is_open:
            self._apply_rs485()

    def _apply_rs485(self):
        """Sends ``rs485_mode`` to the driver; SerialException on refusal."""
        s = self._rs485_mode
        if s is None:
            ok = self._core.set_rs485(False, True, False, 0, 0, False)
        else:
            def ms(seconds):
                return 0 if seconds is None else int(round(seconds * 1000))
            ok = self._core.set_rs485(True, bool(s.rts_level_for_tx), bool(s.rts_level_for_rx),
                                      ms(s.delay_before_tx), ms(s.delay_before_rx), bool(s.loopback))
        # Off where there is no such mode is what was asked.
        if not ok and s is not None:
            failure = _failure(self._core)
            text = "RS-485 mode refused: {}".format(failure.strerror or failure)
            raise SerialException(failure.errno, text) if failure.errno else SerialException(text)

    @property
    def exclusive(self):
        """No other program may open the device while this port has it."""
        return self._exclusive

    @exclusive.setter
    def exclusive(self, value):
        self._exclusive = bool(value)

    # ---- modem lines ----------------------------------------------------

    @property
    def dtr(self):
        """The DTR output as last set."""
        return self._dtr

    @dtr.setter
    def dtr(self, value):
        self._dtr = bool(value)
        self._core.set_dtr(self._dtr)

    @property
    def rts(self):
        """The RTS output as last set."""
        return self._rts

    @rts.setter
    def rts(self, value):
        self._rts = bool(value)
        self._core.set_rts(self._rts)

    def _modem(self, bit):
        """One input of the modem lines; SerialException where there are none."""
        self._require_open()
        lines = self._core.modem_lines()
        if lines < 0:
            raise _failure(self._core)
        return bool(lines & bit)

    @property
    def cts(self):
        """The CTS input."""
        return self._modem(4)

    @property
    def dsr(self):
        """The DSR input."""
        return self._modem(8)

    @property
    def cd(self):
        """The carrier detect input."""
        return self._modem(16)

    @property
    def ri(self):
        """The ring indicator input."""
        return self._modem(32)

    _SETTINGS = ("baudrate", "bytesize", "parity", "stopbits", "xonxoff", "dsrdtr",
                 "rtscts", "timeout", "write_timeout", "inter_byte_timeout")

    def get_settings(self):
        """pyserial's settings dict: every line setting and timeout."""
        return {key: getattr(self, key) for key in self._SETTINGS}

    def apply_settings(self, d):
        """Applies a dict of ``get_settings()``'s keys; unknown keys are ignored."""
        for key in self._SETTINGS:
            if key in d and d[key] != getattr(self, key):
                setattr(self, key, d[key])

    # ---- what pyserial does not have -----------------------------------

    def set_read_interval(self, seconds=None, characters=None, modbus_rule=False):
        """The quiet time that ends a frame: ``seconds``, or ``characters``
        character times at the line settings (``modbus_rule``: 500 us a
        character above 19200 baud). Neither turns it off."""
        if seconds is not None and characters is not None:
            raise ValueError("give seconds or characters, not both")
        if characters is not None:
            if characters < 0:
                raise ValueError("characters must not be negative")
            self._core.set_interval_characters(float(characters), bool(modbus_rule))
        else:
            us = 0 if seconds is None else int(round(seconds * 1e6))
            if us < 0 or us > 2**32 - 1:
                raise ValueError("Not a valid interval: {!r}".format(seconds))
            self._core.set_interval_us(us)
        self._thread_now_needed()

    @property
    def read_interval(self):
        """The read interval in seconds at the line settings of now."""
        return self._core.interval_us() / 1e6

    def read_frame(self, timeout=None):
        """One frame: the bytes that came before the line was quiet for the
        read interval; b'' when none ended within ``timeout`` seconds."""
        self._require_open()
        if self._carry:
            # Bytes from before the interval was set: a frame of their own.
            return self._take_carry(len(self._carry))
        return self._finish(self._core.read_frame(_timeout_ms(timeout)))

    @property
    def on_lost(self):
        """Called without arguments, on a library thread, when the device is lost."""
        return self._on_lost

    @on_lost.setter
    def on_lost(self, f):
        self._on_lost = f
        self._core.set_on_lost(f)
        self._thread_now_needed()

    @property
    def on_restored(self):
        """Called without arguments, on a library thread, when a lost device is open again."""
        return self._on_restored

    @on_restored.setter
    def on_restored(self, f):
        self._on_restored = f
        self._core.set_on_restored(f)
        self._thread_now_needed()

    @property
    def dropped_bytes(self):
        """Bytes dropped from the read buffer since the open, the reader
        having fallen behind by more than its capacity."""
        return self._core.dropped_bytes()

    def line_error_counts(self):
        """The driver's receive counters since the open, as a dict
        (breaks, framing, parity, overrun, buffer_overrun); SerialException
        where the driver keeps none (a pty, a network port)."""
        self._require_open()
        counts = self._core.line_error_counts()
        if counts is None:
            raise _failure(self._core)
        return counts

    @property
    def actual_baudrate(self):
        """The rate the driver reports for the open port."""
        self._require_open()
        rate = self._core.actual_baudrate()
        if rate < 0:
            raise _failure(self._core)
        return rate

    @property
    def low_latency(self):
        """The driver's low-latency flag as last set here."""
        return getattr(self, "_low_latency", False)

    @low_latency.setter
    def low_latency(self, value):
        self._require_open()
        if not self._core.set_low_latency(bool(value)):
            raise _failure(self._core)
        self._low_latency = bool(value)


class RS485Settings:
    """pyserial's RS-485 settings, for ``Serial.rs485_mode``: the RTS
    levels while sending and after, the delays around a send in seconds,
    and whether the receiver hears the own send (``loopback``)."""

    def __init__(self, rts_level_for_tx=True, rts_level_for_rx=False, loopback=False,
                 delay_before_tx=None, delay_before_rx=None):
        """Stores the settings."""
        self.rts_level_for_tx = rts_level_for_tx
        self.rts_level_for_rx = rts_level_for_rx
        self.loopback = loopback
        self.delay_before_tx = delay_before_tx
        self.delay_before_rx = delay_before_rx


class ListPortInfo:
    """A port of ``list_ports()``, with pyserial's fields."""

    __slots__ = ("device", "name", "description", "hwid", "vid", "pid", "serial_number",
                 "location", "manufacturer", "product", "interface", "driver", "by_id")

    def __init__(self, record):
        """A record of the C++ listing, as a dict."""
        self.device = record["device"]
        self.name = self.device.rsplit("/", 1)[-1]
        self.vid = record["vid"]
        self.pid = record["pid"]
        self.serial_number = record["serial_number"] or None
        self.location = record["location"] or None
        self.manufacturer = record["manufacturer"] or None
        self.product = record["product"] or None
        self.interface = record["interface"]
        self.driver = record["driver"] or None
        self.by_id = record["by_id"] or None
        self.description = record["description"] or self.product or "n/a"
        if self.vid is not None and self.pid is not None:
            self.hwid = "USB VID:PID={:04X}:{:04X}{}{}".format(
                self.vid, self.pid,
                " SER={}".format(self.serial_number) if self.serial_number else "",
                " LOCATION={}".format(self.location) if self.location else "")
        else:
            self.hwid = "n/a"

    def __iter__(self):
        """device, description, hwid: pyserial's unpacking of a port."""
        return iter((self.device, self.description, self.hwid))

    def __repr__(self):
        """The port's device path and description."""
        return "ListPortInfo({!r}, {!r})".format(self.device, self.description)


def serial_for_url(url, *args, do_not_open=False, **kwargs):
    """pyserial's factory: a ``Serial`` for a path or an ``rfc2217://`` or
    ``socket://`` URL, opened unless ``do_not_open``."""
    port = Serial(None, *args, **kwargs)
    port.port = url
    if not do_not_open:
        port.open()
    return port


def list_ports():
    """Every serial port of the machine, pseudo-terminals included, without
    opening any."""
    return [ListPortInfo(r) for r in _uartix.list_ports()]


def find_ports(vid, pid, serial_number=None):
    """The ports of a USB device, by vendor and product id and, if given,
    serial number."""
    return [ListPortInfo(r) for r in _uartix.find_ports(int(vid), int(pid), serial_number or "")]


class Watcher:
    """Reports serial ports as they appear and disappear (kernel events and
    /dev/pts, no polling).

    ``on_appeared`` and ``on_disappeared`` are called with a ``ListPortInfo``
    on the watcher's thread; iterating the watcher yields the same events
    as ``(kind, info)`` pairs, kind ``'appeared'`` or ``'disappeared'``, on
    the iterating thread. Starts in ``__init__`` unless ``start=False``;
    a ``with`` block stops it at the end.
    """

    def __init__(self, on_appeared=None, on_disappeared=None, start=True):
        """A watcher whose events go to the callbacks and the iterator."""
        self.on_appeared = on_appeared
        self.on_disappeared = on_disappeared
        self._events = _queue.SimpleQueue()
        self._core = _uartix.Watcher(self._dispatch)
        if start:
            self.start()

    def _dispatch(self, appeared, record):
        """One event from the watcher's thread: queued, then the callback."""
        info = ListPortInfo(record)
        self._events.put(("appeared" if appeared else "disappeared", info))
        callback = self.on_appeared if appeared else self.on_disappeared
        if callback is not None:
            callback(info)

    def start(self):
        """Starts watching; SerialException when it cannot."""
        if not self._core.start():
            raise SerialException("the port watcher could not start")

    def stop(self):
        """Stops watching; no callback runs once it returns (when called
        from an ordinary thread)."""
        self._core.stop()

    @property
    def is_running(self):
        """True from a good start until stop."""
        return self._core.is_running()

    def ports(self):
        """The ports as the watcher sees them now."""
        return [ListPortInfo(r) for r in self._core.ports()]

    def events(self, timeout=None):
        """Events as ``(kind, info)`` until none came for ``timeout``
        seconds (None: without end)."""
        while True:
            try:
                yield self._events.get(timeout=timeout)
            except _queue.Empty:
                return

    def __iter__(self):
        """Events as ``(kind, info)``, waiting for each without end."""
        return self.events()

    def __enter__(self):
        """The watcher, running."""
        if not self.is_running:
            self.start()
        return self

    def __exit__(self, *exc):
        """Stops the watcher."""
        self.stop()


from ._aio import AsyncSerial  # noqa: E402  (it uses the classes above)
