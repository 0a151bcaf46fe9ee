"""uartix.Serial on pseudo-terminal pairs: pyserial's calls and meanings."""

import errno
import os
import subprocess
import sys
import termios
import threading
import time

import pytest

import uartix

# Generous: a loaded two-core machine or a slow CI run must not fail a test.
DEADLINE = 20.0


def later(delay, action):
    """Runs ``action`` on a thread after ``delay`` seconds."""
    timer = threading.Timer(delay, action)
    timer.start()
    return timer


@pytest.mark.parametrize("timeout,size,fed,expected", [
    (None, 5, b"abcde", b"abcde"),       # None waits for all of them
    (0, 10, b"abc", b"abc"),             # 0 hands out what waits
    (1.0, 6, b"ab", b"ab"),              # seconds: what came by then
    (5, 3, b"abcdef", b"abc"),           # the rest waits for the next read
])
def test_read_timeout_rules(pty, timeout, size, fed, expected):
    with uartix.Serial(pty.path, timeout=timeout) as port:
        os.write(pty.master, fed)
        if timeout == 0:
            # Wait for the bytes to reach the read buffer, not for a time.
            end = time.monotonic() + DEADLINE
            while port.in_waiting < len(fed) and time.monotonic() < end:
                time.sleep(0.01)
        assert port.read(size) == expected


def test_read_without_timeout_waits_for_the_last_byte(pty):
    with uartix.Serial(pty.path) as port:
        os.write(pty.master, b"12")
        timer = later(0.2, lambda: os.write(pty.master, b"34"))
        assert port.read(4) == b"1234"
        timer.join()


@pytest.mark.parametrize("call,fed,expected,left", [
    (lambda p: p.readline(), b"one\ntwo\n", b"one\n", b"two\n"),
    (lambda p: p.read_until(b"\r\n"), b"a\rb\r\nc", b"a\rb\r\n", b"c"),
    (lambda p: p.read_until(b"\n", 3), b"abcdef\n", b"abc", b"def\n"),
    (lambda p: p.readline(), b"no end", b"no end", b""),   # time-out: what came
])
def test_read_until(pty, call, fed, expected, left):
    with uartix.Serial(pty.path, timeout=0.5) as port:
        os.write(pty.master, fed)
        assert call(port) == expected
        port.timeout = 0.3
        assert port.read(100) == left


def test_write_flush_and_buffers(pty):
    with uartix.Serial(pty.path, timeout=2) as port:
        assert port.write(b"hello") == 5
        assert port.write(bytearray(b"!")) == 1
        port.flush()
        assert port.out_waiting == 0
        assert pty.read_master(6) == b"hello!"

        os.write(pty.master, b"stale")
        end = time.monotonic() + DEADLINE
        while port.in_waiting < 5 and time.monotonic() < end:
            time.sleep(0.01)
        assert port.in_waiting == 5
        port.reset_input_buffer()
        assert port.in_waiting == 0
        os.write(pty.master, b"new")
        assert port.read(3) == b"new"


# Each line setting changed on an open port, and how the line shows it. A
# pty forces 8 bits without parity whatever it is told, so those two cannot
# be seen here.
LINE_CASES = [
    ("baudrate", 57600, lambda a: a[4] == termios.B57600),
    ("baudrate", 1200, lambda a: a[4] == termios.B1200),
    ("stopbits", 2, lambda a: a[2] & termios.CSTOPB),
    ("rtscts", True, lambda a: a[2] & termios.CRTSCTS),
    ("xonxoff", True, lambda a: a[0] & termios.IXON),
]


@pytest.mark.parametrize("name,value,shows", LINE_CASES)
def test_setting_on_open_port_reaches_the_line(pty, name, value, shows):
    with uartix.Serial(pty.path, baudrate=9600) as port:
        assert not shows(termios.tcgetattr(pty.slave))
        setattr(port, name, value)
        assert getattr(port, name) == value
        assert shows(termios.tcgetattr(pty.slave))


