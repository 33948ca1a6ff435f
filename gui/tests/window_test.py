#!/usr/bin/env python3
"""The desktop shell's window on a virtual display.

Each case starts its own Xvfb (and, where the window must be maximised, a window manager), runs
the built shell on the fixture export under its own session bus, and waits for lines of the
shell's log: the fixture page reports what it sees as notifications, which the logging stub
writes there. Run one case: window_test.py <shell> <work folder> <case>.
"""

import json
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import sys
import threading
import time
import zlib

SKIP = 77
STAND_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "notifications",
                        "notification_server.py")
LIMIT = 60.0  # a bound on each wait, never a pause


class Failure(Exception):
    pass


def end_group(process):
    """Ends `process` and everything in its process group.

    A session bus outlives the program that started it when that program is stopped, and so do
    the services the bus started on demand (the accessibility bus among them); each such tree runs
    in a process group of its own, so that nothing of a case is left running after it.
    """
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


class Display:
    """An Xvfb server of its own; its number is read back once it is ready."""

    def __init__(self, folder):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "xvfb.log"), "w"))
        os.close(write)
        number = b""
        with os.fdopen(read, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise Failure("Xvfb ended before it was ready")
                number += chunk
        self.name = ":" + number.decode().strip()
        self.window_manager = None

    def start_window_manager(self, folder):
        self.window_manager = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=self.name),
                                               stdout=subprocess.DEVNULL,
                                               stderr=open(os.path.join(folder, "openbox.log"), "w"))
        # The manager announces itself on the root window once it manages windows.
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            out = subprocess.run(["xprop", "-display", self.name, "-root", "_NET_SUPPORTING_WM_CHECK"],
                                 capture_output=True, text=True).stdout
            if "window id" in out:
                return
            if self.window_manager.poll() is not None:
                raise Failure("openbox ended at start")
            time.sleep(0.05)
        raise Failure("openbox did not start managing the display")

    def close(self):
        for p in (self.window_manager, self.process):
            if p and p.poll() is None:
                p.terminate()
                p.wait()

    def window_state(self):
        """The map state of the window titled "Quarvelline": None when there is none."""
        out = subprocess.run(["xwininfo", "-display", self.name, "-name", "Quarvelline"], capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            if "Map State:" in line:
                return line.split(":", 1)[1].strip()
        return None

    def screenshot_showing(self, path, colours):
        """Screenshots until one shows all of `colours` (the compositor may be a frame behind the
        page's own drawing); the last one stays at `path`. Whether they were seen."""
        deadline = time.monotonic() + LIMIT
        while True:
            if colours <= self.screenshot(path):
                return True
            if time.monotonic() > deadline:
                return False

    def capture(self):
        """The whole screen as the X server holds it (what a user sees), as an Image."""
        xwd = subprocess.run(["xwd", "-root", "-silent", "-display", self.name], capture_output=True, check=True).stdout
        header_size, _, _, depth, width, height = struct.unpack(">6I", xwd[:24])
        fields = struct.unpack(">25I", xwd[:100])
        bits_per_pixel, bytes_per_line, ncolors = fields[11], fields[12], fields[19]
        byte_order = fields[7]
        if bits_per_pixel not in (24, 32):
            raise Failure(f"unexpected screenshot format: {bits_per_pixel} bits per pixel, depth {depth}")
        step = bits_per_pixel // 8
        channels = (2, 1, 0) if byte_order == 0 else (step - 3, step - 2, step - 1)
        return Image(width, height, xwd[header_size + ncolors * 12:], bytes_per_line, step, channels)

    def screenshot(self, path):
        """The whole screen, as a PNG at `path`; returns the set of colours on it."""
        image = self.capture()
        image.write_png(path)
        return image.colours()


class Image:
    """Pixels in rows: `stride` bytes a row, `step` bytes a pixel, red, green and blue at the
    offsets `channels` within a pixel."""

    def __init__(self, width, height, data, stride, step, channels):
        self.width, self.height, self.data = width, height, data
        self.stride, self.step, self.channels = stride, step, channels

    def pixel(self, x, y):
        at = y * self.stride + x * self.step
        return tuple(self.data[at + c] for c in self.channels)

    def rgb_rows(self):
        r, g, b = self.channels
        for y in range(self.height):
            line = self.data[y * self.stride:y * self.stride + self.width * self.step]
            row = bytearray(self.width * 3)
            row[0::3], row[1::3], row[2::3] = line[r::self.step], line[g::self.step], line[b::self.step]
            yield bytes(row)

    def colours(self):
        colours = set()
        for row in self.rgb_rows():
            colours.update(zip(row[0::3], row[1::3], row[2::3]))
        return colours

    def write_png(self, path):
        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

        raw = b"".join(b"\x00" + row for row in self.rgb_rows())
        png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")
        with open(path, "wb") as f:
            f.write(png)


def png_image(path):
    """A PNG file (8 bits a channel, RGB or RGBA, not interlaced) as an Image."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise Failure(f"{path} is no PNG")
    at, idat, header = 8, b"", None
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    width, height, depth, colour_type, _, _, interlace = header
    if depth != 8 or colour_type not in (2, 6) or interlace:
        raise Failure(f"{path}: unexpected PNG format {header}")
    step = 3 if colour_type == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * step
    previous = bytearray(stride)
    rows = []
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 2:
            line = bytearray((a + b) & 0xFF for a, b in zip(line, previous))
        elif kind != 0:
            for x in range(stride):
                a = line[x - step] if x >= step else 0
                b = previous[x]
                c = previous[x - step] if x >= step else 0
                if kind == 1:
                    line[x] = (line[x] + a) & 0xFF
                elif kind == 3:
                    line[x] = (line[x] + (a + b) // 2) & 0xFF
                elif kind == 4:
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        previous = line
    return Image(width, height, b"".join(rows), stride, step, (0, 1, 2))


def png_colours(path):
    """The set of (r, g, b) colours of a PNG file."""
    return png_image(path).colours()


class Automation:
    """A client of the test programs' automation socket: one request at a time."""

    def __init__(self, path):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.settimeout(LIMIT * 2)
        self.socket.connect(path)
        self.buffer = b""
        self.next_id = 1

    def send_line(self, text):
        self.socket.sendall(text.encode() + b"\n")

    def answer(self):
        while b"\n" not in self.buffer:
            try:
                chunk = self.socket.recv(1 << 16)
            except socket.timeout:
                raise Failure(f"the shell did not answer within {self.socket.gettimeout():.0f} s (is its event loop stuck?)")
            if not chunk:
                raise Failure("the automation socket closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def request(self, command, **fields):
        """The answer to one request: {"id", "ok", "value" or "error"}."""
        ident = self.next_id
        self.next_id += 1
        self.send_line(json.dumps(dict(fields, id=ident, command=command)))
        answer = self.answer()
        if answer.get("id") != ident:
            raise Failure(f"an answer to another request: {answer}")
        return answer

    def value(self, command, **fields):
        answer = self.request(command, **fields)
        if not answer["ok"]:
            raise Failure(f"{command} failed: {answer['error']}")
        return answer["value"]

    def close(self):
        self.socket.close()


class Shell:
    """One run of the shell whose log lines are gathered as they come."""

    def __init__(self, shell, folder, display, mode, watchdog_ms=60000, extra_env=None, session_bus=True):
        self.lines = []
        self.cond = threading.Condition()
        env = dict(os.environ)
        for key in list(env):
            if key.startswith("QUARVELLINE_") or key.startswith("XDG_"):
                del env[key]
        env.update({
            "DISPLAY": display.name, "HOME": os.path.join(folder, "home"),
            "XDG_CONFIG_HOME": os.path.join(folder, "config"), "XDG_DATA_HOME": os.path.join(folder, "data"),
            "XDG_CACHE_HOME": os.path.join(folder, "cache"), "XDG_RUNTIME_DIR": os.path.join(folder, "runtime"),
            "QUARVELLINE_MACHINE_SETTINGS": os.path.join(folder, "machine"),
            "QUARVELLINE_GUI_LOG": "info", "QUARVELLINE_GUI_NOTIFIER": "stub",
            "QUARVELLINE_GUI_START_PATH": f"/?mode={mode}", "QUARVELLINE_GUI_SHOW_WATCHDOG_MS": str(watchdog_ms),
            "QUARVELLINE_GUI_OPENER": "record:" + os.path.join(folder, "opened.txt"),
            "NO_AT_BRIDGE": "1",
        })
        for key, value in (extra_env or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.env = env
        command = ([shutil.which("dbus-run-session"), "--"] if session_bus else []) + [shell]
        self.log = open(os.path.join(folder, f"shell-{mode}-{len(os.listdir(folder))}.log"), "w")
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                        start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stderr:
            self.log.write(line)
            self.log.flush()
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)  # the end of the log
            self.cond.notify_all()

    def wait_for(self, fragment):
        """The first log line holding `fragment`; fails if the log ends or the bound passes."""
        deadline = time.monotonic() + LIMIT
        with self.cond:
            seen = 0
            while True:
                while seen < len(self.lines):
                    line = self.lines[seen]
                    seen += 1
                    if line is None:
                        raise Failure(f"the shell ended before logging {fragment!r}")
                    if fragment in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure(f"the shell did not log {fragment!r}")
                self.cond.wait(left)

    def has_logged(self, fragment):
        with self.cond:
            return any(line is not None and fragment in line for line in self.lines)

    def wait_exit(self):
        """The exit status, once the log has ended too: the reader may not yet have taken the last
        lines out of the pipe when the process ends, and what is checked after the exit must see
        every line."""
        code = self.process.wait(timeout=LIMIT)
        deadline = time.monotonic() + LIMIT
        with self.cond:
            while not self.lines or self.lines[-1] is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("the shell's log did not end after it exited")
                self.cond.wait(left)
        return code

    def stop(self):
        end_group(self.process)


def check(condition, message):
    if not condition:
        raise Failure(message)


FIXTURE_BACKGROUND = (0x1D, 0x4E, 0xD8)
FIXTURE_SWATCH = (0xF9, 0x73, 0x16)


def case_shown_by_the_page(shell, folder):
    display = Display(folder)
    try:
        # A watchdog far enough out that even a slow load under a loaded machine shows first.
        s = Shell(shell, folder, display, "show", watchdog_ms=8000)
        try:
            machine = os.path.join(folder, "machine", "engine")
            s.wait_for("fixture: shown visible=true")
            check(display.window_state() == "IsViewable", "the window is not on the screen")
            s.wait_for("The show watchdog found the window visible")
            check(not s.has_logged("did not show the window"), "the watchdog warned although the page showed the window")
            line = s.wait_for("fixture: globals")
            check("frame=custom os=linux" in line and "assignment=refused" in line, line)
            check("engine=9123 frozen=true" in line, line)
            s.wait_for("refused plugin:window|maximize not allowed")
            s.wait_for("fixture: painted")
            check(display.screenshot_showing(os.path.join(folder, "screenshot.png"), {FIXTURE_BACKGROUND, FIXTURE_SWATCH}),
                  "the screenshot does not show the fixture page")
            check(os.path.isdir(os.path.join(folder, "data", "io.vospen.quarvelline.gui", "webview")),
                  "no web view profile under the data folder")
            del machine
        finally:
            s.stop()
    finally:
        display.close()


def case_shown_by_the_watchdog(shell, folder):
    display = Display(folder)
    try:
        s = Shell(shell, folder, display, "never", watchdog_ms=1500)
        try:
            s.wait_for("fixture: refused")
            # Unless the watchdog has already fired (a slow load), the window is not on the screen.
            if display.window_state() == "IsViewable":
                s.wait_for("the page did not show the window in 1500ms; showing it")
            s.wait_for("the page did not show the window in 1500ms; showing it")
            s.wait_for("The window is shown: the show watchdog")
            check(display.window_state() == "IsViewable", "the watchdog did not show the window")
            check(not s.has_logged("The window is shown: the page"), "the page showed the window itself")
            s.wait_for("fixture: painted")
            check(display.screenshot_showing(os.path.join(folder, "screenshot.png"), {FIXTURE_BACKGROUND, FIXTURE_SWATCH}),
                  "the screenshot does not show the fixture page")
        finally:
            s.stop()
    finally:
        display.close()


def case_second_start_hands_over(shell, folder):
    display = Display(folder)
    try:
        first = Shell(shell, folder, display, "wait")
        try:
            first.wait_for("fixture: visible=false")
            check(display.window_state() in (None, "IsUnMapped"), "the window is on the screen before it was shown")
            second = Shell(shell, folder, display, "wait", session_bus=False)
            check(second.wait_exit() == 0, "the second copy did not end with 0")
            check(second.has_logged("handed over"), "the second copy did not hand over")
            first.wait_for("fixture: second-instance")
            check(first.process.poll() is None, "the first copy ended")
            check(display.window_state() == "IsViewable", "the second start did not bring the window forward")
            third = Shell(shell, folder, display, "wait", session_bus=False)
            check(third.wait_exit() == 0, "the third copy did not end with 0")
            first.wait_for("fixture: second-instance")
        finally:
            first.stop()
    finally:
        display.close()


def case_maximised_reopens_maximised(shell, folder):
    display = Display(folder)
    try:
        display.start_window_manager(folder)
        s = Shell(shell, folder, display, "maximize")
        s.wait_for("fixture: maximized is_maximized=true")
        check(s.wait_exit() == 0, "the shell did not end with 0 when its window closed")
        state = open(os.path.join(folder, "config", "io.vospen.quarvelline.gui", ".window-state.json")).read()
        check('"maximized": true' in state, state)
        again = Shell(shell, folder, display, "report")
        try:
            again.wait_for("Restored the window's placement")
            line = again.wait_for("fixture: maximized=")
            check("fixture: maximized=true" in line, line)
        finally:
            again.stop()
    finally:
        display.close()


def case_links_leave_through_the_policy(shell, folder):
    display = Display(folder)
    try:
        s = Shell(shell, folder, display, "links")
        try:
            s.wait_for("fixture: links done")
            line = s.wait_for("fixture: open_url refused")
            check('refused to open "file:///etc/passwd"' in line, line)
            s.wait_for('refused to open "file:///etc/passwd": not a web page or a mail address')
            # The page's own navigation outside is cancelled and handed to the system.
            opened = os.path.join(folder, "opened.txt")
            deadline = time.monotonic() + LIMIT
            while "https://example.com/navigated" not in (open(opened).read() if os.path.exists(opened) else ""):
                check(time.monotonic() < deadline, "the outside navigation was not handed to the opener")
                time.sleep(0.05)
            check(open(opened).read() == "https://example.com/from-open-url\nhttps://example.com/navigated\n",
                  open(opened).read())
        finally:
            s.stop()
    finally:
        display.close()


def case_notification_tap_opens_its_route(shell, folder):
    display = Display(folder)
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], start_new_session=True, stdout=subprocess.PIPE,
                           stderr=open(os.path.join(folder, "dbus.log"), "w"), text=True)
    server = None
    try:
        address = bus.stdout.readline().strip()
        check(address, "the session bus did not start")
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
        server = subprocess.Popen(["/usr/bin/python3", STAND_IN], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=open(os.path.join(folder, "stand-in.log"), "w"),
                                  text=True)
        check(server.stdout.readline().strip() == "ready", "the notification stand-in did not start")
        s = Shell(shell, folder, display, "notify", session_bus=False,
                  extra_env={"QUARVELLINE_GUI_NOTIFIER": "", "DBUS_SESSION_BUS_ADDRESS": address})
        try:
            s.wait_for("(notifications: libnotify)")
            notification_id = None
            while notification_id is None:
                line = server.stdout.readline()
                check(line, "the stand-in ended")
                if " fixture: tap me " in line:
                    check("actions=default" in line, line)
                    notification_id = line.split()[1]
            server.stdin.write(f"invoke {notification_id} default\n")
            server.stdin.flush()
            line = s.wait_for("notification shown: fixture: tapped")
            check("fixture: tapped tap route=/simulations/0d3c6a1e-4b7f-4e8a-9f0c-2a1b3c4d5e6f" in line, line)
            check(display.window_state() == "IsViewable", "the click did not bring the window forward")
        finally:
            s.stop()
    finally:
        if server and server.poll() is None:
            server.terminate()
            server.wait()
        end_group(bus)
        display.close()


