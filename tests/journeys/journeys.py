"""User journeys through the real norv-share window (see tests/journeys/run, which makes the desktop
session this runs in). Each journey starts the stand-in service and the app with a fresh data folder, and
uses the window only as a person or a screen reader can: controls found by role and accessible name in
the interface language, their accessible actions, text set and read through the tree, real key presses."""
import argparse
import os
import shutil
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import App, JourneyFailure, Service, clipboard, register_browser, wait_until  # noqa: E402

SIZES = {"wide": (1080, 760), "narrow": (760, 520)}

def load_words(build):
    """The catalog's own words for every language, so a journey in Japanese finds what a person sees."""
    import json
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "i18n")
    keys = {"compose": "nav.compose", "records": "nav.records", "queue": "nav.queue", "settings": "nav.settings",
            "devices": "nav.devices", "body": "compose.body", "create": "compose.create", "copy": "compose.copyLink",
            "retryQueue": "compose.retryQueue", "retryAll": "queue.retryAll", "retryDue": "queue.retryDue",
            "login": "settings.login", "queueLogin": "queue.signIn", "claim": "records.claim",
            "emptyQueue": "queue.empty", "planField": "settings.planField", "defaultExpires": "settings.defaultExpires",
            "thirtyDays": "expires.thirtyDays", "save": "settings.save", "defaultMark": "expires.defaultMark",
            "expires": "compose.expires", "loginContinue": "compose.loginContinue",
            "claimStateBound": "records.claimStateBound", "anonTag": "records.anonTag",
            "signedInFooter": "app.signedIn", "signedInShort": "common.signedIn",
            "boundMeta": "records.boundMeta", "generateCode": "devices.generateCode", "revoke": "devices.revoke"}
    words = {}
    for lang in ("en", "ja", "de", "fr", "es", "ru", "zh"):
        with open(os.path.join(root, f"{lang}.json"), encoding="utf-8") as f:
            catalog = json.load(f)
        words[lang] = {name: catalog[key] for name, key in keys.items()}
    return words


class Journey:
    def __init__(self, args, name, lang, size):
        self.args = args
        self.name = name
        self.lang = lang
        self.size_name = size
        self.size = SIZES[size]
        self.root = tempfile.mkdtemp(prefix=f"{name}-", dir=args.session)
        self.out = os.path.join(args.out, f"{name}-{lang}-{size}")
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)
        self.w = args.words[lang]
        self.service = Service(args.build, self.root)
        self.app = None

    def start_app(self, **kwargs):
        self.app = App(self.args.build, self.root, self.service, lang=self.lang, size=self.size, out=self.out,
                       **kwargs)
        return self.app

    def close(self):
        if self.app:
            self.app.quit()
        self.service.stop()

    def sign_in(self):
        app = self.app
        app.navigate(self.w["settings"])
        app.press(self.w["login"])
        wait_until("the sign-in to complete", lambda: any(e.get("event") == "status" and e.get("loggedIn")
                                                          for e in events(app)), timeout=30)


def events(app):
    import json
    out = []
    if os.path.exists(app.events):
        with open(app.events) as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
    return out


def queued(app):
    import json
    return json.loads(app.cli("queue", "list", "--json").stdout).get("entries", [])


def compose_text(j, text):
    app = j.app
    app.navigate(j.w["compose"])
    body = app.find({"text", "entry", "paragraph"}, name=j.w["body"])
    app.set_text(body, text)
    return body


# ---- the journeys ---------------------------------------------------------------------------------

def journey_text_share(j):
    """A text share, published; Copy link puts its short URL on the clipboard."""
    app = j.start_app()
    app.step("start")
    compose_text(j, "Meeting notes: the release moves to Friday.")
    app.step("composed")
    app.press(j.w["create"])
    copy = app.button(j.w["copy"], timeout=30)
    # The result comes into view with its Copy link, which has the focus.
    wait_until("Copy link in view and focused", lambda: app.in_view(copy) and app.focused(copy), timeout=5)
    app.step("published")
    app.press(copy)
    url = wait_until("the short URL on the clipboard", lambda: clipboard().strip() or None)
    if not url.startswith(j.service.origin + "/"):
        raise JourneyFailure(f"the clipboard holds {url!r}, not a short URL of {j.service.origin}")
    app.step("copied")


