"""uartix.AsyncSerial on pty pairs, its receive passes on asyncio's loop."""

import asyncio
import os

import pytest

import uartix

DEADLINE = 20.0


def run(coroutine):
    """Runs a test coroutine with a generous overall deadline."""
    return asyncio.run(asyncio.wait_for(coroutine, DEADLINE))


def threads():
    """The threads of this process, the library's own included."""
    return len(os.listdir("/proc/self/task"))


def test_reads_and_writes(pty):
    async def body():
        port = await uartix.AsyncSerial.open(pty.path, baudrate=115200)
        os.write(pty.master, b"ab")
        later = asyncio.get_running_loop().call_later(0.1, os.write, pty.master, b"cd\nnext")
        assert await port.read(3) == b"abc"
        assert await port.readline() == b"d\n"
        os.write(pty.master, b" line\r\n")
        assert await port.read_until(b"\r\n") == b"next line\r\n"
        assert port.write(b"hello") == 5
        port.write(b" world")
        await port.drain()
        assert pty.read_master(11) == b"hello world"
        later.cancel()
        await port.close()
        assert not port.is_open

    run(body())


def test_read_frame_from_the_loop(pty):
    async def body():
        async with await uartix.AsyncSerial.open(pty.path, baudrate=19200) as port:
            port.set_read_interval(characters=3.5, modbus_rule=True)
            os.write(pty.master, b"\x01\x03\x00\x00")
            assert await port.read_frame() == b"\x01\x03\x00\x00"
            os.write(pty.master, b"\x02\x06")
            assert await port.read_frame() == b"\x02\x06"

    run(body())


def test_close_and_loss_end_waiting_reads(make_pty):
    async def body():
        closed_pty, lost_pty = make_pty(), make_pty()
        closed = await uartix.AsyncSerial.open(closed_pty.path)
        lost = await uartix.AsyncSerial.open(lost_pty.path)
        reads = [asyncio.ensure_future(closed.read(4)), asyncio.ensure_future(lost.readline())]
        os.write(lost_pty.master, b"par")
        await asyncio.sleep(0.2)   # lets the reads start waiting; not a result
        await closed.close()
        lost_pty.hang_up()
        assert await reads[0] == b""
        assert await reads[1] == b"par"     # what came is not lost
        await lost.close()

    run(body())


def test_fifty_ports_take_no_thread_each(make_pty):
    async def body():
        pairs = [make_pty() for _ in range(50)]
        before = threads()
        ports = [await uartix.AsyncSerial.open(p.path) for p in pairs]
        opened = threads()
        for i, p in enumerate(pairs):
            os.write(p.master, b"%02d\n" % i)
        lines = await asyncio.gather(*(port.readline() for port in ports))
        assert lines == [b"%02d\n" % i for i in range(50)]
        during = threads()
        for port in ports:
            await port.close()
        return before, opened, during

    before, opened, during = run(body())
    # The executor that opened them may keep a few threads; one per port
    # would be fifty.
    assert opened - before < 10
    assert during - before < 10


def test_read_buffer_bound_and_dropped_bytes(pty):
    # On the loop the port stays buffered: a reader that falls behind by more
    # than the buffer loses the oldest bytes, and says how many.
    async def body():
        port = await uartix.AsyncSerial.open(pty.path)
        capacity = port.serial._core.read_buffer_capacity()
        assert port.serial.dropped_bytes == 0
        sent = capacity + 1000
        stream = bytes(i % 251 for i in range(sent))
        os.write(pty.master, stream)
        while port.serial.dropped_bytes + port.serial.in_waiting < sent:
            await asyncio.sleep(0.01)
        held = port.serial.in_waiting
        assert held <= capacity
        assert port.serial.dropped_bytes == sent - held
        assert await port.read(held) == stream[sent - held:]
        await port.close()

    run(body())
