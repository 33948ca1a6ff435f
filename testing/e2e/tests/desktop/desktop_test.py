#!/usr/bin/env python3
"""The desktop app as a user meets it: the shell's test build (quarvelline_gui_e2e, the front end
of this checkout embedded, with the automation hook) on a virtual display under a private session
bus, the engine started with a test configuration, and the identity stand-in.

Through the hook the test waits for the embedded front end, checks that it found the engine
through the installed port file, signs in through the loopback listener (the test plays the
system browser: it follows the address the shell was asked to open), creates a simulation in the
new-simulation wizard, starts it from the list and checks the finished run against what the
wizard set and the engine's results.json; then the list's figures, and, opened from the
simulation page, the run page's candle chart and summary figures, against results.json. A
screenshot of the web view is saved and checked at each step.

Other cases: a new account made in the window (the sign-up form, the code the stand-in sent, the
overview signed in), with an unlocked key store and with one that cannot store; and the run page
scrolled with the mouse wheel, the screen as the X server holds it compared with the page: the
tiles' place changes, and once the scroll has settled the window shows what the web view draws
afresh for the page.

  desktop_test.py [--case NAME] --shell P --engine P --identity P --sample-data P --work FOLDER
                  [--screenshots FOLDER]
"""

import argparse
import collections
import datetime
import errno
import fcntl
import glob
import http.client
import json
import os
import random
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "gui", "tests"))
from window_test import SKIP, Automation, Display, Failure, check, end_group, png_colours, png_image  # noqa: E402

# A bound on each wait, never a pause; sanitizer builds run slower (the presets set the scale).
LIMIT = 60.0 * float(os.environ.get("QV_E2E_TIME_SCALE", "1") or 1)
LIMIT_MS = int(LIMIT * 1000)

# Installed before every script run in the page: finding, clicking and filling its controls as
# a user would reach them (by their accessible name), and reading its text.
HELPERS = r"""
const visible = (el) => !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
const nameOf = (el) => (el.getAttribute('aria-label') || el.textContent || '').replace(/\s+/g, ' ').trim();
const matches = (el, name) => (name instanceof RegExp ? name.test(nameOf(el)) : nameOf(el) === name);
const within = (scope) => (scope ? (typeof scope === 'string' ? document.querySelector(scope) : scope) : document);
const find = (selector, name, scope) =>
  [...within(scope).querySelectorAll(selector)].find((el) => visible(el) && (name === undefined || matches(el, name))) || null;
const control = (name, scope) => find('button, a, [role=option], [role=menuitem], [role=tab]', name, scope);
const field = (name, scope) =>
  [...within(scope).querySelectorAll('input, select, textarea')].find((el) => visible(el) && el.getAttribute('aria-label') === name) || null;
const dialog = (name) =>
  [...document.querySelectorAll('[role=dialog]')].find((el) => {
    const labelled = el.getAttribute('aria-labelledby');
    const title = labelled ? document.getElementById(labelled) : null;
    return visible(el) && (title ? matches(title, name) : matches(el, name));
  }) || null;
const press = (el, what) => {
  if (!el) throw new Error(`nothing to press: ${what}`);
  if (el.disabled) throw new Error(`${what} is disabled`);
  el.click();
  return true;
};
const fill = (el, value, what) => {
  if (!el) throw new Error(`nothing to fill: ${what}`);
  const prototype = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype
    : el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(prototype, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
  return true;
};
const labelled = (name, scope) => {
  const label = [...within(scope).querySelectorAll('label')].find((l) => visible(l) && nameOf(l) === name);
  if (!label) return null;
  return label.htmlFor ? document.getElementById(label.htmlFor) : label.querySelector('input, select, textarea');
};
const text = () => document.body.innerText.replace(/\s+/g, ' ');
"""


def js(value):
    return json.dumps(value)


class Page:
    """The page in the shell's web view, through the automation hook."""

    def __init__(self, hook):
        self.hook = hook

    def run(self, script):
        return self.hook.value("evaluate", script=HELPERS + script)

    def wait(self, expression, what, timeout_ms=LIMIT_MS):
        # An element found stands for true (an element has no JSON form).
        answer = self.hook.request("wait", condition=f"(() => {{ {HELPERS}\nconst v = ({expression});\n"
                                                     "return v instanceof Node ? true : v; })()",
                                   timeout_ms=timeout_ms)
        if not answer["ok"]:
            raise Failure(f"{what}: {answer['error']}")
        return answer["value"]

    def press(self, element, what):
        """Clicks the element `element` (an expression) finds, once it is there and enabled."""
        self.wait(f"(() => {{ const el = {element}; return el && !el.disabled && el.getAttribute('aria-disabled') !== 'true'; }})()",
                  f"{what} ready to press")
        self.run(f"press({element}, {js(what)}); return null;")


