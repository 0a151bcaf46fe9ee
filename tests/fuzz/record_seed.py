#!/usr/bin/env python3
"""Records what a real RFC 2217 client sends: runs `uartix serve` on a pty,
a loopback proxy in front of it, and a client command against the proxy;
writes the client's bytes to OUT, a seed of fuzz_serverstream's corpus.

    /usr/bin/python3 record_seed.py UARTIX_TOOL OUT pyserial|pyserial-open|gensiot|gensiot-open

Debian's python3 (for its pyserial) and gensiot (gensio-bin); loopback only."""
import os, pty, socket, subprocess, sys, threading, time

tool, out, kind = sys.argv[1], sys.argv[2], sys.argv[3]
master, slave = pty.openpty()
name = os.ttyname(slave)
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); serve_port = srv.getsockname()[1]; srv.close()
server = subprocess.Popen([tool, "serve", name, "--listen", str(serve_port)])
time.sleep(1.0)
lst = socket.socket(); lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
lst.bind(("127.0.0.1", 0)); lst.listen(1); proxy_port = lst.getsockname()[1]
recorded = bytearray()
def drain():
    while True:
        try:
            if not os.read(master, 4096): break
        except OSError: break
threading.Thread(target=drain, daemon=True).start()
def proxy():
    c, _ = lst.accept()
    u = socket.create_connection(("127.0.0.1", serve_port))
    def back():
        while True:
            d = u.recv(4096)
            if not d: break
            c.sendall(d)
        c.close()
    threading.Thread(target=back, daemon=True).start()
    while True:
        d = c.recv(4096)
        if not d: break
        recorded.extend(d); u.sendall(d)
    u.shutdown(socket.SHUT_WR)
def client():
    if kind == "pyserial":
        import serial
        s = serial.serial_for_url("rfc2217://127.0.0.1:%d" % proxy_port, baudrate=57600, bytesize=serial.SEVENBITS,
                                  parity=serial.PARITY_EVEN, stopbits=serial.STOPBITS_TWO, rtscts=True, timeout=2)
        s.dtr = False; s.rts = False; s.dtr = True
        s.break_condition = True; s.break_condition = False
        s.reset_input_buffer(); s.reset_output_buffer()
        s.baudrate = 115200; s.bytesize = serial.EIGHTBITS; s.parity = serial.PARITY_NONE
        s.stopbits = serial.STOPBITS_ONE; s.rtscts = False; s.xonxoff = True
        s.write(b"AT\r\n\xff data \xff\xff end")
        s.flush(); time.sleep(0.5)
        s.close()
    elif kind == "pyserial-open":
        import serial
        s = serial.serial_for_url("rfc2217://127.0.0.1:%d" % proxy_port, timeout=2)
        s.close()
    elif kind.startswith("gensiot"):
        e = "\x1c"
        keys = {"gensiot": e+"s57600\n"+e+"e"+e+"7"+e+"2"+e+"r"+e+"d"+e+"b"+"hello\xff\r\n"+e+"q",
                "gensiot-open": e+"q"}[kind]
        a, b = socket.socketpair()
        g = subprocess.Popen(["/usr/bin/gensiot", "-e", "0x1c", "telnet(rfc2217),tcp,127.0.0.1,%d" % proxy_port],
                             stdin=b.fileno(), stdout=b.fileno())
        threading.Thread(target=lambda: [None for _ in iter(lambda: a.recv(4096), b"")], daemon=True).start()
        time.sleep(1.5)
        try:
            for ch in keys:
                a.sendall(ch.encode("latin-1")); time.sleep(0.15)
            g.wait(10)
        except Exception as err:
            print("gensiot:", err); g.kill()
t = threading.Thread(target=proxy, daemon=True); t.start()
try:
    client()
finally:
    t.join(10)
    server.terminate(); server.wait()
open(out, "wb").write(bytes(recorded))
print(out, len(recorded))