def journey_queue(j):
    """Service stopped → publish → queued → service back → Retry due and Retry all: records written, app alive."""
    app = j.start_app()
    j.sign_in()
    app.step("signed-in")
    j.service.stop()
    for n in range(2):
        compose_text(j, f"Draft written offline, number {n + 1}.")
        app.press(j.w["create"])
        app.press(app.button(j.w["retryQueue"], timeout=60))
        wait_until(f"{n + 1} drafts in the queue", lambda: len(queued(app)) == n + 1)
    app.step("queued")
    app.navigate(j.w["queue"])
    app.step("queue-page")
    j.service.start()
    app.press(j.w["retryDue"])
    time.sleep(1.5)
    app.check_alive()
    app.step("after-retry-due")
    if app.find_all({"push button"}, name=j.w["retryAll"]) and \
            app.button(j.w["retryAll"]).getState().contains(__import__("pyatspi").STATE_ENABLED):
        app.press(j.w["retryAll"])
        time.sleep(1.5)
    app.check_alive()
    wait_until("the queue emptied", lambda: app.find_all(None, name=j.w["emptyQueue"]), timeout=30)
    app.step("replayed")
    if queued(app):
        raise JourneyFailure(f"drafts left in the queue after the replay: {queued(app)}")
    records = app.cli("records", "--json").stdout
    for n in range(2):
        if f"Draft written offline, number {n + 1}" not in records:
            raise JourneyFailure(f"no local record of draft {n + 1}: {records[:600]}")
    app.navigate(j.w["records"])
    app.step("records")


def journey_keyboard(j):
    """A whole publish with the keyboard only: Ctrl+N, the body, Tab to Create, Enter."""
    app = j.start_app()
    app.keys("ctrl+n")
    app.type_text("Typed and sent with the keyboard alone")
    body = app.find({"text", "entry", "paragraph"}, name=j.w["body"])
    if "keyboard alone" not in app.text_of(body):
        raise JourneyFailure(f"the body did not take the keys: {app.text_of(body)!r}")
    app.keys("ctrl+Return")
    app.button(j.w["copy"], timeout=30)
    app.step("published")


def journey_settings(j):
    """Settings: opened after the window changed size on another page, a default retention saved and
    followed by New share at once, then the language switched and back."""
    import json
    app = j.start_app()
    j.sign_in()
    other = SIZES["wide" if j.size_name == "narrow" else "narrow"]
    app.resize(*other)
    app.navigate(j.w["records"])
    app.resize(*j.size)
    app.navigate(j.w["settings"])
    # The plan's lines arrive after the page shows.
    app.find("label", contains=j.w["planField"], timeout=20)
    app.step("settings-after-resize")

    retention = app.find("combo box", name=j.w["defaultExpires"])
    if not retention.queryComponent().grabFocus():
        raise JourneyFailure("the default retention took no focus")
    thirty = j.w["thirtyDays"]
    for _ in range(3):
        if app.shown_text(retention) == thirty:
            break
        app.keys("Down")
    if app.shown_text(retention) != thirty:
        raise JourneyFailure(f"the default retention shows {app.shown_text(retention)!r}, not {thirty!r}")
    app.press(j.w["save"])
    wait_until("the settings saved", lambda: json.loads(app.cli("config", "--json").stdout) is not None)
    app.step("retention-saved")

    app.navigate(j.w["compose"])
    marked = j.w["defaultMark"].replace("{label}", thirty)
    combo = app.find("combo box", name=j.w["expires"])
    wait_until(f"New share's retention at {marked!r}", lambda: app.shown_text(combo) == marked, timeout=5)
    app.step("compose-follows")

    # The language, switched and back, from the Settings page.
    target = "ja" if j.lang != "ja" else "en"
    names = {"ja": "日本語", "en": "English"}
    app.navigate(j.w["settings"])
    app.press(names[target])
    theirs = j.args.words[target]
    app.find("push button", name=theirs["settings"], timeout=10)
    app.step("language-switched")
    app.press(names[j.lang])
    app.find("push button", name=j.w["settings"], timeout=10)
    app.step("language-back")