class Screens:
    """The screenshot of each step, checked to show the page and kept under its name."""

    def __init__(self, hook, folder):
        self.hook = hook
        self.folder = folder
        self.names = []

    def take(self, name, page, expected_text, settled="true"):
        page.wait(f"text().includes({js(expected_text)}) && ({settled})", f"the {name} screen shows {expected_text!r}")
        path = os.path.join(self.folder, f"{len(self.names) + 1:02d}-{name}.png")
        value = self.hook.value("snapshot", path=path)
        check(value["width"] >= 960 and value["height"] >= 600, f"the {name} snapshot is {value}")
        colours = png_colours(path)
        # A page drawn with its text and controls, not one flat colour.
        check(len(colours) >= 16, f"the {name} snapshot is blank ({len(colours)} colours)")
        self.names.append(path)
        return path


_claims = []  # the lock files of the ports this test holds, open for its life


def claim_port():
    """A port for the engine's configuration, claimed as the C++ tests claim theirs: below the
    ephemeral range (where the system hands out nothing on its own), free on 127.0.0.1 and ::1,
    and held by a lock file in the shared claims folder so that no other test of ours takes it."""
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    first = 10000
    if low <= first + 1000:
        raise Failure(f"the ephemeral port range starts at {low}, leaving no ports below it")
    folder = os.path.join(tempfile.gettempdir(), "qv-test-ports")
    try:
        os.mkdir(folder, 0o1777)
        os.chmod(folder, 0o1777)
    except FileExistsError:
        pass
    span = low - first
    start = random.randrange(span)
    for k in range(span):
        port = first + (start + k) % span
        fd = os.open(os.path.join(folder, f"{port}.lock"), os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        if all(bindable(family, address, port) for family, address in ((socket.AF_INET, "127.0.0.1"),
                                                                        (socket.AF_INET6, "::1"))):
            _claims.append(fd)
            return port
        os.close(fd)
    raise Failure(f"no free port below {low}")


def bindable(family, address, port):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            s.bind((address, port))
            return True
        except OSError as e:
            return family == socket.AF_INET6 and e.errno == errno.EADDRNOTAVAIL


def start_logged(command, log_path, env=None, marker=None):
    """A child in its own session whose output goes to a log; with `marker`, returns once a line
    holding it was written (the child's own word that it is ready)."""
    log = open(log_path, "w")
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               start_new_session=True)
    seen = threading.Event()

    def read():
        for line in process.stdout:
            log.write(line)
            log.flush()
            if marker and marker in line:
                seen.set()
        seen.set()  # the output ended: whoever waits looks at the child again

    threading.Thread(target=read, daemon=True).start()
    if marker:
        if not seen.wait(LIMIT) or process.poll() is not None:
            raise Failure(f"{command[0]} did not say {marker!r} (see {log_path})")
    return process


def wait_for(condition, what):
    """A condition outside the page (a file another program writes, an engine answer), checked
    until it holds within the bound."""
    deadline = time.monotonic() + LIMIT
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"{what} within {LIMIT:.0f} s")
        time.sleep(0.05)


def read_env(path):
    values = {}
    for line in open(path):
        key, _, value = line.rstrip("\n").partition("=")
        values[key] = value
    return values


class Engine:
    def __init__(self, port, token_of):
        self.port = port
        self.token_of = token_of

    def call(self, method, path, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=LIMIT)
        try:
            headers = {"Authorization": f"Bearer {self.token_of()}"}
            data = None
            if body is not None:
                data = json.dumps(body).encode()
                headers["Content-Type"] = "application/json"
            connection.request(method, f"/v1{path}", body=data, headers=headers)
            answer = connection.getresponse()
            text = answer.read().decode()
            return answer.status, (json.loads(text) if text else None)
        finally:
            connection.close()


def last_published_month(today):
    """The month before today's: the data the wizard offers by default."""
    first = today.replace(day=1)
    last = first - datetime.timedelta(days=1)
    return last.replace(day=1), last


def browser_get(url, ca_file=None):
    """One GET as the user's browser makes it, following nothing: (status, location, body)."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "https":
        context = ssl.create_default_context(cafile=ca_file)
        connection = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=LIMIT, context=context)
    else:
        connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=LIMIT)
    try:
        connection.request("GET", parts.path + ("?" + parts.query if parts.query else ""))
        answer = connection.getresponse()
        return answer.status, answer.getheader("Location"), answer.read().decode(errors="replace")
    finally:
        connection.close()


class Walk:
    """What a case has at hand: the page and its screenshots, the stand-in's settings, the engine's
    port and storage, the data's month and the display."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