def case_sign_in_listener_round_trip(shell, folder):
    import socket
    import urllib.request
    display = Display(folder)
    try:
        s = Shell(shell, folder, display, "oauth")
        try:
            line = s.wait_for("fixture: oauth refused")
            check("ports are a list of 53817, 53818 and 53819" in line, line)
            port = int(s.wait_for("fixture: oauth port=").split("oauth port=")[1].split()[0])
            check(port in (53817, 53818, 53819), f"the listener took port {port}")
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/logincallback?code=c0de&state=st4te",
                                        timeout=LIMIT) as answer:
                check(b"Signed in. You can close this tab" in answer.read(), "the browser tab got no reply page")
            line = s.wait_for("fixture: oauth url=")
            check(f"oauth url=http://localhost:{port}/logincallback?code=c0de&state=st4te " in line, line)
            s.wait_for("fixture: oauth cancelled")
            probe = socket.socket()
            try:
                check(probe.connect_ex(("127.0.0.1", port)) != 0, "the port is still open after the cancel")
            finally:
                probe.close()
        finally:
            s.stop()
    finally:
        display.close()


def case_key_store_keeps_secrets_in_the_secret_service(shell, folder):
    display = Display(folder)
    try:
        # Without a Secret Service every call fails, and the page is told why.
        s = Shell(shell, folder, display, "keystore", session_bus=False,
                  extra_env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(folder, "no-bus")})
        try:
            line = s.wait_for("fixture: keystore probe=")
            check("probe=error The key store is not available" in line, line)
        finally:
            s.stop()
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], start_new_session=True, stdout=subprocess.PIPE,
                               stderr=open(os.path.join(folder, "dbus.log"), "w"), text=True)
        # The daemon cuts its control socket's path to what a socket address holds, without a
        # word: under a deep build folder it would bind the keyring folder itself and fail. A short
        # folder of its own keeps the path whole.
        runtime = tempfile.mkdtemp(prefix="qv-shell-keyring-")
        try:
            address = bus.stdout.readline().strip()
            env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address, HOME=os.path.join(folder, "home"),
                       XDG_RUNTIME_DIR=runtime, XDG_DATA_HOME=os.path.join(folder, "data"))
            # It forks with the login keyring unlocked, and its parent returns before the child owns
            # the Secret Service name: a call in that gap would have the bus start a second daemon,
            # locked and fighting the first for its control socket. So wait for the name.
            subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="qv-test-password",
                           text=True, env=env, check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["gdbus", "wait", "--session", "--timeout", "60", "org.freedesktop.secrets"], env=env, check=True)
            s = Shell(shell, folder, display, "keystore", session_bus=False, extra_env={"DBUS_SESSION_BUS_ADDRESS": address})
            try:
                check(s.wait_for("fixture: keystore probe=").endswith("probe=null | keystore | -"), "the probe failed")
                line = s.wait_for("fixture: keystore bad key=")
                check("bad key=error A key store key is 1 to 512 printable characters" in line, line)
                check("keystore got=r3fresh " in s.wait_for("fixture: keystore got="), "the secret was not kept")
                check("after remove=null " in s.wait_for("fixture: keystore after remove="), "the secret was not removed")
            finally:
                s.stop()
        finally:
            # The key store daemon ends with its session bus.
            end_group(bus)
            shutil.rmtree(runtime, ignore_errors=True)
    finally:
        display.close()