@pytest.mark.parametrize("name,value,shows", LINE_CASES)
def test_setting_before_open_applies_at_open(pty, name, value, shows):
    port = uartix.Serial(baudrate=9600)
    setattr(port, name, value)
    port.port = pty.path
    port.open()
    try:
        assert shows(termios.tcgetattr(pty.slave))
    finally:
        port.close()


@pytest.mark.parametrize("kwargs", [
    dict(baudrate=0), dict(baudrate="fast"), dict(bytesize=9),
    dict(parity="X"), dict(stopbits=3), dict(timeout=-1),
])
def test_bad_settings_are_value_errors(kwargs):
    with pytest.raises(ValueError):
        uartix.Serial(**kwargs)


def test_missing_device_is_an_oserror_with_errno_and_port():
    with pytest.raises(uartix.SerialException) as caught:
        uartix.Serial("/dev/uartix-no-such-port")
    assert isinstance(caught.value, OSError)
    assert caught.value.errno == errno.ENOENT
    assert "/dev/uartix-no-such-port" in str(caught.value)


def test_closed_port_refuses_io(pty):
    port = uartix.Serial(pty.path)
    port.close()
    assert not port.is_open
    for call in (lambda: port.read(1), lambda: port.write(b"x"), lambda: port.in_waiting):
        with pytest.raises(uartix.PortNotOpenError):
            call()
    with pytest.raises(uartix.SerialException):
        uartix.Serial().open()      # no port given


def test_exclusive_access(pty):
    with uartix.Serial(pty.path):
        with pytest.raises(uartix.SerialException):
            uartix.Serial(pty.path)
    with uartix.Serial(pty.path, exclusive=False):
        with uartix.Serial(pty.path, exclusive=False) as second:
            assert second.is_open


def test_with_block_closes(pty):
    with uartix.Serial(pty.path) as port:
        assert port.is_open
    assert not port.is_open


def test_close_from_another_thread_ends_a_waiting_read(pty):
    port = uartix.Serial(pty.path)     # timeout None: waits without limit
    started = threading.Event()
    result = {}

    def reader():
        started.set()
        wall, cpu = time.monotonic(), time.thread_time()
        result["data"] = port.read(10)
        result["wall"], result["cpu"] = time.monotonic() - wall, time.thread_time() - cpu

    thread = threading.Thread(target=reader)
    thread.start()
    os.write(pty.master, b"ab")
    started.wait(DEADLINE)
    time.sleep(0.2)   # lets the reader get into its wait; not a result
    port.close()
    thread.join(DEADLINE)
    assert not thread.is_alive()
    # What came before the close is handed out, not lost.
    assert result["data"] in (b"", b"ab")
    # The wait sleeps: a read that spun would have burnt its whole wait.
    assert result["cpu"] < 0.25 * result["wall"]


def test_a_waiting_read_lets_other_threads_run(pty):
    port = uartix.Serial(pty.path, timeout=DEADLINE)
    started, finished = threading.Event(), threading.Event()

    def reader():
        started.set()
        port.read(1)
        finished.set()

    thread = threading.Thread(target=reader)
    thread.start()
    started.wait(DEADLINE)
    time.sleep(0.2)   # lets the reader get into its wait; not a result
    # Pure Python work: a read holding the GIL would stop it until the read ends.
    total = sum(i for i in range(300000))
    assert total > 0
    assert not finished.is_set()
    os.write(pty.master, b"x")
    thread.join(DEADLINE)
    assert finished.is_set()
    port.close()


def test_read_frame_ends_at_a_quiet_line(pty):
    with uartix.Serial(pty.path, baudrate=115200) as port:
        with pytest.raises(uartix.SerialException):
            port.read_frame(0.1)       # no interval: no frame can end
        port.set_read_interval(0.05)
        assert port.read_frame(0.3) == b""    # silent line: nothing by then
        os.write(pty.master, b"first")
        assert port.read_frame(DEADLINE) == b"first"
        os.write(pty.master, b"second")
        assert port.read_frame(DEADLINE) == b"second"


