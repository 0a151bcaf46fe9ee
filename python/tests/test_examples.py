"""The Python examples (examples/python), each run as a program against a
pty that plays the device."""

import os
import random
import select
import subprocess
import sys
import termios
import threading
import time

import pytest

DEADLINE = 20.0
EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python")


def start(name, *args):
    """Runs an example with this interpreter and the package under test."""
    return subprocess.Popen([sys.executable, os.path.join(EXAMPLES, name), *args],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def wait_for_line_speed(pty, speed, example):
    """Waits until the example has opened and set up the line."""
    end = time.monotonic() + DEADLINE
    while termios.tcgetattr(pty.slave)[4] != speed and time.monotonic() < end:
        assert example.poll() is None, example.stderr.read()
        time.sleep(0.02)
    assert termios.tcgetattr(pty.slave)[4] == speed


def read_line(example):
    """One line of the example's output, waiting for it with a deadline."""
    line = b""
    end = time.monotonic() + DEADLINE
    while not line.endswith(b"\n") and time.monotonic() < end:
        ready, _, _ = select.select([example.stdout], [], [], 0.1)
        if ready:
            byte = os.read(example.stdout.fileno(), 1)
            if not byte:
                break
            line += byte
    return line.decode()


def stop(example):
    """Ends the example and its pipes."""
    example.terminate()
    example.wait(DEADLINE)
    example.stdout.close()
    example.stderr.close()


@pytest.mark.parametrize("args,speed", [((), termios.B19200), (("9600",), termios.B9600)])
def test_modbus_frames_one_per_line(pty, args, speed):
    example = start("modbus_frames.py", pty.path, *args)
    try:
        wait_for_line_speed(pty, speed, example)
        for frame in (b"\x01\x03\x00\x00\x00\x0a\xc5\xcd", b"\x01\x03\x14" + bytes(20), b"\xff"):
            os.write(pty.master, frame)
            assert read_line(example) == frame.hex() + "\n"
    finally:
        stop(example)


def test_nmea_sentences_come_out_whole(pty):
    sentences = ["$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47",
                 "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A",
                 "$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48"] * 4
    stream = "".join(s + "\r\n" for s in sentences).encode()
    example = start("nmea_lines.py", pty.path)
    try:
        wait_for_line_speed(pty, termios.B4800, example)
        seed = random.randrange(1 << 30)
        pieces = random.Random(seed)
        at = 0
        while at < len(stream):
            n = pieces.randint(1, 40)
            os.write(pty.master, stream[at:at + n])
            at += n
        got = [read_line(example) for _ in sentences]
        assert got == [s + "\n" for s in sentences], "seed %d" % seed
    finally:
        stop(example)


@pytest.mark.parametrize("delay,pieces,status,printed", [
    (0.4, [b"VERSION 2.1\r\n"], 0, "VERSION 2.1\r\n"),
    (2.5, [b"VERSION 2.1\r\n"], 1, ""),                    # past the second
    (0.0, [b"VERS", b"ION 2.1\r", b"\n"], 0, "VERSION 2.1\r\n"),
])
def test_command_reply_within_one_second(pty, delay, pieces, status, printed):
    got = {}

    def device():
        got["command"] = pty.read_master(6)
        time.sleep(delay)            # the device's answer time: the case itself
        for piece in pieces:
            os.write(pty.master, piece)
            time.sleep(0.1)

    peer = threading.Thread(target=device)
    peer.start()
    example = start("command_reply.py", pty.path, "VER?")
    out, err = example.communicate(timeout=DEADLINE)
    peer.join(DEADLINE)
    assert got["command"] == b"VER?\r\n"
    assert example.returncode == status, err
    assert out.decode() == printed
    if status:
        assert b"no reply" in err
