"""uartix.Watcher: ports that come and go, through callbacks and the iterator."""

import os
import threading
import tty

import uartix

DEADLINE = 20.0


def test_watcher_reports_a_pty_that_comes_and_goes():
    appeared, gone = threading.Event(), threading.Event()
    seen = {}

    def on_appeared(info):
        if info.device == seen.get("path"):
            appeared.set()

    def on_disappeared(info):
        if info.device == seen.get("path"):
            gone.set()

    with uartix.Watcher(on_appeared, on_disappeared) as watcher:
        master, slave = os.openpty()
        tty.setraw(master)
        seen["path"] = os.ttyname(slave)
        # Another process's pty of the same number may have been the one
        # reported first: wait for ours in the events and in the view.
        kinds = []
        for kind, info in watcher.events(timeout=DEADLINE):
            if info.device == seen["path"]:
                kinds.append(kind)
                if kind == "appeared":
                    break
        assert kinds[-1:] == ["appeared"]
        assert appeared.wait(DEADLINE)
        assert seen["path"] in [p.device for p in watcher.ports()]
        os.close(slave)
        os.close(master)
        assert gone.wait(DEADLINE)
        assert seen["path"] not in [p.device for p in watcher.ports()]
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