def case_automation_hook_drives_the_page(shell, folder):
    display = Display(folder)
    # A socket's path is short: a folder of its own outside the build tree.
    short = tempfile.mkdtemp(prefix="qv-shell-hook-")
    path = os.path.join(short, "hook.sock")
    try:
        s = Shell(shell, folder, display, "show", extra_env={"QUARVELLINE_GUI_AUTOMATION_SOCKET": path})
        try:
            s.wait_for("Automation requests are taken on")
            check(stat.S_IMODE(os.lstat(path).st_mode) == 0o600, "the socket is open to other users")
            s.wait_for("fixture: painted")
            hook = Automation(path)
            try:
                check(hook.value("evaluate", script="return location.href;").startswith("quarvelline://localhost/"),
                      "the script did not run in the page")
                value = hook.value("evaluate", script="await null; return { frame: window.__QUARVELLINE_FRAME__, n: [1, 2.5] };")
                check(value == {"frame": "custom", "n": [1, 2.5]}, f"the script's value: {value}")
                check(hook.value("evaluate", script="return undefined;") is None, "undefined is not null")
                for script, error in (("throw new Error('nope');", "nope"), ("return (", "SyntaxError"),
                                      ("return () => 1;", "Unsupported result type")):
                    answer = hook.request("evaluate", script=script)
                    check(not answer["ok"] and error in answer["error"], f"{script}: {answer}")
                # A wait that holds once the document changes (the two answers come in either order).
                hook.send_line(json.dumps({"id": "w", "command": "wait", "timeout_ms": 60000,
                                           "condition": "document.body.dataset.flag"}))
                hook.send_line(json.dumps({"id": "e", "command": "evaluate",
                                           "script": "document.body.dataset.flag = 'raised'; return 1;"}))
                answers = sorted([hook.answer(), hook.answer()], key=lambda a: a["id"])
                check(answers == [{"id": "e", "ok": True, "value": 1}, {"id": "w", "ok": True, "value": "raised"}],
                      f"the wait's answers: {answers}")
                answer = hook.request("wait", condition="document.body.dataset.never", timeout_ms=100)
                check(answer == {"id": answer["id"], "ok": False,
                                 "error": "the script failed: Error: the condition did not hold within 100 ms"},
                      f"the bounded wait: {answer}")
                answer = hook.request("wait", condition="missing.name", timeout_ms=100)
                check(not answer["ok"] and "ReferenceError" in answer["error"], f"the wait's last error: {answer}")
                shot = os.path.join(folder, "snapshot.png")
                value = hook.value("snapshot", path=shot)
                check(value["width"] > 0 and value["height"] > 0 and value["bytes"] == os.path.getsize(shot), str(value))
                check({FIXTURE_BACKGROUND, FIXTURE_SWATCH} <= png_colours(shot), "the snapshot does not show the page")
                answer = hook.request("snapshot", path=os.path.join(folder, "no-such-folder", "x.png"))
                check(not answer["ok"] and "could not be written" in answer["error"], str(answer))
                answer = hook.request("trust_certificate", host="127.0.0.1",
                                      pem="-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")
                check(not answer["ok"] and "could not be read" in answer["error"], str(answer))
                hook.send_line('{"id": 5, "command": "evaluate"')
                check("the request is no JSON" in hook.answer()["error"], "a broken request was not told")
                check(hook.value("evaluate", script="return 'still served';") == "still served", "the socket stopped")
                # Closed by the page, the shell ends and takes its socket with it.
                hook.send_line(json.dumps({"command": "evaluate",
                                           "script": "window.__QUARVELLINE_IPC__.invoke('plugin:window|close');"}))
                check(s.wait_exit() == 0, "the shell did not end with 0 when its window closed")
                check(not os.path.exists(path), "the socket outlived the shell")
            finally:
                hook.close()
        finally:
            s.stop()
    finally:
        shutil.rmtree(short, ignore_errors=True)
        display.close()