def run(args, folder, screenshots, case, key_store):
    processes = []
    display = None
    short = tempfile.mkdtemp(prefix="qv-desktop-")  # the hook's socket needs a short path
    try:
        # The identity stand-in: a user pool with its hosted pages (TLS, a test CA of its own).
        state = os.path.join(folder, "identity.env")
        processes.append(start_logged([args.identity, "--state", state, "--client-id", "desktop-app",
                                       "--subject", "desktop-user"], os.path.join(folder, "identity.log")))
        wait_for(lambda: os.path.exists(state), "the identity stand-in wrote where it serves")
        identity = read_env(state)

        # A month of hourly candles where the wizard looks by default, in the engine's repository.
        start_day, end_day = last_published_month(datetime.date.today())
        data = os.path.join(folder, "data")
        subprocess.run([args.sample_data, "--root", data, "--symbol", "BTCUSDT", "--interval", "1h",
                        "--from", start_day.strftime("%Y-%m"), "--months", "1"], check=True,
                       stdout=subprocess.DEVNULL)

        # The engine with a test configuration and a port of its own.
        port = claim_port()
        program_data = os.path.join(folder, "programdata")
        storage = os.path.join(folder, "storage")
        os.makedirs(os.path.join(program_data, "QuarVelline"))
        with open(os.path.join(program_data, "QuarVelline", "config.yaml"), "w") as f:
            f.write(f"""server:
  hosts: [{{host: 127.0.0.1, port: {port}}}]
  allowed_origins: ["quarvelline://localhost"]
core:
  storage_dir: {js(storage)}
provider:
  catalog_dir: {js(data)}
logging: {{mode: aws_json, level: info}}
auth:
  region: eu-west-1
  user_pool_id: {js(identity["USER_POOL_ID"])}
  client_ids: [{js(identity["CLIENT_ID"])}]
  issuer_base_url: {js(identity["ISSUER_BASE"])}
""")
        engine_env = dict(os.environ, ProgramData=program_data,
                          QUARVELLINE_MACHINE_SETTINGS=os.path.join(folder, "engine-settings"))
        processes.append(start_logged([args.engine, "--console"], os.path.join(folder, "engine.log"), env=engine_env,
                                      marker="(loopback only)"))

        def healthy():
            try:
                return browser_get(f"http://127.0.0.1:{port}/v1/health")[0] == 200
            except OSError:
                return False
        wait_for(healthy, "the engine did not answer its health route")

        # The shell, told the engine's port by the installed port file and the stand-in's pool.
        machine = os.path.join(folder, "machine")
        os.makedirs(os.path.join(machine, "engine"))
        with open(os.path.join(machine, "engine", "Port"), "w") as f:
            f.write(f"{port}\n")
        display = Display(folder)
        socket_path = os.path.join(short, "hook.sock")
        opened = os.path.join(folder, "opened.txt")
        pool_origin = identity["USER_POOL_ENDPOINT"].rstrip("/")
        env = {key: value for key, value in os.environ.items()
               if not key.startswith("QUARVELLINE_") and not key.startswith("XDG_") and key != "DBUS_SESSION_BUS_ADDRESS"}
        env.update({
            "DISPLAY": display.name, "HOME": os.path.join(folder, "home"), "NO_AT_BRIDGE": "1",
            "XDG_CONFIG_HOME": os.path.join(folder, "config"), "XDG_DATA_HOME": os.path.join(folder, "share"),
            "XDG_CACHE_HOME": os.path.join(folder, "cache"), "XDG_RUNTIME_DIR": os.path.join(short, "run"),
            "QUARVELLINE_MACHINE_SETTINGS": machine,
            "QUARVELLINE_GUI_IDENTITY": json.dumps({
                "userPoolId": identity["USER_POOL_ID"], "userPoolClientId": identity["CLIENT_ID"],
                "userPoolEndpoint": identity["USER_POOL_ENDPOINT"], "hostedDomain": identity["HOSTED_DOMAIN"]}),
            "QUARVELLINE_GUI_IDENTITY_ORIGINS": f"{pool_origin} https://{identity['HOSTED_DOMAIN']}",
            "QUARVELLINE_GUI_OPENER": "record:" + opened, "QUARVELLINE_GUI_NOTIFIER": "stub",
            "QUARVELLINE_GUI_LOG": "info", "QUARVELLINE_GUI_AUTOMATION_SOCKET": socket_path,
            "QUARVELLINE_GUI_CONSOLE": "1",  # the page's console in the shell's log
        })
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        # A private session bus with a key store on it, as a desktop session has (the page keeps
        # its session there). Unlocked: the shell starts once the Secret Service answers.
        if key_store == "unlocked":
            session = ("printf %s qv-desktop-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
                       " && gdbus wait --session --timeout 60 org.freedesktop.secrets && exec \"$0\"")
            command = [shutil.which("dbus-run-session"), "--", "sh", "-c", session, args.shell]
        else:
            # A key store that answers but cannot store: its bus was started before the display
            # (as from a login without one), so the keyring daemon it starts on the first call
            # cannot show the prompt that makes a first keyring, and every item stored fails.
            command = [shutil.which("dbus-run-session"), "--", "sh", "-c", 'DISPLAY="$1" exec "$0"', args.shell,
                       env.pop("DISPLAY")]
        shell = start_logged(command, os.path.join(folder, "shell.log"), env=env, marker="Automation requests are taken on")
        processes.append(shell)
        hook = Automation(socket_path)
        hook.socket.settimeout(LIMIT * 2)  # an answer comes within a wait's bound
        page = Page(hook)
        screens = Screens(hook, screenshots)
        try:
            case(Walk(page=page, screens=screens, identity=identity, port=port, opened=opened, storage=storage,
                      start_day=start_day, end_day=end_day, display=display, folder=folder,
                      sample_data=args.sample_data, data=data, key_store=key_store))
        finally:
            hook.close()
        return screens.names
    finally:
        for process in reversed(processes):
            end_group(process)
        if display:
            display.close()
        shutil.rmtree(short, ignore_errors=True)


