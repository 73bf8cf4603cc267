#!/usr/bin/python3
"""Sends a file by XMODEM, checksum variant, 128-byte blocks, with Debian's xmodem package, over
the terminal on its standard input and output: the second real sender of the recorder's
end-to-end tests.

Usage: xmodem_send.py FILE TIMEOUT
TIMEOUT is how many seconds it waits for an answer to a block before it sends the block again:
less than the recorder's 10 s wait for the next block, so that a lost ACK is mended by the
sender, and more than the recorder's second of quiet before its NAK, so that a damaged block is
mended by the recorder. Exit status 0 when the end of transmission was acknowledged.
"""

import os
import select
import sys
import termios
import tty

from xmodem import XMODEM


def getc(size, timeout=1):
    ready, _, _ = select.select([0], [], [], timeout)
    if not ready:
        return None
    return os.read(0, size) or None


def putc(data, timeout=1):
    os.write(1, data)
    return len(data)


def main():
    path, timeout = sys.argv[1], float(sys.argv[2])
    # Raw, as a calculator's port is: no echo, no line editing, no translation of any byte.
    tty.setraw(0, termios.TCSANOW)
    with open(path, "rb") as stream:
        sent = XMODEM(getc, putc, mode="xmodem").send(stream, retry=16, timeout=timeout,
                                                      quiet=True)
    sys.exit(0 if sent else 1)


main()