@pytest.mark.parametrize("baud,kwargs,micros", [
    (115200, dict(seconds=0.0125), 12500),
    (9600, dict(characters=3.5), 3646),               # 3.5 x 10 bits at 9600
    (19200, dict(characters=3.5), 1823),
    (38400, dict(characters=3.5), 912),
    (38400, dict(characters=3.5, modbus_rule=True), 1750),  # 500 us a character
    (38400, dict(), 0),
])
def test_read_interval_units(pty, baud, kwargs, micros):
    with uartix.Serial(pty.path, baudrate=baud) as port:
        port.set_read_interval(**kwargs)
        assert round(port.read_interval * 1e6) == micros


def test_a_slow_reader_loses_nothing(pty):
    # As with pyserial, the line is held back while the reader is behind.
    sent = 200000
    stream = bytes(i % 251 for i in range(sent))
    feeder = threading.Thread(target=lambda: os.write(pty.master, stream))
    with uartix.Serial(pty.path, timeout=DEADLINE) as port:
        feeder.start()
        time.sleep(0.2)   # lets the line fill up; not a result
        assert port.read(sent) == stream
        assert port.dropped_bytes == 0
    feeder.join(DEADLINE)


def test_modem_lines_on_a_pty_are_refused(pty):
    with uartix.Serial(pty.path) as port:
        with pytest.raises(uartix.SerialException):
            port.cts
        with pytest.raises(uartix.SerialException):
            port.line_error_counts()


def test_list_ports_shows_a_pty_without_opening_it(pty):
    found = [p for p in uartix.list_ports() if p.device == pty.path]
    assert len(found) == 1
    info = found[0]
    assert info.name == os.path.basename(pty.path)
    assert (info.vid, info.pid, info.serial_number) == (None, None, None)
    device, description, hwid = info
    assert (device, hwid) == (pty.path, "n/a")
    assert uartix.find_ports(0x0403, 0x6001, "uartix-none") == []


def test_lost_device_calls_back_and_a_raising_callback_is_reported(pty):
    lost = threading.Event()
    reports = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda report: reports.append(report)
    try:
        def on_lost():
            lost.set()
            port.close()                # its own port: no deadlock
            raise RuntimeError("from the callback")

        port = uartix.Serial(pty.path, on_lost=on_lost)
        pty.hang_up()
        assert lost.wait(DEADLINE)
        end = time.monotonic() + DEADLINE
        while not reports and time.monotonic() < end:
            time.sleep(0.01)
        assert [type(r.exc_value) for r in reports] == [RuntimeError]
        assert not port.is_open
    finally:
        sys.unraisablehook = old_hook


def test_reconnect_through_a_re_pointed_link(make_pty, tmp_path):
    first, second = make_pty(), make_pty()
    link = tmp_path / "device"
    link.symlink_to(first.path)
    lost, restored = threading.Event(), threading.Event()
    with uartix.Serial(str(link), timeout=DEADLINE, reconnect=True,
                       on_lost=lost.set, on_restored=restored.set) as port:
        first.hang_up()
        assert lost.wait(DEADLINE)
        os.close(first.slave)
        first.slave = os.open("/dev/null", os.O_RDONLY)   # for the fixture's close
        replacement = tmp_path / "device.new"
        replacement.symlink_to(second.path)
        os.replace(replacement, link)
        assert restored.wait(DEADLINE)
        os.write(second.master, b"back")
        assert port.read(4) == b"back"


def test_serial_for_url_and_settings_dict(pty):
    port = uartix.serial_for_url(pty.path, do_not_open=True, baudrate=19200, timeout=1)
    assert not port.is_open
    settings = port.get_settings()
    assert (settings["baudrate"], settings["timeout"], settings["parity"]) == (19200, 1, "N")
    port.open()
    try:
        port.apply_settings(dict(settings, baudrate=57600, stopbits=2, unknown=1))
        attrs = termios.tcgetattr(pty.slave)
        assert attrs[4] == termios.B57600 and attrs[2] & termios.CSTOPB
        assert port.get_settings()["baudrate"] == 57600
    finally:
        port.close()