def case_key_store_prompt_leaves_the_window_going(shell, folder):
    """A key store that must ask the user first (here: to make its first keyring, a prompt no one
    answers) keeps the page's call pending, while the window and its page go on."""
    display = Display(folder)
    short = tempfile.mkdtemp(prefix="qv-shell-prompt-")
    # The bus starts the key store when the shell first calls it (in the bus's own settings: a
    # short runtime folder keeps the daemon's control socket path whole), with no keyring made
    # yet: the first item stored needs one, and the daemon asks through its prompter.
    env = dict(os.environ, DISPLAY=display.name, HOME=os.path.join(folder, "home"), XDG_RUNTIME_DIR=short,
               XDG_DATA_HOME=os.path.join(folder, "data"))
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], start_new_session=True,
                           env=env, stdout=subprocess.PIPE, stderr=open(os.path.join(folder, "dbus.log"), "w"), text=True)
    try:
        address = bus.stdout.readline().strip()
        path = os.path.join(short, "hook.sock")
        s = Shell(shell, folder, display, "show", session_bus=False,
                  extra_env={"DBUS_SESSION_BUS_ADDRESS": address, "QUARVELLINE_GUI_AUTOMATION_SOCKET": path})
        try:
            s.wait_for("fixture: painted")
            hook = Automation(path)
            try:
                hook.value("evaluate", script="""
const ipc = window.__QUARVELLINE_IPC__;
window.__stored = 'pending';
// As the page signs in: a look for a kept session, then the new one stored.
const found = await ipc.invoke('plugin:keystore|get', { key: 'refresh' });
ipc.invoke('plugin:keystore|set', { key: 'refresh', value: 'r3fresh' })
  .then(() => { window.__stored = 'stored'; }, (e) => { window.__stored = 'error ' + e.message; });
return found;""")
                # The prompter has been asked for (the keyring daemon's log says so) ...
                deadline = time.monotonic() + LIMIT
                while "org.gnome.keyring.SystemPrompter" not in open(os.path.join(folder, "dbus.log")).read():
                    check(time.monotonic() < deadline, "the key store never asked its prompter")
                    time.sleep(0.05)
                # ... and meanwhile the page is answered, the shell's own commands too.
                value = hook.value("evaluate", script="return { visible: await window.__QUARVELLINE_IPC__.invoke("
                                                      "'plugin:window|is_visible'), stored: window.__stored };")
                check(value == {"visible": True, "stored": "pending"}, f"while the key store asks: {value}")
            finally:
                hook.close()
        finally:
            s.stop()
    finally:
        end_group(bus)
        shutil.rmtree(short, ignore_errors=True)
        display.close()