def page_token(page):
    """The access token the page holds."""
    token = page.run("return Object.keys(localStorage).filter((k) => k.endsWith('.accessToken'))"
                     ".map((k) => localStorage.getItem(k))[0] || null;")
    check(token, "the page holds no access token")
    return token


def finished_run(engine, storage, runner_id):
    """The id of the runner's run once it has written its records."""
    def done():
        status, runs = engine.call("GET", f"/runner/{runner_id}/run")
        if status != 200 or not runs:
            return None
        folder = os.path.join(storage, "runners", runner_id, runs[0]["id"])
        written = os.path.exists(os.path.join(folder, "info.json")) and os.path.exists(os.path.join(folder, "results.json"))
        return runs[0]["id"] if written else None
    return wait_for(done, "the simulation's run did not finish")


def case_signs_in_and_runs_a_simulation(walk):
    page, screens, identity, port, opened, storage = walk.page, walk.screens, walk.identity, walk.port, walk.opened, walk.storage
    start_day, end_day = walk.start_day, walk.end_day
    # 1. The embedded front end is up, has shown the window and found the engine by its port.
    page.wait("location.pathname === '/login' && control(/Continue with Google/)", "the sign-in page")
    found = page.run("return { engine: window.__QUARVELLINE_ENGINE__, origin: location.origin,"
                     " visible: await window.__QUARVELLINE_IPC__.invoke('plugin:window|is_visible') };")
    check(found == {"engine": {"port": port}, "origin": "quarvelline://localhost", "visible": True}, str(found))
    screens.take("sign-in", page, "Continue with Google")

    # 2. Desktop sign-in: the page starts the loopback listener and asks the shell to open the
    # hosted sign-in page in the system browser; the test is that browser.
    hosted_host, hosted_port = identity["HOSTED_DOMAIN"].rsplit(":", 1)
    certificate = ssl.get_server_certificate((hosted_host, int(hosted_port)))
    page.hook.value("trust_certificate", host=hosted_host, pem=certificate)
    page.press("control(/Continue with Google/)", "Continue with Google")
    authorize = wait_for(lambda: os.path.exists(opened) and open(opened).read().strip(),
                         "the shell was not asked to open the hosted sign-in page")
    check(authorize.startswith(f"https://{identity['HOSTED_DOMAIN']}/oauth2/authorize?"), authorize)
    redirect_uri = urllib.parse.parse_qs(urllib.parse.urlsplit(authorize).query)["redirect_uri"][0]
    check(urllib.parse.urlsplit(redirect_uri).port in (53817, 53818, 53819), redirect_uri)
    status, location, _ = browser_get(authorize, identity["HOSTED_CA_FILE"])
    check(status == 302 and location and location.startswith(redirect_uri + "?"), f"authorize: {status} {location}")
    status, _, body = browser_get(location)
    check(status == 200, f"the loopback listener answered {status}: {body[:200]}")
    page.wait("location.pathname === '/simulations' && control(/^Account menu for /)", "signed in on /simulations")
    who = page.run("return nameOf(control(/^Account menu for /));")
    screens.take("signed-in", page, "New Simulation", settled="!text().includes('Loading Simulations')")

    # 3. A simulation made in the wizard: name and quote asset, a balance, the month of hourly
    # candles, the moving-average crossover, then the review.
    page.press("control(/New Simulation/)", "New Simulation")
    page.wait("location.pathname === '/simulations/new' && field('Name')", "the new-simulation wizard")
    page.run("fill(field('Name'), 'Desktop walk', 'Name'); return null;")
    page.press("control('Quote asset')", "Quote asset")
    page.wait("control(/^USDT/)", "the quote asset list")
    page.press("control(/^USDT/)", "USDT")
    page.wait("document.querySelector('[data-testid=step-blocker]').textContent === '' && !control('Next').disabled",
              "the details step done")
    page.press("control('Next')", "Next")
    page.wait("field('Amount')", "the balances step")
    page.run("const amount = field('Amount'); fill(amount, '10000', 'Amount');"
             " amount.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return null;")
    page.wait("control('Remove USDT') && !control('Next').disabled", "the balance added")
    page.press("control('Next')", "Next")
    page.wait("control('Add data source')", "the data step")
    page.press("control('Add data source')", "Add data source")
    page.wait("dialog('Add data source') && field('Search pairs', dialog('Add data source'))", "the data source dialog")
    page.run("fill(field('Search pairs', dialog('Add data source')), 'btc', 'Search pairs'); return null;")
    page.wait("control(/BTCUSDT/, dialog('Add data source'))", "BTCUSDT offered")
    page.press("control(/BTCUSDT/, dialog('Add data source'))", "BTCUSDT")
    page.wait("field('Interval', dialog('Add data source')) && [...field('Interval', dialog('Add data source')).options]"
              ".some((o) => o.value === '1h')", "the hourly interval offered")
    page.run("fill(field('Interval', dialog('Add data source')), '1h', 'Interval'); return null;")
    page.wait("field('Interval', dialog('Add data source')).value === '1h'", "the hourly interval picked")
    page.press("control('Add', dialog('Add data source'))", "Add")
    listed = page.wait("!dialog('Add data source') && find('[aria-label=\"Data sources\"]')"
                       " && find('[aria-label=\"Data sources\"]').textContent", "the data source listed")
    check(f"{start_day.isoformat()} to {end_day.isoformat()}" in listed and "1h" in listed, listed)
    page.press("control('Next')", "Next")
    page.wait("control('Select algorithm')", "the algorithms step")
    page.press("control('Select algorithm')", "Select algorithm")
    page.wait("control(/SMA Crossover/, dialog('Select algorithm'))", "the crossover offered")
    page.press("control(/SMA Crossover/, dialog('Select algorithm'))", "SMA Crossover")
    page.wait("control('Select', dialog('Select algorithm')) && !control('Select', dialog('Select algorithm')).disabled",
              "the crossover's parameters")
    page.press("control('Select', dialog('Select algorithm'))", "Select")
    page.wait("!dialog('Select algorithm') && !control('Next').disabled", "the algorithm added")
    page.press("control('Next')", "Next")
    page.wait("control('Create simulation') && !control('Create simulation').disabled", "the review step")
    screens.take("review", page, "1 data source")
    page.press("control('Create simulation')", "Create simulation")
    # Back on the list, which shows the new simulation.
    page.wait("location.pathname === '/simulations' && text().includes('Desktop walk')", "the new simulation listed")

    # 4. Started from the list: selection mode, the card picked, Run.
    card = "find('[data-testid=simulation-card][aria-label=\"Desktop walk\"]')"
    page.press("control('Selection')", "Selection")
    page.wait(f"{card} && {card}.getAttribute('role') === 'checkbox'", "the cards selectable")
    page.press(card, "the Desktop walk card")
    page.wait(f"{card}.getAttribute('aria-checked') === 'true'", "the card selected")
    page.press("control('Run')", "Run")
    token = page_token(page)
    engine = Engine(port, lambda: token)
    status, runners = engine.call("GET", "/runner")
    check(status == 200, f"runner list: {status}")
    made = [r for r in runners if r.get("name") == "Desktop walk"]
    check(len(made) == 1, f"the wizard's simulation: {runners}")
    runner_id = made[0]["id"]
    run_id = finished_run(engine, storage, runner_id)
    results = json.load(open(os.path.join(storage, "runners", runner_id, run_id, "results.json")))
    status, run = engine.call("GET", f"/runner/{runner_id}/run/{run_id}")
    check(status == 200, f"the run: {status}")

    # What the wizard was told is what ran: the name, the balance, the fees, the hourly month and
    # the crossover; the run went through every candle and recorded its results.
    runner = run["runner"]
    quote = runner["config"]["primary_quote_asset"]
    check(runner["name"] == "Desktop walk" and runner["config"]["initial_holdings"] == {quote: 10000.0}
          and runner["config"]["maker_fee"] == 0.001 and runner["config"]["taker_fee"] == 0.001, json.dumps(runner))
    [source] = runner["data"].values()
    next_day = end_day + datetime.timedelta(days=1)
    check(source["interval"] == "1h" and source["start"] == f"{start_day.isoformat()}T00:00:00Z"
          and source["end"] == f"{next_day.isoformat()}T00:00:00Z", json.dumps(source))
    [algorithm] = runner["algorithms"].values()
    check(algorithm["label"] == "SMA Crossover", json.dumps(algorithm))
    hours = (next_day - start_day).days * 24
    check(run["outcome"] == {"type": "completed"} and run["steps_completed"] == run["steps_total"] == hours,
          f"the run: {run['outcome']} {run['steps_completed']} of {run['steps_total']}")
    check(run["results"] == results, "the engine's answer for the run differs from its results.json")
    [figures] = results["algorithms"].values()
    check(figures["activity"]["orders_filled"] > 0, f"the crossover never traded: {figures['activity']}")
    # The card follows the run through the engine's events to its figures: one run, and its
    # return as results.json has it (in the page's own number format).
    starting = sum(figures["net_worth"]["starting"].values())
    ending = sum(figures["net_worth"]["ending"].values())
    expected = page.run(f"const v = {js((ending - starting) / starting * 100)};"
                        " return `${v > 0 ? '+' : ''}${v.toLocaleString(undefined, { maximumFractionDigits: 2 })}%`;")
    shown = page.wait(f"{card} && {card}.textContent.includes('1 run') && {card}.textContent.includes('Return') &&"
                      f" {card}.textContent", "the card shows the finished run")
    check(f"Return: {expected}" in shown, f"the card shows {shown!r}, results.json gives a return of {expected}")
    screens.take("simulations", page, "1 run")

    # 5. The simulation page, opened from its card, lists the run; its full results open the run
    # page: the candle chart drawn on its canvas, and the summary figures as results.json has
    # them, in the page's format.
    page.press("control('Selection')", "Selection")
    page.wait(f"{card} && {card}.getAttribute('role') === 'link'", "the cards open their pages again")
    page.press(card, "the Desktop walk card")
    page.wait(f"location.pathname === {js('/simulations/' + runner_id)} && find('[data-testid=run-row]')"
              " && find('[data-testid=selected-run]') && find('[data-testid=selected-run]').textContent.includes('Completed')",
              "the simulation page with its run")
    screens.take("simulation", page, "Open full results")
    page.press("control(/Open full results/, find('[data-testid=selected-run]'))", "Open full results")
    page.wait(f"location.pathname === {js(f'/simulations/{runner_id}/run/{run_id}')}", "the run page opened")
    chart = "find('[data-testid=run-candle-chart]')"
    candles = page.wait(f"{chart} && {chart}.querySelector('canvas') && {chart}.querySelector('canvas').width > 0 &&"
                        f" Number({chart}.dataset.candles)", "the run's candle chart drawn")
    check(candles > 0, f"the chart shows {candles} candles")
    tiles = page.wait("document.querySelectorAll('[data-tile]').length > 0 && Object.fromEntries("
                      "[...document.querySelectorAll('[data-tile]')].map((t) => [t.dataset.tile,"
                      " t.querySelector('dd').textContent]))", "the run's figures")
    expected = page.run(f"const r = {js(figures)}; const quote = 'USDT';" + r"""
const grouped = (v, digits) => v.toLocaleString(undefined, { maximumFractionDigits: digits });
const signed = (v, text) => `${v > 0 ? '+' : ''}${text}`;
const starting = r.net_worth.starting.free_collateral + r.net_worth.starting.frozen_collateral;
const ending = r.net_worth.ending.free_collateral + r.net_worth.ending.frozen_collateral;
const change = ((ending - starting) / starting) * 100;
return {
  'Return': signed(change, grouped(change, 2)) + '%',
  [`Net worth, ${quote}`]: `${grouped(starting, 2)} → ${grouped(ending, 2)}`,
  'Max drawdown': grouped(r.net_worth.max_drawdown_percent, 2) + '%',
  [`Peak, ${quote}`]: grouped(r.net_worth.peak, 2),
  'Win rate': grouped(r.trades.win_rate * 100, 1) + '%',
  'Orders filled': `${r.activity.orders_filled} of ${r.activity.orders_submitted}`,
  [`Realized PnL, ${quote}`]: signed(r.trades.realized_pnl, grouped(r.trades.realized_pnl, 2)),
};""")
    for label, value in expected.items():
        check(tiles.get(label) == value, f"the {label!r} figure shows {tiles.get(label)!r}, results.json gives {value!r}")
    screens.take("run", page, "Orders filled")
    page.run(f"{chart}.scrollIntoView({{ block: 'center' }}); return null;")
    screens.take("run-chart", page, "Orders filled",
                 settled=f"(() => {{ const r = {chart}.getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; }})()")
    return {"user": who, "runner": runner_id, "run": run_id, "results": results}