def test_exit_with_open_ports_a_watcher_and_a_waiting_read(tmp_path):
    # Nothing may hang or crash at interpreter exit, with the library's
    # threads still running and one Python thread waiting in a read.
    script = tmp_path / "leave_open.py"
    script.write_text("""
import os, threading, tty, uartix
master, slave = os.openpty()
tty.setraw(master)
port = uartix.Serial(os.ttyname(slave), reconnect=True, on_lost=print, exclusive=False)
other = uartix.Serial(os.ttyname(slave), exclusive=False)
watcher = uartix.Watcher(lambda info: None)
threading.Thread(target=other.read, args=(10,), daemon=True).start()
os.write(master, b"x")
print("leaving", flush=True)
""")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, timeout=DEADLINE)
    assert done.returncode == 0, done.stderr
    assert done.stdout == b"leaving\n"


def test_dropping_a_port_while_its_callback_runs(tmp_path):
    # The callback needs the GIL to finish and the port's end waits for it:
    # the end must let the GIL go. A subprocess, since the fault is a hang.
    script = tmp_path / "drop_in_callback.py"
    script.write_text("""
import os, threading, tty, uartix
master, slave = os.openpty()
tty.setraw(master)
inside, proceed = threading.Event(), threading.Event()
def on_lost():
    inside.set()
    proceed.wait()
    sum(range(3000000))    # Python work after the wait: it needs the GIL
port = uartix.Serial(os.ttyname(slave), on_lost=on_lost)
os.close(master)
assert inside.wait(20)
proceed.set()
del port
print("dropped", flush=True)
""")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, timeout=DEADLINE)
    assert done.returncode == 0, done.stderr
    assert done.stdout == b"dropped\n"


def test_writelines_readinto_and_the_older_names(pty):
    with uartix.Serial(pty.path, timeout=DEADLINE) as port:
        assert port.writelines([b"ab", bytearray(b"cd")]) == 4
        assert pty.read_master(4) == b"abcd"
        os.write(pty.master, b"wxyz")
        into = bytearray(3)
        assert port.readinto(into) == 3 and into == b"wxy"
        end = time.monotonic() + DEADLINE
        while port.inWaiting() < 1 and time.monotonic() < end:
            time.sleep(0.01)
        assert port.inWaiting() == 1 and port.isOpen()
        port.flushInput()
        assert port.in_waiting == 0
        port.break_condition = True
        assert port.break_condition
        port.break_condition = False
    assert not port.isOpen()


def native_threads():
    """The threads of this process, as the kernel counts them."""
    return len(os.listdir("/proc/self/task"))


@pytest.mark.parametrize("kwargs,extra", [
    (dict(), 0),                              # reads on the caller's thread
    (dict(on_lost=lambda: None), 1),          # the loss is seen while no read runs
    (dict(reconnect=True), 1),
])
def test_a_receive_thread_only_where_a_feature_needs_it(pty, kwargs, extra):
    before = native_threads()
    with uartix.Serial(pty.path, timeout=DEADLINE, **kwargs) as port:
        # The library's threads at most: the reconnection's watcher starts
        # only once the device is lost.
        assert native_threads() - before == extra
        os.write(pty.master, b"line\nrest")
        assert port.readline() == b"line\n"
        assert port.read(4) == b"rest"
    assert native_threads() == before


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("kwargs", [dict(), dict(reconnect=True)])
def test_ports_made_opened_and_closed_again_and_again_leave_no_descriptor(pty, kwargs):
    # Each port keeps a few wake-up descriptors for its waits: they go with
    # the port, and an open and a close give back what they took.
    with uartix.Serial(pty.path, timeout=DEADLINE, **kwargs) as port:
        port.close()
        descriptors, threads = open_descriptors(), native_threads()
        for _ in range(30):
            port.open()
            port.write(b"x")
            assert pty.read_master(1) == b"x"
            port.close()
        assert (open_descriptors(), native_threads()) == (descriptors, threads)
    del port
    descriptors = open_descriptors()
    for _ in range(30):
        with uartix.Serial(pty.path, timeout=DEADLINE, **kwargs) as port:
            port.write(b"y")
            assert pty.read_master(1) == b"y"
        del port
    assert (open_descriptors(), native_threads()) == (descriptors, threads)


