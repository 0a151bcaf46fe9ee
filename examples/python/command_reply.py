"""Sends a command and prints its reply, which ends in "\\r\\n", waiting at
most one second for all of it.   usage: command_reply.py PORT [COMMAND]"""
import sys

import uartix

port = uartix.Serial(sys.argv[1] if len(sys.argv) > 1 else "/dev/ttyUSB0", timeout=1)
port.write((sys.argv[2] if len(sys.argv) > 2 else "*IDN?").encode() + b"\r\n")
reply = port.read_until(b"\r\n")
sys.exit(print(reply.decode(), end="") if reply.endswith(b"\r\n") else "no reply")
