"""Prints the NMEA sentences of a GPS receiver, one whole sentence per line,
however the bytes arrive.   usage: nmea_lines.py PORT"""
import sys

import uartix

port = uartix.Serial(sys.argv[1] if len(sys.argv) > 1 else "/dev/ttyUSB0", 4800)
while True:
    print(port.read_until(b"\r\n")[:-2].decode("ascii", "replace"), flush=True)