def test_a_feature_turned_on_when_open_brings_the_thread_and_keeps_the_input(pty):
    lost = threading.Event()
    with uartix.Serial(pty.path, timeout=DEADLINE) as port:
        before = native_threads()
        os.write(pty.master, b"waiting")
        end = time.monotonic() + DEADLINE
        while port.in_waiting < 7 and time.monotonic() < end:
            time.sleep(0.01)
        port.on_lost = lost.set
        assert native_threads() == before + 1
        assert port.read(7) == b"waiting"
        port.set_read_interval(0.05)
        os.write(pty.master, b"frame")
        assert port.read_frame(DEADLINE) == b"frame"
        pty.hang_up()
        assert lost.wait(DEADLINE)   # no read is running: the thread sees it


def test_read_until_while_the_line_comes_in_pieces(pty):
    # The reader waits first; each piece comes while it waits, the
    # delimiter split across two of them.
    with uartix.Serial(pty.path, timeout=DEADLINE) as port:
        pieces = [b"a", b"bc\r", b"\nde"]
        def feed():
            for piece in pieces:
                time.sleep(0.1)   # lets the reader wait again; not a result
                os.write(pty.master, piece)
        feeder = threading.Thread(target=feed)
        feeder.start()
        assert port.read_until(b"\r\n") == b"abc\r\n"
        assert port.read(2) == b"de"
        feeder.join(DEADLINE)


def test_write_timeout(pty):
    # Nobody reads the far end: the pty takes some kilobytes, then no more.
    data = bytes(i % 253 for i in range(1 << 18))
    with uartix.Serial(pty.path, write_timeout=0) as port:
        taken = port.write(data)            # 0: what the line takes now, no raise
        assert 0 < taken < len(data)
        port.write_timeout = 0.05
        with pytest.raises(uartix.SerialTimeoutException) as caught:
            port.write(data[taken:])
        assert isinstance(caught.value, uartix.SerialException)
        # What did go out is the stream's next bytes, none twice or lost.
        sent = pty.read_master(len(data), deadline=1.0)
        assert 0 < len(sent) < len(data) and sent == data[:len(sent)]
        port.write_timeout = None           # waits for the reader
        reader = threading.Thread(target=lambda: result.append(pty.read_master(len(data) - len(sent), 60)))
        result = []
        reader.start()
        assert port.write(data[len(sent):]) == len(data) - len(sent)
        reader.join(DEADLINE * 3)
        assert result == [data[len(sent):]]


def test_io_stream_answers_and_the_descriptor(pty):
    import io
    import warnings
    port = uartix.Serial(pty.path)
    try:
        assert (port.readable(), port.writable(), port.seekable(), port.isatty()) == (
            True, True, False, False)
        assert not port.closed
        for call in (port.seek, port.tell, port.truncate):
            with pytest.raises(io.UnsupportedOperation):
                call(0) if call is not port.tell else call()
        # fileno() is the device this port opened, fit for select().
        assert os.fstat(port.fileno()).st_rdev == os.stat(pty.path).st_rdev
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            port.nonblocking()
        assert [w.category for w in caught] == [DeprecationWarning]
        assert port.name == pty.path
    finally:
        port.close()
    assert port.closed
    with pytest.raises(uartix.PortNotOpenError):
        port.fileno()


@pytest.mark.parametrize("older,newer,value", [
    ("writeTimeout", "write_timeout", 1.5),
    ("interCharTimeout", "inter_byte_timeout", 0.25),
])
def test_older_timeout_names(older, newer, value):
    port = uartix.Serial(**{older: value})
    assert getattr(port, newer) == value and getattr(port, older) == value
    setattr(port, older, 2 * value)
    assert getattr(port, newer) == 2 * value
    assert port.get_settings()[newer] == 2 * value


