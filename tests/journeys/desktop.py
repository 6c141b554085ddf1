"""The journeys' view of the desktop: the real norv-share process, reached only through its
accessibility tree (AT-SPI), real key presses (xdotool), the X clipboard and screenshots of the display.
A layout check runs over the window after every step."""
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time

import pyatspi

WAIT = 15.0


class JourneyFailure(AssertionError):
    pass


def wait_until(what, predicate, timeout=WAIT, interval=0.1):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = predicate()
        except Exception as error:  # the tree changes under us while a page rebuilds
            last = None
            if not isinstance(error, (GLibError, LookupError, NotImplementedError)):
                raise
        if last:
            return last
        time.sleep(interval)
    raise JourneyFailure(f"timed out waiting for {what}")


try:
    from gi.repository import GLib
    GLibError = GLib.Error
except Exception:  # pragma: no cover
    GLibError = RuntimeError


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """norv-share-server on free loopback ports with a data folder of its own."""

    def __init__(self, build, root):
        self.build = build
        self.data = os.path.join(root, "service")
        os.makedirs(self.data, exist_ok=True)
        self.port = free_port()
        self.mem_port = free_port()
        self.process = None
        self.start()

    @property
    def origin(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def api_base(self):
        return self.origin + "/api/v1"

    @property
    def mem_api_base(self):
        return f"http://127.0.0.1:{self.mem_port}/api/v1"

    def start(self):
        self.process = subprocess.Popen(
            [os.path.join(self.build, "server/norv-share-server"), "--listen", f"127.0.0.1:{self.port}",
             "--mem-listen", f"127.0.0.1:{self.mem_port}", "--data", self.data, "--quiet"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        banner = ""
        while "Data: " not in banner:
            line = self.process.stdout.readline()
            if not line:
                raise JourneyFailure("norv-share-server did not come up: " + self.process.stderr.read())
            banner += line

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)

    def token(self, email, plan=None):
        args = [os.path.join(self.build, "server/norv-share-server"), "token", "--data", self.data, "--email", email]
        if plan:
            args += ["--plan", plan]
        out = subprocess.run(args, check=True, capture_output=True, text=True).stdout.split()
        return out[0], out[1]


class Relay:
    """A loopback relay in front of the service that passes what the app sends at a bounded rate, so
    that an upload takes long enough to be watched. Threads of its own; it ends with the journey."""

    def __init__(self, upstream_port, bytes_per_second):
        import threading
        self.upstream_port = upstream_port
        self.rate = bytes_per_second
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def api_base(self):
        return f"http://127.0.0.1:{self.port}/api/v1"

    def _accept(self):
        import threading
        while not self.closed:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
            threading.Thread(target=self._pipe, args=(client, upstream, self.rate), daemon=True).start()
            threading.Thread(target=self._pipe, args=(upstream, client, None), daemon=True).start()

    def _pipe(self, source, sink, rate):
        chunk = 16 * 1024
        try:
            while True:
                data = source.recv(chunk)
                if not data:
                    break
                sink.sendall(data)
                if rate:
                    time.sleep(len(data) / rate)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.closed = True
        self.server.close()


def register_browser(session):
    """The recording browser, as $BROWSER and as the home's default http(s) handler."""
    # The one in tests/support, copied into the session: a path without spaces, whatever the checkout's.
    path = os.path.join(session, "browser.sh")
    shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "recording_browser.sh"), path)
    os.chmod(path, 0o700)
    apps = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "recording-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recording browser\n"
                f"Exec={path} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
    config = os.environ["XDG_CONFIG_HOME"]
    with open(os.path.join(config, "mimeapps.list"), "a") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=recording-browser.desktop\n"
                "x-scheme-handler/https=recording-browser.desktop\n")
    os.environ["BROWSER"] = path
    os.environ["NORV_TEST_BROWSER_LOG"] = os.path.join(session, "browser.log")
    os.environ["NORV_TEST_EMAIL"] = "journey@example.com"
    return path


def clipboard():
    return subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, text=True,
                          timeout=10).stdout


def role(node):
    try:
        return node.getRoleName()
    except Exception:
        return "?"


def rect(node):
    e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return (e.x, e.y, e.width, e.height)


def showing(node):
    try:
        states = node.getState()
        return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE)
    except Exception:
        return False


def has_extents(node):
    """Laid out on the page: Qt reports an item scrolled out of view as neither showing nor visible,
    but it keeps its place (the sidebar of the other window width has none)."""
    try:
        _, _, w, h = rect(node)
        return w > 0 and h > 0
    except Exception:
        return False


def children(node):
    try:
        return [c for c in node if c is not None]
    except Exception:
        return []


