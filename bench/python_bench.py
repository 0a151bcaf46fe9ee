#!/usr/bin/env python3
"""uartix's Python package beside pyserial, reading the same stream at the
same time: on two pty pairs, and over rfc2217:// through ser2net (one
ser2net per client, each serving a pty of its own on 127.0.0.1).

    PYTHONPATH=build/default/python python3 bench/python_bench.py [--mb N] [--quick]

Each client is a child process running the same loop with the same calls
(``port.read(max(1, min(port.in_waiting, left)))``), which only the import
tells apart; it checks every byte against the pattern and reports its CPU
seconds and its wall time. Prints one row per client and medium: MB/s and
CPU seconds per MB. Needs python3-serial for the pyserial rows and ser2net
for the network ones; a missing one skips its rows.
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import tty

CLIENT = r'''
import sys, time
module, url, total = sys.argv[1], sys.argv[2], int(sys.argv[3])
serial = __import__(module)
port = serial.serial_for_url(url, timeout=2) if module == "serial" else serial.Serial(url, timeout=2)
pattern = bytes((i * 131 + 7) & 0xFF for i in range(256)) * 2
print("ready", flush=True)
got, bad, cpu0, t0 = 0, -1, time.process_time(), None
while got < total:
    chunk = port.read(max(1, min(port.in_waiting, total - got)))
    if not chunk:
        break
    if t0 is None:
        t0 = time.perf_counter()
    if bad < 0:
        start = got % 256
        for k in range(0, len(chunk), 256):
            piece = chunk[k:k + 256]
            if piece != pattern[(start + k) % 256:(start + k) % 256 + len(piece)]:
                bad = got + k
                break
    got += len(chunk)
wall = time.perf_counter() - (t0 or time.perf_counter())
print("done %d %d %f %f" % (got, bad, time.process_time() - cpu0, wall), flush=True)
port.close()
'''


def pattern_bytes(total):
    """The stream: byte i is (i * 131 + 7) & 0xFF, as in the C++ benchmark."""
    block = bytes((i * 131 + 7) & 0xFF for i in range(256))
    return (block * (total // 256 + 1))[:total]


def make_pty():
    """A raw pty pair: (master, slave, slave path)."""
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    return master, slave, os.ttyname(slave)


def free_port():
    """A loopback TCP port that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """True when a socket listens on 127.0.0.1:port (read from /proc, no connection)."""
    wanted = "0100007F:%04X" % port
    with open("/proc/net/tcp") as table:
        return any(l.split()[1] == wanted and l.split()[3] == "0A" for l in list(table)[1:])


def start_ser2net(pty_path):
    """ser2net serving the pty as rfc2217:// on a free loopback port: (process, url)."""
    port = free_port()
    server = subprocess.Popen(
        ["ser2net", "-n", "-u", "-Y", "connection: &bench", "-Y",
         "  accepter: telnet(rfc2217),tcp,127.0.0.1,%d" % port,
         "-Y", "  connector: serialdev,%s,115200n81,local" % pty_path],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.monotonic() + 20
    while not listening(port) and time.monotonic() < end and server.poll() is None:
        time.sleep(0.02)
    return server, "rfc2217://127.0.0.1:%d" % port


def run_pair(rows, medium, total, clients):
    """Runs each (name, module, url, master) client at the same time, feeding
    its master the same stream once all are ready."""
    data = pattern_bytes(total)
    children = []
    for name, module, url, master in clients:
        child = subprocess.Popen([sys.executable, "-c", CLIENT, module, url, str(total)],
                                 stdout=subprocess.PIPE, text=True)
        children.append((name, child, master))
    for name, child, _ in children:
        line = child.stdout.readline().strip()
        if line != "ready":
            print("# %s %s: did not start (%r)" % (name, medium, line))
            return
    if medium != "pty":
        time.sleep(0.5)  # ser2net opens its pty once the client is connected

    def feed(master):
        """Writes the whole stream to one master."""
        view = memoryview(data)
        while view:
            view = view[os.write(master, view[:65536]):]

    feeders = [threading.Thread(target=feed, args=(m,)) for _, _, m in children]
    for f in feeders:
        f.start()
    for name, child, _ in children:
        out = child.stdout.readline().split()
        child.wait(180)
        if not out or out[0] != "done":
            print("# %s %s: failed" % (name, medium))
            continue
        got, bad, cpu, wall = int(out[1]), int(out[2]), float(out[3]), float(out[4])
        mb = got / 1e6
        rows.append((name, medium, mb / wall if wall else 0.0, cpu / mb if mb else 0.0, got == total and bad < 0))
    for f in feeders:
        f.join(180)


def main():
    """Runs the rows and prints the table; 1 when a stream came damaged."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=float, default=20.0, help="MB per client on the pty pairs")
    parser.add_argument("--quick", action="store_true", help="a short run, to show it works")
    args = parser.parse_args()
    total = int((1 if args.quick else args.mb) * 1e6)
    have_pyserial = subprocess.call([sys.executable, "-c", "import serial"],
                                    stderr=subprocess.DEVNULL) == 0
    if not have_pyserial:
        print("# note: the pyserial rows are skipped, no pyserial for %s" % sys.executable)
    rows = []

    ptys = [make_pty(), make_pty()]
    clients = [("uartix", "uartix", ptys[0][2], ptys[0][0])]
    if have_pyserial:
        clients.append(("pyserial", "serial", ptys[1][2], ptys[1][0]))
    run_pair(rows, "pty", total, clients)

    if shutil.which("ser2net"):
        net_ptys = [make_pty(), make_pty()]
        servers = [start_ser2net(p[2]) for p in net_ptys]
        clients = [("uartix", "uartix", servers[0][1], net_ptys[0][0])]
        if have_pyserial:
            # ser2net acknowledges no SET-CONTROL for a pty, and pyserial's
            # open() waits for one unless told not to.
            clients.append(("pyserial", "serial", servers[1][1] + "?ign_set_control", net_ptys[1][0]))
        run_pair(rows, "rfc2217", total // 4, clients)
        for server, _ in servers:
            server.terminate()
            server.wait(10)
    else:
        print("# note: the rfc2217 rows are skipped, no ser2net")

    print("%-10s %-8s %10s %12s %s" % ("client", "medium", "MB/s", "CPU s/MB", "intact"))
    for name, medium, rate, cpu, intact in rows:
        print("%-10s %-8s %10.2f %12.4f %s" % (name, medium, rate, cpu, "yes" if intact else "NO"))
    return 0 if rows and all(r[4] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