def case_page_language_follows_the_locale(shell, folder):
    """The page's language, and with it how its numbers are written, is the user's locale: from
    the environment, else the system's default locale, else English. The C library's locale data
    plays no part (this machine may have none generated)."""
    display = Display(folder)
    short = tempfile.mkdtemp(prefix="qv-shell-locale-")
    unset = {name: None for name in ("LANG", "LC_ALL", "LC_NUMERIC", "LANGUAGE", "LC_MESSAGES")}
    # The system's default, as the shell is to read it when the environment names none.
    system = None
    for path in ("/etc/default/locale", "/etc/locale.conf"):
        try:
            settings = dict(line.strip().split("=", 1) for line in open(path) if "=" in line and not line.lstrip().startswith("#"))
        except OSError:
            continue
        system = next((settings[n].strip("'\"") for n in ("LC_ALL", "LC_NUMERIC", "LANG") if settings.get(n, "").strip("'\"")), None)
        if system:
            break
    cases = [
        ("LANG", dict(unset, LANG="de_DE.UTF-8"), "de-DE", "1.234.567,5", "from LANG"),
        ("LC_NUMERIC over LANG", dict(unset, LANG="en_US.UTF-8", LC_NUMERIC="de_CH.UTF-8"), "de-CH", "1’234’567.5",
         "from LC_NUMERIC"),
        ("the C locale", dict(unset, LANG="C.UTF-8"), "en-US", "1,234,567.5", "from LANG"),
    ]
    if system is None:
        cases.append(("nothing set, no system default", dict(unset), "en-US", "1,234,567.5", "from the default"))
    else:
        cases.append(("nothing set: the system default", dict(unset), None, None, "in /etc/"))
    try:
        for what, variables, language, grouped, source in cases:
            path = os.path.join(short, "hook.sock")
            s = Shell(shell, folder, display, "show", extra_env=dict(variables, QUARVELLINE_GUI_AUTOMATION_SOCKET=path))
            try:
                line = s.wait_for("The page is shown in ")
                check(source in line, f"{what}: {line}")
                s.wait_for("fixture: painted")
                hook = Automation(path)
                try:
                    seen = hook.value("evaluate", script="return { language: navigator.language,"
                                                         " grouped: (1234567.5).toLocaleString(),"
                                                         " intl: new Intl.NumberFormat().resolvedOptions().locale };")
                    # Closed by the page and waited for: the next start must not meet this copy
                    # on its way out (it would hand over to it).
                    hook.send_line(json.dumps({"command": "evaluate",
                                               "script": "window.__QUARVELLINE_IPC__.invoke('plugin:window|close');"}))
                    check(s.wait_exit() == 0, f"{what}: the shell did not end with 0 when its window closed")
                finally:
                    hook.close()
                told = line.split("The page is shown in ", 1)[1].split()[0]
                check(seen["language"] == told and seen["intl"] == told, f"{what}: the shell chose {told}, the page has {seen}")
                if language is not None:
                    check(seen == {"language": language, "grouped": grouped, "intl": language}, f"{what}: {seen}")
            finally:
                s.stop()
    finally:
        shutil.rmtree(short, ignore_errors=True)
        display.close()