def confirmation_code(identity, email):
    """The code the stand-in "sent" to `email`; None until there is one."""
    query = urllib.parse.urlencode({"username": email})
    status, _, body = browser_get(f"{identity['USER_POOL_ENDPOINT'].rstrip('/')}/test/confirmation-code?{query}")
    return json.loads(body)["code"] if status == 200 else None


def sign_up(walk, first, last, email, password):
    """A new account made in the window as a user makes it: the sign-up form, then the code the
    stand-in sent, then the simulations overview, signed in."""
    page, screens = walk.page, walk.screens
    page.wait("location.pathname === '/login' && control('Create an account')", "the sign-in page")
    page.press("control('Create an account')", "Create an account")
    page.wait("location.pathname === '/signup' && labelled('First name')", "the sign-up page")
    for label, value in (("First name", first), ("Last name", last), ("Email", email), ("Password", password)):
        page.run(f"fill(labelled({js(label)}), {js(value)}, {js(label)}); return null;")
    screens.take("sign-up", page, "Create your account")
    page.press("control('Create account')", "Create account")
    page.wait("labelled('Verification code') || find('[role=alert]')", "the confirmation step")
    alert = page.run("const a = find('[role=alert]'); return a ? a.textContent : null;")
    check(alert is None, f"the sign-up form says {alert!r}")
    check(f"Enter the code we sent to " in page.run("return text();"), "the confirmation step names no address")
    code = wait_for(lambda: confirmation_code(walk.identity, email), "the stand-in sent no confirmation code")
    page.run(f"fill(labelled('Verification code'), {js(code)}, 'Verification code'); return null;")
    screens.take("confirm", page, "Confirm your email")
    page.press("control('Confirm and continue')", "Confirm and continue")
    # Either the overview, signed in, or the card's error: which one says what happened.
    page.wait("(location.pathname === '/simulations' && control(/^Account menu for /)) || find('[role=alert]')",
              "the confirmation's outcome")
    alert = page.run("const a = find('[role=alert]'); return a ? a.textContent : null;")
    check(alert is None, f"the confirmation card says {alert!r}")
    who = page.run("return nameOf(control(/^Account menu for /));")
    check(who == f"Account menu for {first} {last}", who)
    screens.take("signed-up", page, "New Simulation", settled="!text().includes('Loading Simulations')")