def test_older_settings_names(pty):
    port = uartix.Serial(baudrate=19200, dsrdtr=True)
    port.setPort(pty.path)
    assert port.port == pty.path
    assert port.getSettingsDict() == port.get_settings()
    assert port.get_settings()["dsrdtr"] is True
    port.open()
    try:
        port.applySettingsDict({"baudrate": 57600, "dsrdtr": False})
        assert termios.tcgetattr(pty.slave)[4] == termios.B57600
        assert port.dsrdtr is False
        # A pty has no modem lines: the older getters fail as the properties do.
        for name in ("getCTS", "getDSR", "getRI", "getCD"):
            with pytest.raises(uartix.SerialException):
                getattr(port, name)()
    finally:
        port.close()


def test_inter_byte_timeout_ends_a_read_once_the_line_pauses(pty):
    # timeout None alone would wait for all ten bytes.
    with uartix.Serial(pty.path, inter_byte_timeout=0.2) as port:
        os.write(pty.master, b"abc")
        assert port.read(10) == b"abc"
        timer = later(0.3, lambda: os.write(pty.master, b"de"))
        assert port.read(10) == b"de"      # the pause before the first byte does not count
        timer.join()


def test_cancel_read_and_cancel_write_end_a_waiting_call(pty):
    with uartix.Serial(pty.path) as port:    # no timeouts: both would wait without end
        result = {}

        def reader():
            result["read"] = port.read(10)

        thread = threading.Thread(target=reader)
        thread.start()
        os.write(pty.master, b"xy")
        end = time.monotonic() + DEADLINE
        while thread.is_alive() and time.monotonic() < end:
            port.cancel_read()
            thread.join(0.1)
        assert not thread.is_alive()
        assert result["read"] == b"xy"

        data = bytes(1 << 18)                # nobody reads the far end
        thread = threading.Thread(target=lambda: result.update(wrote=port.write(data)))
        thread.start()
        end = time.monotonic() + DEADLINE
        while thread.is_alive() and time.monotonic() < end:
            port.cancel_write()
            thread.join(0.1)
        assert not thread.is_alive()
        assert 0 < result["wrote"] < len(data)
        assert port.is_open


@pytest.mark.parametrize("call,expected", [
    (lambda p: p.readlines(), [b"a\n", b"bc\n", b"d"]),
    (lambda p: list(p.iread_until(b"c")), [b"a\nbc", b"\nd"]),
    (lambda p: p.readall(), b"a\nbc\nd"),
    (lambda p: list(p), [b"a\n", b"bc\n", b"d"]),
])
def test_reads_until_a_read_times_out(pty, call, expected):
    with uartix.Serial(pty.path, timeout=0.5) as port:
        os.write(pty.master, b"a\nbc\nd")
        assert call(port) == expected


def test_rs485_mode(pty):
    settings = uartix.RS485Settings(delay_before_tx=0.001)
    assert (settings.rts_level_for_tx, settings.rts_level_for_rx, settings.loopback) == (
        True, False, False)
    with uartix.Serial(pty.path) as port:
        port.rs485_mode = None                 # off: nothing to refuse
        with pytest.raises(uartix.SerialException) as caught:
            port.rs485_mode = settings         # a pty has no RS-485 mode
        assert "RS-485" in str(caught.value) and pty.path in str(caught.value)
    port = uartix.Serial()
    port.rs485_mode = settings
    port.port = pty.path
    with pytest.raises(uartix.SerialException):
        port.open()                            # applied at the open, refused there too
    assert not port.is_open


# ---- waits that sleep: no periodic wake-up, and cancel and close end them

def _thread_mode(port):
    """A port read through the library's receive thread (on_lost needs it)."""
    port.on_lost = lambda: None
    assert not port._core.is_direct()


def _frame_mode(port):
    """A port whose frames the receive thread ends at a quiet line."""
    port.set_read_interval(0.01)


def _full_line(pty):
    """Fills the line toward the far end, which nobody reads, so that a
    write must wait for room."""
    with uartix.Serial(pty.path, write_timeout=0, exclusive=False) as filler:
        while filler.write(bytes(4096)) == 4096:
            pass


