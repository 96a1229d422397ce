#!/usr/bin/env python3
"""Runs the desktop test machine and plugs its USB sticks as a person would.

Starts QEMU (the command after "--") with a QMP socket, follows the machine's serial console,
and answers the scenario's requests printed there: "VESSIK-PLUG ID..." hot-plugs the stick
image STICKS/ID.img on the xHCI bus, "VESSIK-UNPLUG ID..." pulls it out again (and lets go of
the image file, so the host can read it as the machine left it). Ends when the machine powers
off; kills it and fails after LIMIT seconds.

Usage: desktop-drive.py QMP_SOCKET CONSOLE_LOG STICKS_DIR LIMIT -- qemu-system-x86_64 ARGS...
"""
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time


class Qmp:
    def __init__(self, path, machine, deadline):
        self.sock = None
        while self.sock is None:
            if machine.poll() is not None:
                raise RuntimeError("QEMU ended before its monitor came up")
            if time.monotonic() > deadline:
                raise RuntimeError("QEMU's monitor did not come up")
            try:
                s = socket.socket(socket.AF_UNIX)
                s.connect(path)
                self.sock = s
            except OSError:
                s.close()
                select.select([], [], [], 0.1)
        self.buffer = b""
        self.events = []
        self.read_message()  # the greeting
        self.execute("qmp_capabilities")

    def read_message(self, timeout=None):
        while b"\n" not in self.buffer:
            ready, _, _ = select.select([self.sock], [], [], timeout)
            if not ready:
                return None
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("QEMU's monitor closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def execute(self, command, **arguments):
        self.sock.sendall(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
        while True:
            message = self.read_message()
            if "event" in message:
                self.events.append(message)
            elif "error" in message:
                raise RuntimeError("%s: %s" % (command, message["error"].get("desc")))
            elif "return" in message:
                return message["return"]

    def wait_event(self, name, device, deadline):
        while True:
            for event in self.events:
                if event["event"] == name and event.get("data", {}).get("device") == device:
                    self.events.remove(event)
                    return
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("no %s for %s" % (name, device))
            message = self.read_message(timeout=left)
            if message and "event" in message:
                self.events.append(message)


def plug(qmp, sticks, stick):
    qmp.execute("blockdev-add", driver="raw", **{"node-name": "n-" + stick},
                file={"driver": "file", "filename": os.path.join(sticks, stick + ".img")})
    qmp.execute("device_add", driver="usb-storage", bus="xhci.0", drive="n-" + stick,
                id="d-" + stick, removable=True)
    print("plugged %s" % stick, file=sys.stderr)


def unplug(qmp, stick, deadline):
    qmp.execute("device_del", id="d-" + stick)
    qmp.wait_event("DEVICE_DELETED", "d-" + stick, deadline)
    qmp.execute("blockdev-del", **{"node-name": "n-" + stick})
    print("unplugged %s" % stick, file=sys.stderr)


def main():
    # A test runner's SIGTERM must not leave the machine running: leave through the clean-up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    qmp_path, console, sticks, limit = sys.argv[1:5]
    assert sys.argv[5] == "--"
    command = sys.argv[6:] + ["-qmp", "unix:%s,server=on,wait=off" % qmp_path]
    deadline = time.monotonic() + float(limit)
    if os.path.exists(qmp_path):
        os.unlink(qmp_path)
    machine = subprocess.Popen(command, stdin=subprocess.DEVNULL)
    try:
        qmp = Qmp(qmp_path, machine, deadline)
        # The console file may not exist yet; QEMU creates it at start.
        offset, pending = 0, b""
        while machine.poll() is None:
            if time.monotonic() > deadline:
                print("the machine did not finish within %s s" % limit, file=sys.stderr)
                return 1
            data = b""
            if os.path.exists(console):
                with open(console, "rb") as f:
                    f.seek(offset)
                    data = f.read()
                offset += len(data)
            pending += data
            *lines, pending = pending.split(b"\n")
            for raw in lines:
                words = raw.decode("utf-8", "replace").strip().split()
                if words[:1] == ["VESSIK-PLUG"]:
                    for stick in words[1:]:
                        plug(qmp, sticks, stick)
                elif words[:1] == ["VESSIK-UNPLUG"]:
                    for stick in words[1:]:
                        unplug(qmp, stick, deadline)
            if not data:
                # Nothing new on the console: wait for the monitor (events) or a short while.
                try:
                    message = qmp.read_message(timeout=0.2)
                    if message and "event" in message:
                        qmp.events.append(message)
                except EOFError:
                    break
        return 0 if machine.wait() == 0 else 1
    finally:
        if machine.poll() is None:
            machine.kill()
            machine.wait()


if __name__ == "__main__":
    sys.exit(main())