def case_signs_up_in_the_window(walk):
    page = walk.page
    sign_up(walk, "Ada", "Lovelace", "ada@example.com", "analytical-engine-1843")
    if walk.key_store == "unable":
        # The key store was asked and refused; the page kept the session for its own life and
        # said why in its console.
        log = os.path.join(walk.folder, "shell.log")
        wait_for(lambda: "The key store did not keep the session (The key store is not available" in open(log).read(),
                 "the page's console did not say that the key store refused the session")
    # The session the sign-up left is the page's own: a new document still finds it.
    page.run("location.reload(); return null;")
    page.wait("location.pathname === '/simulations' && control('Account menu for Ada Lovelace')",
              "still signed in after a reload")
    token = page_token(page)
    status, _ = Engine(walk.port, lambda: token).call("GET", "/runner")
    check(status == 200, f"the engine refused the signed-up user's token: {status}")


# Installed in the page before the wheel turns: counts its scroll container's scroll events and
# the animation frames since the last one, or since the document last changed.
WATCH_SCROLLING = r"""
const tiles = document.querySelector('[data-tile]');
let scroller = document.scrollingElement;
for (let e = tiles.parentElement; e; e = e.parentElement) {
  const overflow = getComputedStyle(e).overflowY;
  if ((overflow === 'auto' || overflow === 'scroll') && e.scrollHeight > e.clientHeight) { scroller = e; break; }
}
const watch = { events: 0, quiet: 0, top: () => scroller.scrollTop };
scroller.addEventListener('scroll', () => { watch.events += 1; watch.quiet = 0; }, { passive: true });
new MutationObserver(() => { watch.quiet = 0; }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
const frame = () => { watch.quiet += 1; requestAnimationFrame(frame); };
requestAnimationFrame(frame);
window.__scrolling = watch;
return scroller.scrollTop;
"""

