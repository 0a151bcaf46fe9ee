"""Prints each Modbus RTU frame in hexadecimal, one per line. A frame ends
once the line has been quiet for 3.5 character times (1.75 ms above
19200 baud).   usage: modbus_frames.py PORT [BAUD]"""
import sys

import uartix

port = uartix.Serial(None, int(sys.argv[2]) if len(sys.argv) > 2 else 19200)
port.set_read_interval(characters=3.5, modbus_rule=True)  # before the first byte can come
port.port = sys.argv[1] if len(sys.argv) > 1 else "/dev/ttyUSB0"
port.open()
while True:
    print(port.read_frame().hex(), flush=True)
