# pyserial's rfc2217:// client for the network phase of uartix_bench, which
# runs it as: python3 pyserial_client.py URL WARMUP TRIPS TOTAL. It does the
# same round trips as the library's client, then takes the same stream; it
# answers in lines: "rtt P50 P99 MAX", "ready" (then waits for a line on
# its input), "throughput MB_PER_S GOT FIRST_BAD", or "error ...".
# Byte i of the stream is (i * 131 + 7) & 0xFF, as patternByte() in Pattern.h.
import sys, time
import serial

url, warmup, trips, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
port = serial.serial_for_url(url, baudrate=115200, timeout=0.5)
for attempt in range(20):
    port.write(b'\x01')
    if port.read(1) == b'\x01':
        break
else:
    print('error nothing came back', flush=True)
    sys.exit(1)
time.sleep(0.1)
port.reset_input_buffer()
port.timeout = 2
samples = []
for i in range(warmup + trips):
    out = bytes([(i * 131 + 7) & 0xFF])
    t0 = time.perf_counter()
    port.write(out)
    back = port.read(1)
    t = (time.perf_counter() - t0) * 1e6
    if back != out:
        print('error no echo, or a wrong one, at trip %d' % i, flush=True)
        sys.exit(1)
    if i >= warmup:
        samples.append(t)
samples.sort()
pick = lambda q: samples[min(int(q * (len(samples) - 1) + 0.5), len(samples) - 1)]
print('rtt %f %f %f' % (pick(0.5), pick(0.99), samples[-1]), flush=True)
expected = bytes((i * 131 + 7) & 0xFF for i in range(total))
print('ready', flush=True)
sys.stdin.readline()
t0 = time.perf_counter()
got, bad = 0, -1
while got < total and time.perf_counter() - t0 < 120:
    chunk = port.read(max(1, min(port.in_waiting, total - got)))
    if bad < 0 and chunk != expected[got:got + len(chunk)]:
        bad = got + next(k for k in range(len(chunk)) if chunk[k] != expected[got + k])
    got += len(chunk)
t = time.perf_counter() - t0
print('throughput %f %d %d' % (total / 1e6 / t, got, bad), flush=True)
port.close()
