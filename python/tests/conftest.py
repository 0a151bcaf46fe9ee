"""Fixtures for the uartix package's tests: pseudo-terminal pairs."""

import os
import tty

import pytest


class PtyPair:
    """A raw pseudo-terminal pair: the test drives ``master``, the port
    under test opens ``path``; ``slave`` keeps the line alive and lets the
    test read the line's settings."""

    def __init__(self):
        """Opens the pair, both ends raw."""
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)

    def hang_up(self):
        """Closes the far end, as a pulled cable would."""
        if self.master >= 0:
            os.close(self.master)
            self.master = -1

    def read_master(self, count, deadline=10.0):
        """Exactly ``count`` bytes from the far end, or what came in time."""
        import select
        import time

        out = b""
        end = time.monotonic() + deadline
        while len(out) < count and time.monotonic() < end:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                out += os.read(self.master, count - len(out))
        return out

    def close(self):
        """Closes both ends."""
        self.hang_up()
        os.close(self.slave)


@pytest.fixture
def pty():
    """A raw pseudo-terminal pair, closed after the test."""
    pair = PtyPair()
    yield pair
    pair.close()


@pytest.fixture
def make_pty():
    """Makes as many raw pseudo-terminal pairs as a test needs."""
    pairs = []

    def make():
        """A new raw pair, closed after the test."""
        pairs.append(PtyPair())
        return pairs[-1]

    yield make
    for pair in pairs:
        pair.close()