CASES = {
    "page_language_follows_the_locale": case_page_language_follows_the_locale,
    "key_store_prompt_leaves_the_window_going": case_key_store_prompt_leaves_the_window_going,
    "automation_hook_drives_the_page": case_automation_hook_drives_the_page,
    "key_store_keeps_secrets_in_the_secret_service": case_key_store_keeps_secrets_in_the_secret_service,
    "notification_tap_opens_its_route": case_notification_tap_opens_its_route,
    "sign_in_listener_round_trip": case_sign_in_listener_round_trip,
    "shown_by_the_page": case_shown_by_the_page,
    "shown_by_the_watchdog": case_shown_by_the_watchdog,
    "second_start_hands_over": case_second_start_hands_over,
    "maximised_reopens_maximised": case_maximised_reopens_maximised,
    "links_leave_through_the_policy": case_links_leave_through_the_policy,
}


def main():
    shell, work, name = sys.argv[1], sys.argv[2], sys.argv[3]
    if not shutil.which("Xvfb"):
        print("SKIPPED: Xvfb is not installed (scripts/setup installs it)")
        return SKIP
    for tool in ("dbus-run-session", "dbus-daemon", "gdbus", "xwininfo", "xwd", "xprop", "openbox"):
        if not shutil.which(tool):
            print(f"FAILED: {tool} is missing (scripts/setup installs it)")
            return 1
    folder = os.path.join(work, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "machine", "engine"))
    with open(os.path.join(folder, "machine", "engine", "Port"), "w") as f:
        f.write(" 9123 \n")
    try:
        CASES[name](shell, folder)
    except Failure as failure:
        print(f"FAILED: {name}: {failure} (logs in {folder})")
        return 1
    print(f"passed: {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
