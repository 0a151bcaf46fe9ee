#!/usr/bin/env python3
"""Runs the guest tests inside a QEMU machine with real serial drivers.

The machine has two 16550A UARTs (ttyS1 behind a Telnet socket, so that a
break can be sent into its receiver; ttyS2 behind a plain socket whose far
end echoes), QEMU's FTDI adapter on an xHCI controller (ttyUSB0, its far end
echoing too), a second FTDI adapter of another serial number that is plugged
only when a test asks (its far end echoes nothing and counts what it gets),
and the guest makes a CDC-ACM pair itself with the USB gadget loop
(dummy_hcd and g_serial). ttyS0 is the guest's console: the test
program's output comes back on it, with the cue lines through which the
tests ask this harness to act (unplug or re-plug the FTDI adapter through QMP,
pull it or push it back by closing or reconnecting its line, send a break,
send XOFF or XON, report the UARTs' traced register writes on ttyS1).

Each guest case's outcome and output are stored under --results, one file
per case, for the ctest entries that report them (guest_result.sh).

Usage: run_guest.py --binary TESTS --results DIR --cache DIR [--filter GTEST_FILTER]
"""
import argparse
import glob
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

# The stage's guest, as a whole, may not take longer than this.
GUEST_TIME_LIMIT_S = int(os.environ.get("UARTIX_GUEST_TIME_LIMIT", "240"))

# Loaded in an order worked out from each module's depends= field.
MODULES = ["usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio", "cdc-acm",
           "libcomposite", "u_serial", "usb_f_acm", "dummy_hcd", "g_serial"]
# Loaded by the boot script; g_serial is the tests' to load with the
# identity they choose, and to remove for an unplug.
BOOT_MODULES = [m for m in MODULES if m != "g_serial"]

FTDI_SERIAL = "UARTIX-FT1"
OTHER_FTDI_SERIAL = "UARTIX-FT2"
QEMU_CRASHED = 75  # main()'s result when the emulator died by a signal
CUE = "@@uartix-cue "
DONE = "@@uartix-done "


def log(text):
    print("run_guest: " + text, flush=True)


def cannot_run(why):
    """One line on why the stage cannot run here and how to leave it out."""
    raise SystemExit("run_guest: the guest stage cannot run: " + why +
                     " (scripts/deps.sh --guest installs what it needs;"
                     " ./scripts/test.sh --no-guest leaves the stage out)")


# ---------------------------------------------------------------------------
# The kernel and the root file system


def kernel_package():
    """The package that Debian's linux-image-amd64 stands for now."""
    try:
        out = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], check=True,
                             capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        cannot_run("apt-cache cannot name the guest's kernel (%s)" % e)
    for line in out.splitlines():
        m = re.match(r"\s*Depends:\s*(linux-image-\S+)", line)
        if m:
            return m.group(1)
    cannot_run("apt-cache names no kernel for linux-image-amd64 (no package lists? run apt-get update)")