# The scroll has settled once the page has drawn this many frames with no scroll and no change.
SETTLED_FRAMES = 20


def view_on_screen(walk):
    """The web view's place on the screen: it fills the window's client area."""
    out = subprocess.run(["xwininfo", "-display", walk.display.name, "-name", "Quarvelline"], capture_output=True,
                         text=True).stdout
    field = lambda name: int(next(line.split(":", 1)[1] for line in out.splitlines() if line.strip().startswith(name)))
    return field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")


def differing(a, a_at, b, b_at, region, step=2, tolerance=40):
    """Of the sampled pixels of `region` (x, y, width, height in the page) that show something in
    either of two images of the page (at `a_at` and `b_at` in them), the share that differ between
    the two by more than `tolerance` in a channel. What shows something is what differs from the
    background: the commonest colour of `b` in the region. (A page is mostly background, which
    would hide a difference in its text.)"""
    x0, y0, width, height = region
    points = [(x, y) for y in range(y0, y0 + height, step) for x in range(x0, x0 + width, step)]
    far = lambda p, q: max(abs(p[0] - q[0]), abs(p[1] - q[1]), abs(p[2] - q[2])) > tolerance
    pairs = [(a.pixel(a_at[0] + x, a_at[1] + y), b.pixel(b_at[0] + x, b_at[1] + y)) for x, y in points]
    background = collections.Counter(q for _, q in pairs).most_common(1)[0][0]
    shown = [(p, q) for p, q in pairs if far(p, background) or far(q, background)]
    return sum(far(p, q) for p, q in shown) / max(len(shown), 1)


# At most this share of what the view shows may differ between the screen and a fresh drawing of
# the page: the same fonts and shapes are drawn either way, up to a pixel here and there at the
# edges of anti-aliased shapes (a few tenths of a percent). A view that left its tiles and text
# behind differs in about half.
MOST_DIFFERING = 0.05


def screen_matching(walk, name):
    """Captures the screen until the view shows what the web view draws afresh for the page as it
    is now (the compositor may be a frame behind); the captures and the drawing are kept under
    `name`. Fails with the share that differed when it never does within the bound."""
    left, top, width, height = view_on_screen(walk)
    path = os.path.join(walk.screens.folder, f"{name}-drawn.png")
    walk.page.hook.value("snapshot", path=path)
    drawn = png_image(path)
    check((drawn.width, drawn.height) == (width, height), f"the view is {width}x{height}, its drawing {drawn.width}x{drawn.height}")
    deadline = time.monotonic() + LIMIT
    while True:
        shown = walk.display.capture()
        share = differing(shown, (left, top), drawn, (0, 0), (0, 0, width, height))
        if share <= MOST_DIFFERING:
            shown.write_png(os.path.join(walk.screens.folder, f"{name}-screen.png"))
            return shown, (left, top)
        if time.monotonic() > deadline:
            shown.write_png(os.path.join(walk.screens.folder, f"{name}-screen.png"))
            raise Failure(f"{name}: the window shows something else than the page ({share:.1%} of the view differs"
                          f" from a fresh drawing; see {name}-screen.png and {name}-drawn.png)")


