#!/usr/bin/env python3
"""pyserial's rfc2217:// client against a served port: sets every line
setting, DTR, RTS and break, purges, reads the carrier, says "configured", then on a line of
standard input goes back to 8N1, says "moving" and moves SIZE bytes each way and says "ok" when what came is
exactly what the far end sent."""
import sys
import threading

import serial


def stream(size, seed):
    # The same sequence as the C++ side's: a linear congruential byte stream.
    out = bytearray(size)
    state = seed
    for i in range(size):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (state >> 16) & 0xFF
    return bytes(out)


def main():
    port, size = int(sys.argv[1]), int(sys.argv[2])
    s = serial.serial_for_url("rfc2217://127.0.0.1:%d" % port, baudrate=57600, bytesize=serial.SEVENBITS,
                              parity=serial.PARITY_EVEN, stopbits=serial.STOPBITS_TWO, rtscts=True, timeout=5)
    s.dtr = False
    s.rts = False
    s.dtr = True
    s.break_condition = True
    s.break_condition = False
    s.reset_input_buffer()
    s.reset_output_buffer()
    # pyserial reads the carrier from the server's last NOTIFY-MODEMSTATE
    # and fails when none came; a pty's is on.
    print("configured" if s.cd else "configured, no carrier", flush=True)
    sys.stdin.readline()
    # Back to what carries every byte, with the handshake on.
    s.bytesize = serial.EIGHTBITS
    s.parity = serial.PARITY_NONE
    s.stopbits = serial.STOPBITS_ONE
    s.baudrate = 115200
    print("moving", flush=True)
    up = stream(size, 2)
    writer = threading.Thread(target=lambda: s.write(up))
    writer.start()
    got = bytearray()
    idle = 0
    while len(got) < size and idle < 12:
        chunk = s.read(size - len(got))
        idle = 0 if chunk else idle + 1
        got += chunk
    writer.join()
    s.flush()
    print("ok" if bytes(got) == stream(size, 1) else "bad: %d of %d" % (len(got), size), flush=True)
    sys.stdin.readline()
    s.close()


if __name__ == "__main__":
    main()
