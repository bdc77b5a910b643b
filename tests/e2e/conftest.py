"""End-to-end harness: a throwaway site root per test, served the way inetd serves it.

The `site` fixture lays out a site root with tools/mksite (its own shared-memory key),
listens on a loopback port, and for every accepted connection starts the server from
$BRIVEX_BUILD/bin/brivex with the connected socket on descriptors 0 and 1. Tests talk to
it with `site.session()` (raw lines and whole replies), `site.ftp()` (ftplib) or any
client pointed at `site.port`.

Set BRIVEX_KEEP_SITE=1 to keep the site roots of a run for a post-mortem.
"""

import ftplib
import hashlib
import os
import random
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
MKSITE = REPO / "tools" / "mksite"
VERSION = "Brivex 2.02+v6_20111227 32BiT Linux+TLS"
OPERATOR = "sysop"
OPERATOR_PASSWORD = "Op3rator!"


def build_dir():
    build = Path(os.environ.get("BRIVEX_BUILD", "build"))
    return build if build.is_absolute() else (REPO / build).resolve()


def server_binary():
    binary = build_dir() / "bin" / "brivex"
    if not binary.is_file():
        pytest.fail(f"{binary} does not exist: build first, or point BRIVEX_BUILD at a build directory")
    return binary


_sanitized = {}


def sanitized(binary):
    """Whether the binary was built with AddressSanitizer."""
    if binary not in _sanitized:
        _sanitized[binary] = b"__asan_init" in Path(binary).read_bytes()
    return _sanitized[binary]


def server_env(binary):
    """The servers' environment. The leak checker needs /proc, which is not inside the
    site root, and would turn every clean exit of a sanitized build into status 1;
    every other sanitizer check stays on."""
    env = dict(os.environ)
    if sanitized(binary):
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
    return env


def used_ipc_keys():
    keys = set()
    for table in ("shm", "sem"):
        try:
            lines = Path(f"/proc/sysvipc/{table}").read_text().splitlines()[1:]
        except OSError:
            continue
        keys.update(int(line.split()[0]) & 0xFFFFFFFF for line in lines if line.strip())
    return keys


def fresh_ipc_key():
    used = used_ipc_keys()
    while True:
        key = random.randint(0x10000000, 0x7FFFFFF0)
        if key not in used and key + 1 not in used:
            return key