def case_run_page_repaints_after_a_wheel_scroll(walk):
    """The run page, scrolled with the mouse wheel, shows on the screen what it holds: the tiles
    move with the page, and once the scroll has settled the window matches a fresh drawing."""
    page = walk.page
    sign_up(walk, "Grace", "Hopper", "grace@example.com", "compiler-1952")
    token = page_token(page)
    engine = Engine(walk.port, lambda: token)
    description = subprocess.run([walk.sample_data, "--root", walk.data, "--symbol", "BTCUSDT", "--interval", "1h",
                                  "--from", walk.start_day.strftime("%Y-%m"), "--months", "1", "--runner-description"],
                                 check=True, capture_output=True, text=True).stdout
    status, runner_id = engine.call("POST", "/runner", json.loads(description))
    check(status == 201, f"the runner was not made: {status} {runner_id}")
    status, answer = engine.call("POST", f"/runner/{runner_id}/operate", "start")
    check(status == 200, f"the run did not start: {status} {answer}")
    run_id = finished_run(engine, walk.storage, runner_id)

    # Opened in the page as its own links open it (the document stays).
    page.run(f"history.pushState(null, '', {js(f'/simulations/{runner_id}/run/{run_id}')});"
             " dispatchEvent(new PopStateEvent('popstate')); return null;")
    chart = "find('[data-testid=run-candle-chart]')"
    page.wait(f"document.querySelectorAll('[data-tile]').length > 0 && {chart} && {chart}.querySelector('canvas')"
              f" && Number({chart}.dataset.candles) > 0", "the run page with its figures and chart")
    check(page.run("return devicePixelRatio;") == 1, "the view does not draw one pixel a CSS pixel")
    page.run(WATCH_SCROLLING)
    page.wait(f"window.__scrolling.quiet >= {SETTLED_FRAMES}", "the run page settled")
    before, (left, top) = screen_matching(walk, "run-before-scroll")
    tiles = page.run("const r = [...document.querySelectorAll('[data-tile]')].map((t) => t.getBoundingClientRect());"
                     " const x = Math.min(...r.map((b) => b.left)), y = Math.min(...r.map((b) => b.top));"
                     " return [Math.ceil(x), Math.ceil(y), Math.floor(Math.max(...r.map((b) => b.right)) - x),"
                     " Math.floor(Math.max(...r.map((b) => b.bottom)) - y)];")

    # The wheel turned over the tiles (no chart there to zoom), then the pointer taken out of the
    # window so that nothing stays hovered.
    view = view_on_screen(walk)
    x, y = left + tiles[0] + tiles[2] // 2, top + tiles[1] + tiles[3] // 2
    xdotool = ["xdotool"]
    environment = dict(os.environ, DISPLAY=walk.display.name)
    subprocess.run(xdotool + ["mousemove", "--sync", str(x), str(y), "click", "--repeat", "4", "--delay", "30", "5"],
                   env=environment, check=True)
    subprocess.run(xdotool + ["mousemove", "--sync", str(left + view[2] + 20), str(top + 10)], env=environment,
                   check=True)
    scrolled = page.wait(f"window.__scrolling.events > 0 && window.__scrolling.quiet >= {SETTLED_FRAMES}"
                         " && window.__scrolling.top()", "the page scrolled by the wheel and settled")
    after, _ = screen_matching(walk, "run-after-scroll")
    moved = page.run("return Math.ceil(document.querySelector('[data-tile]').getBoundingClientRect().top);")
    check(moved < tiles[1], f"the tiles did not move up as the page scrolled by {scrolled} pixels")
    change = differing(before, (left, top), after, (left, top), tiles)
    check(change > 0.25, f"the tiles' place on the screen did not change as the page scrolled ({change:.1%} changed)")


# Each case with the key store its session has: an unlocked keyring, or one that cannot store.
CASES = {
    "signs_in_and_runs_a_simulation": (case_signs_in_and_runs_a_simulation, "unlocked"),
    "signs_up_in_the_window": (case_signs_up_in_the_window, "unlocked"),
    "signs_up_when_the_key_store_cannot_store": (case_signs_up_in_the_window, "unable"),
    "run_page_repaints_after_a_wheel_scroll": (case_run_page_repaints_after_a_wheel_scroll, "unlocked"),
}


def main():
    parser = argparse.ArgumentParser()
    for name in ("--shell", "--engine", "--identity", "--sample-data", "--work"):
        parser.add_argument(name, required=True)
    parser.add_argument("--screenshots")
    parser.add_argument("--case", choices=sorted(CASES), default="signs_in_and_runs_a_simulation")
    args = parser.parse_args()
    if not shutil.which("Xvfb"):
        print("SKIPPED: Xvfb is not installed (scripts/setup installs it)")
        return SKIP
    for tool in ("dbus-run-session", "gnome-keyring-daemon", "gdbus", "xwd", "xwininfo", "xdotool"):
        if not shutil.which(tool):
            print(f"FAILED: {tool} is missing (scripts/setup installs it)")
            return 1
    folder = os.path.join(args.work, args.case)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    screenshots = args.screenshots or os.path.join(folder, "screenshots")
    os.makedirs(screenshots, exist_ok=True)
    try:
        names = run(args, folder, screenshots, *CASES[args.case])
    except Failure as failure:
        print(f"FAILED: {failure} (logs in {folder})")
        return 1
    print("passed; screenshots: " + " ".join(names))
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