def inside(inner, outer, slack=1):
    x, y, w, h = inner
    ox, oy, ow, oh = outer
    return x >= ox - slack and y >= oy - slack and x + w <= ox + ow + slack and y + h <= oy + oh + slack


def intersects(a, b, slack=1):
    ax, ay, aw, ah = a
    bx, by, bw, bh = b
    return min(ax + aw, bx + bw) - max(ax, bx) > slack and min(ay + ah, by + bh) - max(ay, by) > slack


# The roles of what a person reads or operates; the layout check compares these.
CONTROL_ROLES = {"push button", "label", "text", "entry", "check box", "radio button", "combo box", "heading",
                 "password text", "spin button", "slider", "progress bar", "toggle button", "static",
                 "link", "page tab", "menu item", "list item", "paragraph"}
# What clips its children: a scrolled list or view shows only part of what it holds.
CLIP_ROLES = {"list", "scroll pane", "viewport", "tree", "table", "page tab list", "panel"}


class App:
    """The norv-share process under test, with its data folder, event log and window."""

    def __init__(self, build, session, service, lang="en", size=(1080, 760), out=None, settings=None,
                 args=(), data=None):
        self.build = build
        self.session = session
        self.service = service
        self.lang = lang
        self.out = out
        self.step_no = 0
        self.data = data or os.path.join(session, "data")
        os.makedirs(self.data, exist_ok=True)
        self.events = os.path.join(session, "events.log")
        self.store_settings(dict({"apiBase": service.api_base, "memApiBase": service.mem_api_base,
                                  "locale": lang}, **(settings or {})))
        self.env = dict(os.environ)
        self.env.update({"NORV_SHARE_DATA_DIR": self.data, "NORV_SHARE_EVENT_LOG": self.events,
                         "LANG": {"en": "en_US.UTF-8", "ja": "ja_JP.UTF-8", "de": "de_DE.UTF-8"}.get(lang, "C.UTF-8")})
        self.stderr = open(os.path.join(session, "app.stderr"), "a")
        # NORV_JOURNEY_WRAPPER runs the app under a debugger, e.g. "gdb -q -batch -ex run -ex bt --args".
        wrapper = os.environ.get("NORV_JOURNEY_WRAPPER", "").split()
        self.process = subprocess.Popen([*wrapper, os.path.join(build, "host/norv-share"), *args], env=self.env,
                                        stderr=self.stderr, stdout=self.stderr)
        self.app = wait_until("norv-share on the accessibility bus", self._find_app, timeout=30)
        # Every question goes to the app: a cached list of children misses items a page makes later.
        from gi.repository import Atspi
        self.app.set_cache_mask(Atspi.Cache.NONE)
        self.window = wait_until("the window", self._find_window, timeout=30)
        self.resize(*size)

    # ---- set-up -----------------------------------------------------------------------------------
    def store_settings(self, values):
        """Writes the desktop app's settings as its Settings page would store them."""
        db = sqlite3.connect(os.path.join(self.data, "store.sqlite3"))
        db.execute("CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)")
        row = db.execute("SELECT value FROM kv WHERE key = 'norv-share:settings:v1'").fetchone()
        current = json.loads(row[0]) if row else {}
        current.update(values)
        db.execute("INSERT OR REPLACE INTO kv (key, value) VALUES ('norv-share:settings:v1', ?)",
                   (json.dumps(current),))
        db.commit()
        db.close()

    def cli(self, *args, check=True):
        env = dict(self.env)
        result = subprocess.run([os.path.join(self.build, "cli/norv-share-cli"), *args], env=env,
                                capture_output=True, text=True, timeout=120)
        if check and result.returncode != 0:
            raise JourneyFailure(f"norv-share-cli {' '.join(args)} failed: {result.stderr}")
        return result

    def _find_app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in children(desktop):
            try:
                pid = app.get_process_id()
                if pid == self.process.pid or (os.environ.get("NORV_JOURNEY_WRAPPER") and app.name == "Norv Share"):
                    return app
            except Exception:
                continue
        if self.process.poll() is not None:
            raise JourneyFailure(f"norv-share exited with {self.process.returncode} before its window showed")
        return None

    def _find_window(self):
        for w in children(self.app):
            if role(w) in ("frame", "window") and showing(w):
                return w
        return None

    def window_id(self):
        """The X window of the app's main window: a mapped window of this process of the accessible
        window's size (Qt keeps other, unmapped or tiny, windows of its own)."""
        wrapped = os.environ.get("NORV_JOURNEY_WRAPPER")
        args = ["--class", "norv-share"] if wrapped else ["--pid", str(self.process.pid)]
        # The window can be in the tree a moment before it is mapped.
        ids = wait_until("the window mapped", lambda: subprocess.run(
            ["xdotool", "search", "--all", "--onlyvisible", *args], capture_output=True, text=True).stdout.split(),
            timeout=10)
        _, _, width, height = rect(self.window)
        best = None
        for wid in ids:
            geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid],
                                      capture_output=True, text=True).stdout
            values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
            size = (int(values.get("WIDTH", 0)), int(values.get("HEIGHT", 0)))
            if size == (width, height):
                return wid
            if size[0] > 100 and size[1] > 100:
                best = wid
        if best is None:
            raise JourneyFailure(f"the window {self.window.name!r} has no X id (candidates {ids})")
        return best

    def resize(self, width, height):
        wid = self.window_id()
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], capture_output=True)
        subprocess.run(["xdotool", "windowsize", "--sync", wid, str(width), str(height)], check=True)
        wait_until(f"a {width}x{height} window", lambda: rect(self.window)[2:] == (width, height), timeout=10)
        self.size = (width, height)
        time.sleep(0.3)

    def alive(self):
        return self.process.poll() is None

    def quit(self):
        if self.alive():
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()

    # ---- finding ----------------------------------------------------------------------------------
    def all_nodes(self, root=None, only_showing=True):
        found = []
        stack = [root or self.window]
        while stack:
            node = stack.pop()
            for child in children(node):
                if only_showing and not showing(child):
                    continue
                found.append(child)
                stack.append(child)
        return found

    def find_all(self, roles=None, name=None, contains=None, root=None, scrolled=False):
        """Showing controls that match; with scrolled, also those of the page scrolled out of view,
        which a screen reader still reaches."""
        if isinstance(roles, str):
            roles = {roles}
        result = []
        for node in (self.all_nodes(root, only_showing=False) if scrolled else self.all_nodes(root)):
            # A node that has no place (a page being rebuilt, an object already gone) cannot be used.
            if not has_extents(node):
                continue
            if roles and role(node) not in roles:
                continue
            try:
                text = node.name or ""
            except Exception:
                continue
            if name is not None and text != name:
                continue
            if contains is not None and contains not in text:
                continue
            result.append(node)
        return result

    def find(self, roles=None, name=None, contains=None, timeout=WAIT, root=None):
        what = f"{roles or 'a control'} named {name!r}" if name is not None else f"{roles} containing {contains!r}"

        def look():
            nodes = self.find_all(roles, name, contains, root) or self.find_all(roles, name, contains, root, True)
            return nodes[0] if nodes else None
        try:
            return wait_until(what, look, timeout=timeout)
        except JourneyFailure:
            self.check_alive()
            names = sorted({f"{role(n)}:{n.name}" for n in self.all_nodes() if role(n) in CONTROL_ROLES and n.name})
            away = sorted({f"{role(n)}:{n.name}" for n in self.all_nodes(only_showing=False)
                           if role(n) in CONTROL_ROLES and n.name and has_extents(n)} - set(names))
            raise JourneyFailure(f"no {what}; showing: {names[:80]}; scrolled away: {away[:40]}")

    def dialog_button(self, name, timeout=WAIT):
        """A button of a dialog the app opened (a window of its own beside the main one)."""
        def look():
            for window in children(self.app):
                if window == self.window or not showing(window):
                    continue
                for node in self.all_nodes(window):
                    if role(node) == "push button" and node.name == name:
                        return node
            return None
        return wait_until(f"a dialog with a {name!r} button", look, timeout=timeout)

    def button(self, name, timeout=WAIT):
        return self.find({"push button", "toggle button", "check box", "radio button", "page tab"}, name=name,
                         timeout=timeout)

    def check_alive(self):
        if not self.alive():
            raise JourneyFailure(f"norv-share ended (status {self.process.returncode}); see app.stderr")

    # ---- acting -----------------------------------------------------------------------------------
    def press(self, name_or_node, timeout=WAIT):
        """The control's accessible Press action, as a screen reader triggers it."""
        node = self.button(name_or_node, timeout) if isinstance(name_or_node, str) else name_or_node
        wait_until(f"{node.name!r} enabled", lambda: node.getState().contains(pyatspi.STATE_ENABLED), timeout=timeout)
        action = node.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        index = next((i for i, n in enumerate(names) if n in ("press", "Press", "click", "toggle")), 0)
        if not action.doAction(index):
            raise JourneyFailure(f"{node.name!r} did not take its {names[index] if names else 'press'} action")
        time.sleep(0.2)
        self.check_alive()

    def shown_text(self, node):
        """What a combo box (or any control) shows: its labels' names and its texts' contents."""
        parts = []
        for child in self.all_nodes(node, only_showing=False):
            text = self.text_of(child) if role(child) in ("text", "entry") else child.name
            if text:
                parts.append(text)
        return " ".join(parts)

    def in_view(self, node):
        return inside(rect(node), rect(self.window))

    def focused(self, node):
        return node.getState().contains(pyatspi.STATE_FOCUSED)

    def set_text(self, node, text):
        """Focuses the field through the tree and types into it with real keys (Qt Quick's fields do
        not offer the editable-text interface)."""
        try:
            node.queryEditableText().setTextContents(text)
        except NotImplementedError:
            if not node.queryComponent().grabFocus():
                raise JourneyFailure(f"{node.name!r} did not take the focus")
            wait_until(f"{node.name!r} focused", lambda: node.getState().contains(pyatspi.STATE_FOCUSED), timeout=5)
            self.keys("ctrl+a", "BackSpace")
            self.type_text(text)
        wait_until(f"{node.name!r} holding the text", lambda: self.text_of(node) == text, timeout=5)

    def text_of(self, node):
        try:
            t = node.queryText()
            return t.getText(0, t.characterCount)
        except NotImplementedError:
            return node.name

    def keys(self, *keys):
        wid = self.window_id()
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], capture_output=True)
        for key in keys:
            subprocess.run(["xdotool", "key", "--clearmodifiers", key], check=True)
            time.sleep(0.15)
        self.check_alive()

    def type_text(self, text):
        subprocess.run(["xdotool", "type", "--delay", "5", text], check=True)
        time.sleep(0.2)

    def navigate(self, entry):
        """A sidebar entry (or the narrow bar's), by its name in the interface language."""
        node = self.find("push button", contains=entry)
        self.press(node)

    def event_texts(self, kind="toast"):
        texts = []
        if os.path.exists(self.events):
            with open(self.events) as f:
                for line in f:
                    try:
                        e = json.loads(line)
                    except ValueError:
                        continue
                    if e.get("event") == kind:
                        texts.append(e.get("text", ""))
        return texts

    # ---- looking ----------------------------------------------------------------------------------
    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        x, y, w, h = rect(self.window)
        subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", path],
                       capture_output=True, timeout=30)

    def layout_problems(self):
        """Every showing control inside the window and its parent; no two sibling controls overlapping."""
        problems = []
        window = rect(self.window)

        def describe(node):
            return f"{role(node)} {node.name!r} at {rect(node)}"

        def walk(node, parent_rect, clip):
            kids = []
            for child in children(node):
                if not showing(child):
                    continue
                try:
                    r = rect(child)
                except Exception:
                    continue
                if r[2] <= 0 or r[3] <= 0:
                    continue
                # Scrolled out of its list, or partly so: not on screen, nothing to compare. The same for
                # a page's content above or below the window's edges (the pages scroll; their scroll areas
                # are not in the tree).
                if clip is not None and not inside(r, clip):
                    continue
                if r[1] < window[1] or r[1] + r[3] > window[1] + window[3]:
                    continue
                kids.append((child, r))
            for child, r in kids:
                if role(child) in CONTROL_ROLES:
                    if not inside(r, window):
                        problems.append(f"outside the window {window}: {describe(child)}")
                    elif parent_rect is not None and not inside(r, parent_rect, slack=2):
                        problems.append(f"outside its parent {role(node)} {node.name!r} {parent_rect}: {describe(child)}")
            controls = [(c, r) for c, r in kids if role(c) in CONTROL_ROLES]
            for i in range(len(controls)):
                for j in range(i + 1, len(controls)):
                    if intersects(controls[i][1], controls[j][1]):
                        problems.append(f"overlap: {describe(controls[i][0])} and {describe(controls[j][0])}")
            for child, r in kids:
                inner_clip = r if role(child) in CLIP_ROLES else clip
                if clip is not None and role(child) in CLIP_ROLES:
                    inner_clip = r
                walk(child, r if role(child) in CONTROL_ROLES else parent_rect, inner_clip)

        walk(self.window, None, None)
        return problems

    def step(self, name, check_layout=True):
        """Ends a step: a screenshot of the window, then the layout check over it."""
        self.check_alive()
        time.sleep(0.3)
        self.step_no += 1
        shot = os.path.join(self.out, f"{self.step_no:02d}-{name}.png")
        self.screenshot(shot)
        if check_layout:
            problems = self.layout_problems()
            if problems:
                raise JourneyFailure(f"step {name}: layout ({shot}):\n  " + "\n  ".join(problems[:20]))
        return shot