# (name, how the port is set up, the call that waits on a silent line)
WAITS = [
    ("read", None, lambda p: p.read(10)),
    ("read_until", None, lambda p: p.read_until(b"\n")),
    ("read, thread", _thread_mode, lambda p: p.read(10)),
    ("readline, thread", _thread_mode, lambda p: p.readline()),
    ("read_frame", _frame_mode, lambda p: p.read_frame(p.timeout)),
]


def _voluntary_switches():
    """The calling thread's voluntary context switches: each is a wake-up
    of a wait (or a lock handed over), read from the kernel."""
    import resource
    return resource.getrusage(resource.RUSAGE_THREAD).ru_nvcsw


@pytest.mark.parametrize("name,setup,call", WAITS + [
    ("write", _full_line, lambda p: p.write(bytes(1 << 16))),
], ids=[w[0] for w in WAITS] + ["write"])
def test_a_wait_sleeps_until_its_deadline_without_waking(pty, name, setup, call):
    # One second on a silent line: a wait in slices would wake a score of
    # times; a poll() that only the deadline ends wakes once.
    with uartix.Serial(pty.path, timeout=1.0, write_timeout=1.0, exclusive=False) as port:
        if setup is _full_line:
            setup(pty)
        elif setup is not None:
            setup(port)
        before = _voluntary_switches()
        if name == "write":
            with pytest.raises(uartix.SerialTimeoutException):
                call(port)
        else:
            assert call(port) == b""
        assert _voluntary_switches() - before < 5


def _wait_until_polling(thread):
    """Waits until ``thread`` sleeps in poll() (the wait of the calls under
    test), from the kernel's view of its system call."""
    numbers = {7, 271, 73}   # poll and ppoll on x86-64, ppoll on arm64
    path = "/proc/self/task/{}/syscall".format(thread.native_id)
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        try:
            with open(path) as f:
                if int(f.read().split()[0]) in numbers:
                    return
        except (OSError, ValueError):
            pass
        time.sleep(0.005)
    pytest.fail("the call never got into its wait")


@pytest.mark.parametrize("ender", ["cancel", "close"])
@pytest.mark.parametrize("name,setup,call", WAITS + [
    ("write", _full_line, lambda p: p.write(bytes(1 << 16))),
], ids=[w[0] for w in WAITS] + ["write"])
def test_cancel_and_close_end_a_wait_without_a_deadline(pty, name, setup, call, ender):
    port = uartix.Serial(pty.path, exclusive=False)    # no timeouts: the waits have no end
    try:
        if setup is _full_line:
            setup(pty)
        elif setup is not None:
            setup(port)
        if name == "read_frame":
            call = lambda p: p.read_frame(None)  # noqa: E731
        result = {}
        # A daemon: a wait that never ends fails the test, not the run.
        thread = threading.Thread(target=lambda: result.update(got=call(port)), daemon=True)
        thread.start()
        _wait_until_polling(thread)
        if ender == "close":
            port.close()
        elif name == "write":
            port.cancel_write()
        else:
            port.cancel_read()
        thread.join(DEADLINE)
        assert not thread.is_alive()
        if name == "write":
            assert 0 <= result["got"] < 1 << 16
        else:
            assert result["got"] == b""
        assert port.is_open == (ender == "cancel")
        if ender == "cancel" and name != "write":
            # The cancel was used up by the wait it ended: the port reads on.
            os.write(pty.master, b"z\n")
            port.timeout = DEADLINE
            if name == "read_frame":
                assert port.read_frame(DEADLINE) == b"z\n"
            else:
                assert port.read(2) == b"z\n"
    finally:
        port.close()


def test_in_waiting_counts_past_a_full_read_buffer(pty):
    # in_waiting moves what the device holds into the read buffer; once
    # that is full it must still count what waits on the device, and lose
    # none of it.
    with uartix.Serial(pty.path, timeout=DEADLINE) as port:
        capacity = port._core.read_buffer_capacity()
        data = os.urandom(capacity + 4096)
        os.write(pty.master, data)
        end = time.monotonic() + DEADLINE
        while port.in_waiting <= capacity and time.monotonic() < end:
            time.sleep(0.01)
        assert port.in_waiting > capacity
        assert port.read(len(data)) == data
