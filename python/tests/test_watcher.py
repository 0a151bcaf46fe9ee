"""uartix.Watcher: ports that come and go, through callbacks and the iterator."""

import os
import threading
import tty

import uartix

DEADLINE = 20.0


def test_watcher_reports_a_pty_that_comes_and_goes():
    # Every report is kept, since ours may come before its path is known
    # here, and other tests' ptys come and go meanwhile (with our number,
    # once ours is gone).
    lock = threading.Lock()
    appearances, departures = [], []
    changed = threading.Condition(lock)

    def on_appeared(info):
        with changed:
            appearances.append(info.device)
            changed.notify_all()

    def on_disappeared(info):
        with changed:
            departures.append(info.device)
            changed.notify_all()

    def wait_until(done):
        with changed:
            return changed.wait_for(done, DEADLINE)

    with uartix.Watcher(on_appeared, on_disappeared) as watcher:
        master, slave = os.openpty()
        tty.setraw(master)
        path = os.ttyname(slave)
        kinds = []
        for kind, info in watcher.events(timeout=DEADLINE):
            if info.device == path:
                kinds.append(kind)
                if kind == "appeared":
                    break
        assert kinds[-1:] == ["appeared"]
        assert wait_until(lambda: path in appearances)
        assert path in [p.device for p in watcher.ports()]
        os.close(slave)
        os.close(master)
        assert wait_until(lambda: path in departures)
        with lock:
            reused = appearances.count(path) > 1
        assert reused or path not in [p.device for p in watcher.ports()]
    assert not watcher.is_running


def test_a_callback_that_stops_its_watcher_does_not_deadlock():
    stopped = threading.Event()

    def on_appeared(info):
        watcher.stop()
        stopped.set()

    watcher = uartix.Watcher(on_appeared)
    master, slave = os.openpty()
    try:
        assert stopped.wait(DEADLINE)
    finally:
        os.close(slave)
        os.close(master)
    watcher.stop()
    assert not watcher.is_running
