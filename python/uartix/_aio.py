"""uartix.AsyncSerial: a port driven by asyncio's own loop.

The port's receive passes run on the loop's thread when its descriptor is
readable (``loop.add_reader``), so many ports take no thread each. Writes
go to the default executor in order, so a slow line does not hold the
loop up; ``drain()`` waits until they were sent.
"""

import asyncio

from . import _uartix


class AsyncSerial:
    """An open port for asyncio; make one with ``await AsyncSerial.open()``."""

    def __init__(self, serial, loop):
        """Use ``AsyncSerial.open()``: this wraps a ``Serial`` opened for
        caller-driven receive passes."""
        self._serial = serial
        self._core = serial._core
        self._loop = loop
        self._pending = bytearray()
        self._wake = asyncio.Event()
        self._writing = None
        self._lost = False
        self._fd = self._core.receive_descriptor()
        self._core.set_on_read_ready(self._ready_elsewhere)
        loop.add_reader(self._fd, self._receive)

    @classmethod
    async def open(cls, port, **settings):
        """Opens ``port`` with ``Serial``'s settings (baudrate, parity, ...)."""
        from . import Serial

        loop = asyncio.get_running_loop()
        serial = Serial(None, _caller_driven=True, **settings)
        serial.port = port
        await loop.run_in_executor(None, serial.open)
        return cls(serial, loop)

    @property
    def serial(self):
        """The underlying ``Serial``, for its settings and line calls."""
        return self._serial

    @property
    def is_open(self):
        """True until ``close()``."""
        return self._fd >= 0

    def _ready_elsewhere(self):
        """readReady, on the loop's thread within a pass or on the library's timer thread: wakes the readers."""
        # readReady: on the loop's thread within a pass, or on the
        # library's timer thread once a read interval has passed.
        try:
            self._loop.call_soon_threadsafe(self._wake.set)
        except RuntimeError:
            pass  # the loop has closed: nobody is waiting any more

    def _receive(self):
        """The loop's reader: one receive pass, then the readers are woken."""
        if self._core.run_receive_pass() < 0:
            # Gone or closed: no more passes; waiters see the end.
            self._lost = True
            self._stop_reading()
        self._wake.set()

    def _stop_reading(self):
        """Takes the port's descriptor off the loop."""
        if self._fd >= 0:
            self._loop.remove_reader(self._fd)
            self._fd = -1

    def _take_available(self):
        """Moves what the port holds into the pending bytes."""
        waiting = self._core.in_waiting()
        if waiting > 0:
            self._pending += self._core.read(waiting, 0)[0]

    async def _wait(self):
        """Waits for the next pass or announcement; False once nothing more can come."""
        if not self.is_open or self._lost:
            return False
        self._wake.clear()
        await self._wake.wait()
        return True

    def _check_open(self):
        """Raises PortNotOpenError on a closed port."""
        if not self._core.is_open():
            from . import PortNotOpenError

            raise PortNotOpenError()

    async def read(self, size=1):
        """Exactly ``size`` bytes, or fewer when the port closes or the
        device is lost."""
        self._check_open()
        while True:
            self._take_available()
            if len(self._pending) >= size or not await self._wait():
                out = bytes(self._pending[:size])
                del self._pending[:size]
                return out

    async def read_until(self, expected=b"\n", size=None):
        """Bytes up to and including ``expected``, or ``size`` bytes."""
        self._check_open()
        if not expected:
            raise ValueError("expected must not be empty")
        start = 0
        while True:
            self._take_available()
            end = self._pending.find(expected, start)
            if end >= 0:
                count = end + len(expected)
            elif size is not None and len(self._pending) >= size:
                count = size
            elif not await self._wait():
                count = len(self._pending)
            else:
                start = max(0, len(self._pending) - len(expected) + 1)
                continue
            if size is not None:
                count = min(count, size)
            out = bytes(self._pending[:count])
            del self._pending[:count]
            return out

    async def readline(self):
        """A line up to and including ``b'\\n'``."""
        return await self.read_until(b"\n")

    async def read_frame(self):
        """One frame, ended where the line was quiet for the read interval
        (``set_read_interval`` first). Not to be mixed with the other reads."""
        self._check_open()
        from . import SerialException, _failure

        while True:
            self._wake.clear()
            frame, why = self._core.read_frame(0)
            if frame and why in (_uartix.NO_ERROR, _uartix.BUFFER_FULL_ERROR):
                return frame
            if why not in (_uartix.NO_ERROR, _uartix.TIMEOUT_ERROR):
                if frame or why == _uartix.NOT_OPEN_ERROR:
                    return frame
                raise _failure(self._core, "read failed")
            if not self.is_open or self._lost:
                if frame:
                    return frame
                raise SerialException("the device is gone")
            await self._wake.wait()

    def set_read_interval(self, seconds=None, characters=None, modbus_rule=False):
        """As ``Serial.set_read_interval``."""
        self._serial.set_read_interval(seconds, characters, modbus_rule)

    def write(self, data):
        """Queues ``data`` to be written, in order; ``await drain()`` waits
        for it."""
        self._check_open()
        data = bytes(data)
        previous = self._writing

        async def chain():
            """This write, once the ones before it are done."""
            if previous is not None:
                await previous
            return await self._loop.run_in_executor(None, self._serial.write, data)

        self._writing = asyncio.ensure_future(chain())
        return len(data)

    async def drain(self):
        """Waits until everything written has been sent."""
        if self._writing is not None:
            await self._writing
        await self._loop.run_in_executor(None, self._serial.flush)

    async def close(self):
        """Closes the port; reads waiting on it end."""
        self._stop_reading()
        self._core.set_on_read_ready(None)
        writing, self._writing = self._writing, None
        if writing is not None:
            try:
                await writing
            except Exception:
                pass  # the port is going: a write that failed has no reader
        await self._loop.run_in_executor(None, self._serial.close)
        self._wake.set()

    async def __aenter__(self):
        """The open port."""
        return self

    async def __aexit__(self, *exc):
        """Closes the port."""
        await self.close()