def remove_ipc(key):
    for flag in ("-M", "-S"):
        for k in (key, key + 1):
            subprocess.run(["ipcrm", flag, f"0x{k:08x}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def ipc_exists(key):
    """Whether a shared-memory segment or semaphore set with this key exists."""
    return key in used_ipc_keys()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def password_hash(password, salt=None):
    salt = salt or secrets.token_bytes(4)
    return f"${salt.hex()}${hashlib.pbkdf2_hmac('sha1', password.encode(), salt, 100, 20).hex()}"


def make_site(root, ipc_key, extra=()):
    """tools/mksite into root; the operator gets OPERATOR_PASSWORD."""
    cmd = [sys.executable, str(MKSITE), "--root", str(root), "--build", str(build_dir()),
           "--ipc-key", f"{ipc_key:08x}", "--sitename", "Test Site", "--password-stdin", *extra]
    done = subprocess.run(cmd, input=OPERATOR_PASSWORD + "\n", capture_output=True, text=True)
    if done.returncode != 0:
        pytest.fail(f"mksite failed:\n{done.stdout}{done.stderr}")


class Session:
    """A raw control connection: send lines, read whole replies as (code, [lines])."""

    def __init__(self, port, timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def send(self, line):
        self.sock.sendall(line.encode("latin-1") + b"\r\n")

    def send_raw(self, data):
        self.sock.sendall(data)

    def readline(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError(f"connection closed; unread: {self.buf!r}")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.rstrip(b"\r").decode("latin-1")

    def read_reply(self):
        """One reply: "ddd text", or "ddd-text" ... up to the line that begins "ddd "."""
        first = self.readline()
        if len(first) < 3 or not first[:3].isdigit():
            raise AssertionError(f"not a reply line: {first!r}")
        code = first[:3]
        lines = [first]
        if first[3:4] == "-":
            while True:
                line = self.readline()
                lines.append(line)
                if line.startswith(code + " ") or line == code:
                    break
        return int(code), lines

    def cmd(self, line):
        self.send(line)
        return self.read_reply()

    def closed_by_server(self, timeout=5.0):
        """True when the server closes the connection (after any pending output) within timeout."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Site:
    """A site root served on a loopback port, one server process per connection."""

    def __init__(self, root, ipc_key):
        self.root = Path(root)
        self.conf = self.root / "brivex.conf"
        self.ipc_key = ipc_key
        self.data = self.root / "ftp-data"
        self.logs = self.data / "logs"
        self.served = self.root / "site"
        self.binary = server_binary()
        self.options = []  # extra command-line options for the next connections
        self.env = server_env(self.binary)  # environment of the next servers
        self.children = []  # subprocess.Popen of every server started, in order
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    # --- serving -----------------------------------------------------------

    def command(self):
        return [str(self.binary), "-r", str(self.conf), *self.options]

    def _accept_loop(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self._listener], [], [], 0.1)
            if not ready:
                continue
            try:
                conn, _ = self._listener.accept()
            except OSError:
                break
            with conn:
                # The socket becomes descriptors 0 and 1, exactly as inetd hands it over.
                conn.setblocking(True)
                child = subprocess.Popen(self.command(), stdin=conn.fileno(), stdout=conn.fileno(),
                                         stderr=subprocess.DEVNULL, close_fds=True, process_group=0,
                                         env=self.env)
            with self._lock:
                self.children.append(child)

    def session(self, greeting=True, timeout=10.0):
        """A raw session; with greeting, the greeting reply is read into .greeting."""
        s = Session(self.port, timeout)
        s.greeting = s.read_reply() if greeting else None
        return s

    def ftp(self, timeout=10.0):
        f = ftplib.FTP(timeout=timeout)
        f.connect("127.0.0.1", self.port)
        return f

    def child(self, index=-1, timeout=5.0):
        """The Popen of the index-th server started (waits for the accept loop to catch up)."""
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                if len(self.children) > (index if index >= 0 else -index - 1):
                    return self.children[index]
            if time.monotonic() > deadline:
                raise AssertionError("no server process was started")
            time.sleep(0.01)

    def wait_exit(self, index=-1, timeout=10.0):
        """Exit status of the index-th server process (negative: killed by that signal)."""
        return self.child(index).wait(timeout)

    # --- configuration and files -------------------------------------------

    def conf_lines(self):
        return self.conf.read_text().splitlines()

    def set_conf(self, keyword, *args):
        """Replace every line of keyword by one line with args (none: just remove the keyword)."""
        out, placed = [], False
        for line in self.conf_lines():
            words = line.split()
            if words and words[0].lower() == keyword.lower():
                if args and not placed:
                    out.append(" ".join((keyword, *args)))
                    placed = True
                continue
            out.append(line)
        if args and not placed:
            out.append(" ".join((keyword, *args)))
        self.conf.write_text("\n".join(out) + "\n")

    def add_conf(self, line):
        with self.conf.open("a") as f:
            f.write(line + "\n")

    def log(self, name):
        """Contents of a log file of the data area ("" when it does not exist)."""
        try:
            return (self.logs / name).read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def write_data(self, relpath, text):
        path = self.data / relpath
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path

    def add_user(self, name, password, masks=("*@127.0.0.1",), flags="", group=None, gid=100, uid=None,
                 home="/site", extra_lines=()):
        """A user account: a password-file line and a user file made from the template."""
        pwfile = self.root / "etc" / "passwd"
        lines = pwfile.read_text().splitlines()
        if uid is None:
            uid = max([int(l.split(":")[2]) for l in lines if l.count(":") >= 6] + [99]) + 1
        lines.append(f"{name}:{password_hash(password) if password else ''}:{uid}:{gid}:01-01-24:{home}:/bin/false")
        pwfile.write_text("\n".join(lines) + "\n")
        body = [l for l in (self.data / "users" / "default.user").read_text().splitlines()
                if l.strip() and not l.startswith("#") and not l.startswith("HOMEDIR")]
        if flags:
            body.append(f"FLAGS {flags}")
        if group:
            body.append(f"GROUP {group} 0")
        body += [f"IP {m}" for m in masks]
        body += list(extra_lines)
        (self.data / "users" / name).write_text("\n".join(body) + "\n")
        return uid

    # --- teardown ------------------------------------------------------------

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        self._listener.close()
        with self._lock:
            children = list(self.children)
        for child in children:
            if child.poll() is None:
                try:
                    os.killpg(child.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                try:
                    child.wait(5)
                except subprocess.TimeoutExpired:
                    pass
        remove_ipc(self.ipc_key)


@pytest.fixture
def site():
    if os.geteuid() != 0:
        pytest.skip("the server changes its root into the site: run the end-to-end tests as root")
    server_binary()
    key = fresh_ipc_key()
    root = Path(tempfile.mkdtemp(prefix="brivex-site-")) / "root"
    make_site(root, key)
    s = Site(root, key)
    try:
        yield s
    finally:
        s.stop()
        if os.environ.get("BRIVEX_KEEP_SITE") != "1":
            shutil.rmtree(root.parent, ignore_errors=True)