def journey_claim(j):
    """Anonymous shares up to the quota, the next one refused with a sign-in offer, the sign-in through
    the browser, the anonymous shares claimed, My records."""
    import json
    app = j.start_app()
    for n in range(5):
        app.cli("send", "--text", f"Anonymous note {n + 1}")
    compose_text(j, "The sixth note, over the anonymous quota")
    app.press(j.w["create"])
    offer = app.button(j.w["loginContinue"], timeout=30)
    app.step("quota-refused")
    app.press(offer)
    wait_until("the sign-in to complete", lambda: any(e.get("event") == "status" and e.get("loggedIn")
                                                      for e in events(app)), timeout=30)
    # The refusal asked for a sign-in; signed in, it is gone and the draft is still there.
    wait_until("the sign-in offer gone", lambda: not app.find_all("push button", name=j.w["loginContinue"]), timeout=10)
    # The window says so, at both sizes (a dot beside the mark in the narrow bar).
    signed_in = {j.w["signedInFooter"], j.w["signedInShort"]}
    from desktop import rect
    wx, wy, _, _ = rect(app.window)

    def in_chrome(node):  # the sidebar, or the narrow bar across the top (not a toast)
        x, y, _, _ = rect(node)
        return x - wx < 220 or y - wy < 80
    wait_until("the signed-in state shown", lambda: any(n.name in signed_in and in_chrome(n) for n in app.all_nodes()),
               timeout=10)
    body = app.find({"text", "entry", "paragraph"}, name=j.w["body"])
    if "sixth note" not in app.text_of(body):
        raise JourneyFailure(f"the draft was lost at sign-in: {app.text_of(body)!r}")
    app.step("signed-in")
    records = wait_until("the anonymous records claimed", lambda: (lambda r: r if r and all(
        rec.get("claimState", rec.get("bindState")) not in ("local", "pending") for rec in r) else None)(
        json.loads(app.cli("records", "--json").stdout).get("records", [])), timeout=30)
    if len(records) < 5:
        raise JourneyFailure(f"expected the five anonymous records, found {len(records)}")
    # The sixth, now published to the account; then My records.
    app.navigate(j.w["compose"])
    app.press(j.w["create"])
    app.button(j.w["copy"], timeout=30)
    app.navigate(j.w["records"])
    app.find("label", name=j.w["claimStateBound"], timeout=10)
    app.step("records")
    # A claimed share is the account's: not 'Anonymous' beside 'Claimed'; a share published signed in
    # has no claim state at all.
    if app.find_all("label", name=j.w["anonTag"]):
        raise JourneyFailure("a claimed record is still tagged anonymous")
    from desktop import rect
    claimed_rows = {round(rect(n)[1] / 8) for n in app.find_all("label", name=j.w["claimStateBound"])}

    def tagged(title):
        y = round(rect(title)[1] / 8)
        return any(abs(y - c) <= 2 for c in claimed_rows)
    titles = app.find_all("label", contains="note")
    own = [t for t in titles if "sixth" in t.name]
    anonymous = [t for t in titles if t.name.startswith("Anonymous note")]
    if not own or not anonymous:
        raise JourneyFailure(f"the records are not in view: {[t.name for t in titles]}")
    if any(tagged(t) for t in own):
        raise JourneyFailure("the share published signed in shows a claim state")
    claimed_words = j.w["boundMeta"].split("{time}")[0].strip(" ·・")
    def top(node):
        # A label replaced while the list refreshes has no extents any more: it is not below anything.
        try:
            return rect(node)[1]
        except NotImplementedError:
            return None

    for title in own:
        title_top = top(title)
        below = [n.name for n in app.find_all("label")
                 if title_top is not None and top(n) is not None and 0 < top(n) - title_top < 40]
        if any(claimed_words in text for text in below):
            raise JourneyFailure(f"the share published signed in says it was claimed: {below}")
    if not all(tagged(t) for t in anonymous):
        raise JourneyFailure("a claimed anonymous share does not say it was claimed")


def bytes_sent(detail):
    """The bytes sent in a progress line such as '1.2 MB of 3.4 MB · …' (None for another text)."""
    import re
    match = re.match(r"\s*([\d.,]+)\s*(B|KB|MB|GB)\b", detail or "")
    if not match:
        return None
    units = {"B": 1, "KB": 1e3, "MB": 1e6, "GB": 1e9}
    return float(match.group(1).replace(",", ".")) * units[match.group(2)]