def fetch_kernel(cache):
    """Unpacks the kernel package into the cache once; its root folder. The
    cache is the user's, shared by every clone: one fetch at a time."""
    import fcntl
    os.makedirs(cache, exist_ok=True)
    root = os.path.join(cache, "kernel-root")
    with open(os.path.join(cache, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if glob.glob(os.path.join(root, "boot", "vmlinuz-*")):
            return root
        return unpack_kernel(cache, root)


def unpack_kernel(cache, root):
    package = kernel_package()
    log("fetching %s (about 70 MB, once: it is kept in %s)" % (package, cache))
    fetch = ["apt-get", "download", "-q", package]
    try:
        if subprocess.run(fetch, cwd=cache, stdout=subprocess.DEVNULL).returncode != 0:
            # Package lists older than the archive name a kernel it no longer has.
            log("the package lists are out of date: apt-get update, then fetching again")
            as_root = [] if os.geteuid() == 0 else ["sudo"]
            subprocess.run(as_root + ["apt-get", "update", "-qq"], check=True)
            package = kernel_package()
            fetch[-1] = package
            subprocess.run(fetch, cwd=cache, check=True, stdout=subprocess.DEVNULL)
    except (OSError, subprocess.CalledProcessError) as e:
        cannot_run("the kernel package could not be fetched (%s)" % e)
    log("unpacking " + package)
    debs = glob.glob(os.path.join(cache, package + "_*.deb"))
    if not debs:
        raise SystemExit("run_guest: apt-get download left no " + package)
    staging = root + ".part"
    shutil.rmtree(staging, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-x", debs[0], staging], check=True)
    for deb in debs:
        os.remove(deb)
    os.rename(staging, root)
    return root


def module_files(root):
    """name -> path of every module of the unpacked kernel (- and _ alike)."""
    found = {}
    for path in glob.glob(os.path.join(root, "lib", "modules", "*", "kernel", "**", "*.ko*"),
                          recursive=True):
        name = os.path.basename(path).split(".ko")[0]
        found[name.replace("-", "_")] = path
    return found


def module_bytes(path):
    if path.endswith(".xz"):
        return subprocess.run(["xz", "-dc", path], check=True, capture_output=True).stdout
    if path.endswith(".zst"):
        return subprocess.run(["zstd", "-dc", path], check=True, capture_output=True).stdout
    with open(path, "rb") as f:
        return f.read()


def depends_of(data):
    # .modinfo holds NUL-separated key=value strings.
    m = re.search(rb"(?:^|\0)depends=([^\0]*)", data)
    if not m or not m.group(1):
        return []
    return [d.decode().replace("-", "_") for d in m.group(1).split(b",") if d]


def load_order(files, wanted):
    """The modules @p wanted and what they depend on, each after its dependencies."""
    order, seen, contents = [], set(), {}

    def visit(name, chain):
        if name in seen:
            return
        if name in chain:
            raise SystemExit("run_guest: modules depend on each other: " + " ".join(chain))
        if name not in files:
            raise SystemExit("run_guest: the kernel has no module " + name)
        contents[name] = module_bytes(files[name])
        for dep in depends_of(contents[name]):
            visit(dep, chain + [name])
        seen.add(name)
        order.append(name)

    for name in wanted:
        visit(name.replace("-", "_"), [])
    return order, contents


def shared_libraries(binary):
    """The files the dynamic loader needs for @p binary (paths as ldd resolves them)."""
    out = subprocess.run(["ldd", binary], check=True, capture_output=True, text=True).stdout
    paths = []
    for line in out.splitlines():
        m = re.search(r"(?:=>\s*)?(/\S+)\s+\(0x", line)
        if m:
            paths.append(m.group(1))
    return paths


INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /tmp /run && mount -t tmpfs tmp /tmp
for m in $(cat /etc/uartix-modules); do
    insmod /lib/modules/$m.ko || echo "@@uartix-boot insmod $m failed"
done
# The FTDI adapter enumerates on its own time.
i=0
while [ ! -e /dev/ttyUSB0 ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
filter=$(sed -n 's/.*uartix.filter=\([^ ]*\).*/\1/p' /proc/cmdline)
echo "@@uartix-boot running the tests"
cd /tmp
UARTIX_GUEST_MODULES=/lib/modules UARTIX_GUEST_FTDI_SERIAL=@FTDI@ \
    UARTIX_GUEST_OTHER_FTDI_SERIAL=@OTHER_FTDI@ \
    /bin/uartix_guest_tests --gtest_color=no "--gtest_filter=$filter"
echo "@@uartix-done $?"
poweroff -f
"""


def build_initramfs(binary, kernel_root, work):
    files = module_files(kernel_root)
    order, contents = load_order(files, MODULES)
    boot = [m for m in order if m != "g_serial"]
    tree = os.path.join(work, "root")
    for d in ["bin", "dev", "proc", "sys", "etc", "lib/modules", "tmp"]:
        os.makedirs(os.path.join(tree, d), exist_ok=True)
    shutil.copy2(shutil.which("busybox") or "/bin/busybox", os.path.join(tree, "bin", "busybox"))
    for name in order:
        with open(os.path.join(tree, "lib", "modules", name + ".ko"), "wb") as f:
            f.write(contents[name])
    with open(os.path.join(tree, "etc", "uartix-modules"), "w") as f:
        f.write("\n".join(boot) + "\n")
    shutil.copy2(binary, os.path.join(tree, "bin", "uartix_guest_tests"))
    for lib in shared_libraries(binary):
        # The system's libraries where the loader looks; the build's own
        # (libuartix) in /lib too, since the guest mounts a tmpfs on /tmp
        # and a checkout may live under it.
        system = lib.startswith(("/lib/", "/lib64/", "/usr/lib/"))
        dest = os.path.join(tree, lib.lstrip("/") if system else os.path.join("lib", os.path.basename(lib)))
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy2(os.path.realpath(lib), dest)
    init = os.path.join(tree, "init")
    with open(init, "w") as f:
        f.write(INIT.replace("@FTDI@", FTDI_SERIAL).replace("@OTHER_FTDI@", OTHER_FTDI_SERIAL))
    os.chmod(init, 0o755)
    image = os.path.join(work, "initramfs.cpio.gz")
    listing = subprocess.run(["find", "."], cwd=tree, check=True, capture_output=True).stdout
    with open(image, "wb") as out:
        cpio = subprocess.Popen(["cpio", "-o", "-H", "newc", "--quiet"], cwd=tree,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        gz = subprocess.Popen(["gzip", "-1"], stdin=cpio.stdout, stdout=out)
        cpio.stdout.close()
        cpio.communicate(listing)
        gz.wait()
        if cpio.returncode != 0 or gz.returncode != 0:
            raise SystemExit("run_guest: building the initramfs failed")
    return image


# ---------------------------------------------------------------------------
# The host side of the guest's lines


def connect_unix(path, deadline):
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class Line(threading.Thread):
    """The far end of one guest line: reads all, and echoes what fits.

    Never blocks on a send, so that a guest side which stopped reading
    cannot stall QEMU's writes into this end."""

    def __init__(self, sock, echo, telnet):
        super().__init__(daemon=True)
        self.sock, self.echo, self.telnet = sock, echo, telnet
        self.sock.setblocking(False)
        self.lock = threading.Lock()
        self.stopped = False
        self.owed = b""  # echoed bytes QEMU's side has not taken yet
        self.received = 0  # data bytes that came from the guest

    def send(self, data):
        with self.lock:
            self.sock.sendall(data)

    def send_break(self):
        with self.lock:
            self.sock.sendall(b"\xff\xf3")  # Telnet IAC BREAK

    # What the echo may hold back while QEMU's side takes no more: enough
    # for any one test's burst, bounded for a guest that stopped reading.
    MOST_OWED = 4 << 20

    def flush(self):
        with self.lock:
            while self.owed:
                try:
                    n = self.sock.send(self.owed)
                except BlockingIOError:
                    return
                except OSError:
                    self.owed = b""
                    return
                self.owed = self.owed[n:]

    def run(self):
        pending = b""
        while not self.stopped:
            try:
                r, w, _ = select.select([self.sock], [self.sock] if self.owed else [], [], 0.2)
            except (OSError, ValueError):
                return
            if w:
                self.flush()
            if not r:
                continue
            try:
                data = self.sock.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                return
            if not data:
                return
            if self.telnet:
                # Options QEMU offers are refused silently; only data is echoed.
                data = pending + data
                pending = b""
                out = bytearray()
                i = 0
                while i < len(data):
                    if data[i] != 0xFF:
                        out.append(data[i])
                        i += 1
                    elif i + 1 >= len(data):
                        pending = data[i:]
                        break
                    elif data[i + 1] == 0xFF:
                        out.append(0xFF)
                        i += 2
                    elif data[i + 1] in (0xFB, 0xFC, 0xFD, 0xFE):
                        if i + 2 >= len(data):
                            pending = data[i:]
                            break
                        i += 3
                    else:
                        i += 2
                data = bytes(out)
            self.received += len(data)
            if self.echo and data:
                if self.telnet:
                    data = data.replace(b"\xff", b"\xff\xff")
                # Kept in order until QEMU's side takes it: a partial send
                # must not drop the middle of a stream.
                with self.lock:
                    if len(self.owed) + len(data) <= self.MOST_OWED:
                        self.owed += data
                self.flush()


class Qmp:
    def __init__(self, path, deadline):
        self.sock = connect_unix(path, deadline)
        self.file = self.sock.makefile("rwb", buffering=0)
        self.events = []
        self._read()  # greeting
        self.command("qmp_capabilities")

    def _read(self):
        line = self.file.readline()
        if not line:
            raise SystemExit("run_guest: QMP closed")
        return json.loads(line)

    def command(self, name, **arguments):
        msg = {"execute": name}
        if arguments:
            msg["arguments"] = arguments
        self.file.write(json.dumps(msg).encode() + b"\n")
        while True:
            reply = self._read()
            if "event" in reply:
                self.events.append(reply)
                continue
            if "error" in reply:
                raise RuntimeError("QMP %s: %s" % (name, reply["error"]))
            return reply.get("return")

    def wait_event(self, name, device, timeout):
        deadline = time.monotonic() + timeout
        while True:
            for e in self.events:
                if e["event"] == name and e.get("data", {}).get("device") == device:
                    self.events.remove(e)
                    return True
            if time.monotonic() > deadline:
                return False
            self.sock.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                self.events.append(self._read())
            except socket.timeout:
                return False
            finally:
                self.sock.settimeout(None)


# ---------------------------------------------------------------------------
# The UARTs' register writes, as QEMU traces them

# A guest case brackets what it does with writes of these values to a UART's
# scratch register, then asks for the writes in between (cue "uart-writes").
# QEMU's trace names the register, not the UART: the case keeps the other
# UARTs still meanwhile. The console's own writes go to the data and
# interrupt registers only, which are left out.
TRACE_BEGIN, TRACE_END = 0xC3, 0x3C
TRACED_REGISTERS = (4, 7)  # modem control, scratch
TRACE_LINE = re.compile(r"(?:@(\d+)\.(\d+):)?serial_write write addr 0x([0-9a-f]+) val 0x([0-9a-f]+)")


def uart_writes(path, timeout=30):
    """The traced writes from the last begin marker to the end marker after
    it, as words "RR=VV@US" (register, value, host microseconds since the
    marker), waiting for the end marker to reach the file; None without it."""
    deadline = time.monotonic() + timeout
    while True:
        writes, ended = [], False
        with open(path, errors="replace") as f:
            for line in f:
                m = TRACE_LINE.search(line)
                if not m:
                    continue
                register, value = int(m.group(3), 16), int(m.group(4), 16)
                if register not in TRACED_REGISTERS:
                    continue
                at = int(m.group(1)) * 1000000 + int(m.group(2)) if m.group(1) else 0
                if register == 7 and value == TRACE_BEGIN:
                    writes, ended = [], False
                if not ended:
                    writes.append((register, value, at))
                if register == 7 and value == TRACE_END:
                    ended = True
        if ended and writes and writes[0][1] == TRACE_BEGIN:
            start = writes[0][2]
            return " ".join("%d=%02x@%d" % (r, v, max(0, t - start)) for r, v, t in writes)
        if time.monotonic() > deadline:
            return None
        time.sleep(0.1)


# ---------------------------------------------------------------------------
# One run


class Results:
    """Splits the test program's output into one record per case."""

    def __init__(self, folder):
        self.folder = folder
        self.current = None
        self.lines = []
        self.finished = set()

    def feed(self, line):
        m = re.match(r"\[ RUN      \] (\S+)", line)
        if m:
            self.current, self.lines = m.group(1), [line]
            return
        if self.current is None:
            return
        self.lines.append(line)
        m = re.match(r"\[ +(OK|FAILED|SKIPPED) +\] (\S+)", line)
        if m and m.group(2) == self.current:
            outcome = {"OK": "passed", "FAILED": "failed", "SKIPPED": "skipped"}[m.group(1)]
            with open(os.path.join(self.folder, self.current + ".log"), "w") as f:
                f.write("\n".join(self.lines) + "\n")
            with open(os.path.join(self.folder, self.current + ".outcome"), "w") as f:
                f.write(outcome + "\n")
            self.finished.add(self.current)
            self.current = None

    def unfinished(self, why):
        if self.current is not None:
            with open(os.path.join(self.folder, self.current + ".log"), "w") as f:
                f.write("\n".join(self.lines) + "\n" + why + "\n")
            with open(os.path.join(self.folder, self.current + ".outcome"), "w") as f:
                f.write("failed\n")


def listed_cases(binary, gtest_filter):
    out = subprocess.run([binary, "--gtest_list_tests", "--gtest_filter=" + gtest_filter],
                         check=True, capture_output=True, text=True).stdout
    cases, suite = [], None
    for line in out.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            suite = line.split()[0]
        else:
            cases.append(suite + line.split()[0])
    return cases


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary")
    ap.add_argument("--results")
    ap.add_argument("--cache", required=True)
    ap.add_argument("--filter", default=os.environ.get("UARTIX_GUEST_FILTER", "*"))
    ap.add_argument("--fetch-only", action="store_true",
                    help="fetch the kernel into the cache, if it is not there yet, and stop")
    args = ap.parse_args()
    if args.fetch_only:
        fetch_kernel(args.cache)
        return 0

    started = time.monotonic()
    gtest_filter = args.filter
    shutil.rmtree(args.results, ignore_errors=True)
    os.makedirs(args.results)
    cases = listed_cases(args.binary, gtest_filter)
    # What this run asked for: a listed case without an outcome failed.
    with open(os.path.join(args.results, "manifest"), "w") as f:
        f.write("\n".join(cases) + "\n")

    for tool in ["qemu-system-x86_64", "dpkg-deb", "cpio", "busybox"]:
        if shutil.which(tool) is None and not (tool == "busybox" and os.path.exists("/bin/busybox")):
            cannot_run(tool + " is not on PATH")
    kernel_root = fetch_kernel(args.cache)
    work = tempfile.mkdtemp(prefix="uartix-guest-")
    try:
        log("building the guest's root file system")
        image = build_initramfs(args.binary, kernel_root, work)
        kernel = sorted(glob.glob(os.path.join(kernel_root, "boot", "vmlinuz-*")))[-1]
        sock = lambda name: os.path.join(work, name)
        cmd = [
            shutil.which("qemu-system-x86_64") or "qemu-system-x86_64",
            "-accel", "tcg", "-cpu", "max", "-smp", "2", "-m", "512",
            "-nodefaults", "-display", "none", "-no-reboot", "-nic", "none",
            "-chardev", "stdio,id=console,signal=off",
            "-serial", "chardev:console",
            "-chardev", "socket,id=brk,path=%s,server=on,wait=off,telnet=on" % sock("ttyS1"),
            "-serial", "chardev:brk",
            "-chardev", "socket,id=echo,path=%s,server=on,wait=off" % sock("ttyS2"),
            "-serial", "chardev:echo",
            "-device", "qemu-xhci,id=xhci",
            "-chardev", "socket,id=ftdichr,path=%s,server=on,wait=off" % sock("ftdi"),
            # Attached while the harness holds its line, so that closing
            # the line is a pull.
            "-device", "usb-serial,id=ftdi0,bus=xhci.0,chardev=ftdichr,serial=%s" % FTDI_SERIAL,
            # The other adapter's line; the adapter itself comes with a cue.
            "-chardev", "socket,id=otherchr,path=%s,server=on,wait=off" % sock("other"),
            "-qmp", "unix:%s,server=on,wait=off" % sock("qmp"),
            # Every UART register write, for the cases that read them back.
            "-msg", "timestamp=on",
            "-trace", "enable=serial_write,file=%s" % sock("uart-writes.trace"),
            "-kernel", kernel, "-initrd", image,
            "-append", "console=ttyS0,115200 quiet loglevel=1 panic=-1 uartix.filter=" + gtest_filter,
        ]
        log("booting (software emulation: about 20 s to boot and run %d cases)" % len(cases))
        qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        lines = {
            "ttyS1": Line(connect_unix(sock("ttyS1"), deadline), echo=False, telnet=True),
            "ttyS2": Line(connect_unix(sock("ttyS2"), deadline), echo=True, telnet=False),
            "ftdi": Line(connect_unix(sock("ftdi"), deadline), echo=True, telnet=False),
            "other": Line(connect_unix(sock("other"), deadline), echo=False, telnet=False),
        }
        for line in lines.values():
            line.start()
        qmp = Qmp(sock("qmp"), deadline)

        def act(cue):
            log("cue: " + cue)
            if cue == "break-ttyS1":
                lines["ttyS1"].send_break()
            elif cue in ("xoff-ttyS1", "xon-ttyS1"):
                # Flow control from the far end, which echoes nothing here
                # (IXANY would take any byte for XON): holds the transmitter.
                lines["ttyS1"].send(b"\x13" if cue == "xoff-ttyS1" else b"\x11")
            elif cue == "ftdi-unplug":
                qmp.command("device_del", id="ftdi0")
                if not qmp.wait_event("DEVICE_DELETED", "ftdi0", 30):
                    log("the FTDI adapter was not deleted in 30 s")
            elif cue == "ftdi-replug":
                qmp.command("device_add", driver="usb-serial", id="ftdi0", bus="xhci.0",
                            chardev="ftdichr", serial=FTDI_SERIAL)
            elif cue == "other-ftdi-plug":
                qmp.command("device_add", driver="usb-serial", id="ftdi1", bus="xhci.0",
                            chardev="otherchr", serial=OTHER_FTDI_SERIAL)
            elif cue == "other-ftdi-unplug":
                qmp.command("device_del", id="ftdi1")
                if not qmp.wait_event("DEVICE_DELETED", "ftdi1", 30):
                    log("the other FTDI adapter was not deleted in 30 s")
            elif cue == "other-ftdi-tell":
                # What the other adapter's far end has had from the guest,
                # sent back down its own line.
                lines["other"].send(b"got %d\n" % lines["other"].received)
            elif cue == "ftdi-quiet":
                # The far end stops echoing: QEMU 7.2 may crash when the
                # adapter leaves the bus with bytes coming in from its line.
                lines["ftdi"].echo = False
            elif cue == "ftdi-pull":
                # Closing the adapter's line detaches it from the bus, with
                # the guest's bytes in flight; device_del in QEMU 7.2 does
                # not survive that (it crashes on the packets under way).
                lines["ftdi"].stopped = True
                lines["ftdi"].join()
                lines["ftdi"].sock.close()
            elif cue == "ftdi-push":
                lines["ftdi"] = Line(connect_unix(sock("ftdi"), time.monotonic() + 10),
                                     echo=True, telnet=False)
                lines["ftdi"].start()
            elif cue == "uart-writes":
                # Answered on ttyS1's receiver, one line, which the case reads.
                report = uart_writes(sock("uart-writes.trace"))
                lines["ttyS1"].send(("uart-writes %s\n" % (report if report is not None else "none")).encode())
            else:
                log("unknown cue " + cue)

        results = Results(args.results)
        exit_code = None
        timed_out = threading.Event()

        def stop_guest():
            timed_out.set()
            qemu.kill()

        killer = threading.Timer(GUEST_TIME_LIMIT_S, stop_guest)
        killer.start()
        transcript = open(os.path.join(args.results, "console.log"), "w")
        try:
            for raw in qemu.stdout:
                text = raw.decode("utf-8", "replace").rstrip("\r\n").replace("\r", "")
                transcript.write(text + "\n")
                if text.startswith(CUE):
                    try:
                        act(text[len(CUE):].strip())
                    except Exception as e:  # the guest case waiting for it fails
                        log("cue failed: %s" % e)
                    continue
                if text.startswith(DONE):
                    exit_code = int(text[len(DONE):].strip() or "1")
                results.feed(text)
        finally:
            killer.cancel()
            transcript.close()
            qemu.wait()
            if qemu.returncode not in (0, None):
                log("qemu exited with %s" % qemu.returncode)
            for line in lines.values():
                line.stopped = True
        elapsed = time.monotonic() - started
        if exit_code is None and qemu.returncode < 0 and not timed_out.is_set():
            log("QEMU itself crashed (signal %d, %.0f s)" % (-qemu.returncode, elapsed))
            return QEMU_CRASHED
        if exit_code is None:
            results.unfinished("the guest stopped before the case ended")
            log("the guest ended without finishing the tests (%.0f s); console: %s"
                % (elapsed, os.path.join(args.results, "console.log")))
            return 1
        missing = [c for c in cases if c not in results.finished]
        log("%d of %d cases reported, guest program exit %d, %.0f s"
            % (len(results.finished), len(cases), exit_code, elapsed))
        if missing:
            log("no outcome for: " + " ".join(missing))
            return 1
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    status = main()
    if status == QEMU_CRASHED:
        # An emulator fault, not a guest case's: QEMU 7.2 now and then dies
        # on a USB detach. One more boot; a second crash fails the stage.
        log("booting once more")
        status = main()
    sys.exit(1 if status == QEMU_CRASHED else status)
