"""uartix.Serial over rfc2217:// and socket:// against a real ser2net that
serves a pty on 127.0.0.1."""

import os
import shutil
import socket
import subprocess
import termios
import time

import pytest

import uartix

DEADLINE = 20.0

pytestmark = pytest.mark.skipif(shutil.which("ser2net") is None, reason="ser2net is not installed")


def _free_port():
    """A loopback TCP port that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _listening(port):
    """True when a socket listens on 127.0.0.1:port."""
    # Read from /proc: a probing connection would count as ser2net's client.
    wanted = "0100007F:%04X" % port
    with open("/proc/net/tcp") as table:
        return any(line.split()[1] == wanted and line.split()[3] == "0A"
                   for line in list(table)[1:])


@pytest.fixture(params=["rfc2217", "socket"])
def served(request, pty):
    """(url, pty): ser2net serving the pty on a loopback port."""
    port = _free_port()
    accepter = ("telnet(rfc2217),tcp,127.0.0.1,%d" if request.param == "rfc2217"
                else "tcp,127.0.0.1,%d") % port
    server = subprocess.Popen(
        ["ser2net", "-n", "-u", "-Y", "connection: &py", "-Y", "  accepter: " + accepter,
         "-Y", "  connector: serialdev,%s,9600n81,local" % pty.path,
         "-Y", "  options:", "-Y", "    kickolduser: true"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.monotonic() + DEADLINE
    while not _listening(port) and server.poll() is None and time.monotonic() < end:
        time.sleep(0.02)
    assert _listening(port), "ser2net did not start"
    yield "%s://127.0.0.1:%d" % (request.param, port), pty
    server.terminate()
    try:
        server.wait(10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait(10)


def test_bytes_both_ways_and_settings(served):
    url, pty = served
    with uartix.Serial(url, baudrate=9600, timeout=DEADLINE) as port:
        assert port.write(b"ping") == 4
        assert pty.read_master(4) == b"ping"
        os.write(pty.master, b"pong\n")
        assert port.readline() == b"pong\n"
        port.baudrate = 57600
        if url.startswith("rfc2217"):
            # The rate goes to ser2net, which sets its line.
            end = time.monotonic() + DEADLINE
            while termios.tcgetattr(pty.slave)[4] != termios.B57600 and time.monotonic() < end:
                time.sleep(0.02)
            assert termios.tcgetattr(pty.slave)[4] == termios.B57600
        assert port.baudrate == 57600


def test_refused_connection_is_a_serial_exception():
    with pytest.raises(uartix.SerialException) as caught:
        uartix.Serial("socket://127.0.0.1:%d" % _free_port())
    assert caught.value.errno == __import__("errno").ECONNREFUSED