def journey_files(j):
    """Two files handed over on the command line, published through a slow link: the progress rises
    and ends, the result comes into view, nothing of the progress stays."""
    from desktop import Relay
    folder = os.path.join(j.root, "files")
    os.makedirs(folder)
    paths = []
    for name, size in (("site-plan.png", 3 * 1024 * 1024), ("notes.txt", 200 * 1024)):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(os.urandom(size) if name.endswith(".png") else b"meeting notes\n" * (size // 14))
        paths.append(path)
    relay = Relay(j.service.port, 600 * 1024)
    try:
        app = j.start_app(settings={"apiBase": relay.api_base}, args=paths)
        wait_until("the two files attached", lambda: app.find_all("label", name="site-plan.png", scrolled=True)
                   and app.find_all("label", name="notes.txt", scrolled=True), timeout=15)
        app.step("attached")
        app.press(j.w["create"])
        bar = app.find("progress bar", timeout=10)
        values = []
        errors = []

        polls = [0]

        def progressed():
            # Qt Quick's progress bar offers no value interface; its description says how far it is.
            try:
                if bar.description not in errors:
                    errors.append(bar.description)
                sent = bytes_sent(bar.description)
                if sent is not None and (not values or values[-1] != sent):
                    values.append(sent)
            except Exception as error:
                errors.append(repr(error))
            # The whole tree is read only every few polls: the bar is what is watched.
            polls[0] += 1
            return (polls[0] % 5 == 0 and app.find_all("push button", name=j.w["copy"], scrolled=True)) or None
        deadline = time.monotonic() + 60
        shot = False
        while not progressed():
            if not shot and len(values) >= 2:
                app.step("uploading")
                shot = True
            if time.monotonic() > deadline:
                raise JourneyFailure(f"the publish did not end; progress seen {values[-5:]}")
            time.sleep(0.2)
        rising = [v for v in values if v > 0]
        if len(set(rising)) < 2 or rising != sorted(rising):
            raise JourneyFailure(f"the progress did not rise step by step: {values} {errors[:3]}")
        copy = app.button(j.w["copy"])
        wait_until("the result in view", lambda: app.in_view(copy), timeout=5)
        if app.find_all("progress bar"):
            raise JourneyFailure("a progress bar stayed after the share was published")
        app.step("published")
    finally:
        relay.close()


def journey_devices(j):
    """Devices: a pairing code, used by a device over the API; the page shows the device without a
    Refresh and drops the spent code; the device revoked after the confirmation."""
    import json
    import re
    import urllib.request
    app = j.start_app()
    j.sign_in()
    app.navigate(j.w["devices"])
    app.press(j.w["generateCode"])
    code_label = wait_until("a pairing code", lambda: next(
        (n for n in app.find_all("label") if re.fullmatch(r"[A-Z0-9-]{4,16}", n.name or "")), None), timeout=15)
    code = code_label.name
    app.step("code-shown")
    request = urllib.request.Request(
        j.service.api_base + "/devices/pair/claim", method="POST",
        data=json.dumps({"code": code, "name": "Hall display", "platform": "esp32"}).encode(),
        headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        if answer.status != 200:
            raise JourneyFailure(f"the device could not claim the code: {answer.status}")
    app.find("label", name="Hall display", timeout=15)
    if app.find_all("label", name=code):
        raise JourneyFailure("the spent pairing code is still shown")
    app.step("device-paired")
    app.press(app.find("push button", name=j.w["revoke"] + " Hall display"))
    app.press(app.dialog_button(j.w["revoke"]))
    wait_until("the device gone", lambda: not app.find_all("label", name="Hall display"), timeout=15)
    app.step("revoked")


def journey_tree(j):
    """Not a journey: prints the window's accessibility tree (roles, names, states, extents), for
    writing journeys."""
    import pyatspi
    app = j.start_app()

    def dump(node, depth):
        for child in node:
            if child is None:
                continue
            states = [pyatspi.stateToString(s) for s in child.getState().getStates()]
            keep = [s for s in states if s in ("showing", "visible", "focusable", "focused", "enabled")]
            try:
                extents = tuple(child.queryComponent().getExtents(0))
            except NotImplementedError:
                extents = ()
            print("  " * depth + f"{child.getRoleName()} {child.name!r} {keep} {extents}")
            dump(child, depth + 1)
    dump(app.window, 0)


JOURNEYS = {
    "text_share": journey_text_share,
    "queue": journey_queue,
    "keyboard": journey_keyboard,
    "settings": journey_settings,
    "claim": journey_claim,
    "files": journey_files,
    "devices": journey_devices,
    "tree": journey_tree,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--session", required=True)
    parser.add_argument("--out")
    parser.add_argument("--lang", action="append")
    parser.add_argument("--size", action="append", choices=sorted(SIZES))
    parser.add_argument("journeys", nargs="*")
    args = parser.parse_args()
    args.out = args.out or os.path.join(args.build, "journeys")
    args.words = load_words(args.build)
    register_browser(args.session)
    names = args.journeys or [name for name in JOURNEYS if name != "tree"]
    failures = 0
    runs = 0
    for name in names:
        if name not in JOURNEYS:
            print(f"unknown journey {name}; known: {', '.join(JOURNEYS)}", file=sys.stderr)
            return 2
        for lang in args.lang or ["en", "ja"]:
            for size in args.size or ["wide", "narrow"]:
                runs += 1
                label = f"{name} [{lang}, {size}]"
                started = time.monotonic()
                j = Journey(args, name, lang, size)
                try:
                    JOURNEYS[name](j)
                    print(f"PASS {label} ({time.monotonic() - started:.1f}s)", flush=True)
                except Exception as error:
                    failures += 1
                    print(f"FAIL {label}: {error}", flush=True)
                    traceback.print_exc()
                    stderr = os.path.join(j.root, "app.stderr")
                    if os.path.exists(stderr):
                        print("--- app stderr (last lines) ---")
                        with open(stderr, errors="replace") as f:
                            print("".join(f.readlines()[-(150 if os.environ.get("NORV_JOURNEY_WRAPPER") else 30):]))
                finally:
                    j.close()
    print(f"{runs - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
