"""Who may connect at all: the connect-time address test, the ident query at connect
time against an ident server on port 113, and bouncers with their IDNT line.

Connections from the site fixture arrive on 127.0.0.1, where the bouncer rules stop
short (a bouncer on the same host needs no IDNT). The bouncer tests therefore also
serve a connection between 127.0.0.3 (the peer) and 127.0.0.2 (the server's end)."""

import re
import select
import shutil
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import OPERATOR, REPO, Session

PID = r"\[[0-9 ]{6}\]"
REFUSED = "connection refused: ident@ip not added to any users."


def set_masks(site, ip=(), dns=()):
    """The operator's address masks, replaced by these."""
    path = site.data / "users" / OPERATOR
    kept = [l for l in path.read_text().splitlines() if not l.startswith(("IP ", "DNS "))]
    path.write_text("\n".join(kept + [f"IP {m}" for m in ip] + [f"DNS {m}" for m in dns]) + "\n")


def host_of(address):
    """The host name the server settles on for an address: a reverse name that its
    forward look-up confirms, otherwise the address."""
    try:
        name = socket.gethostbyaddr(address)[0]
        return name if address in socket.gethostbyname_ex(name)[2] else address
    except OSError:
        return address


def log_lines(site, name):
    return site.log(name).splitlines()


def assert_logged(site, name, *texts):
    """These lines, in this order and with the process id prefix, are the whole log."""
    lines = log_lines(site, name)
    assert len(lines) == len(texts), lines
    for line, text in zip(lines, texts):
        assert re.fullmatch(r"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} " + PID + " " + re.escape(text), line), line


def default_data_area():
    """Where start-up writes its log lines before the configuration names the data area."""
    header = (REPO / "src" / "core" / "session.hpp").read_text()
    return Path(re.search(r'kDefaultDatapath = "([^"]+)"', header).group(1))


@pytest.fixture
def early_logs():
    """The logs directory of the default data area, made for the test when it is missing.
    Other servers may write there too: read it with early_lines, by process id."""
    logs = default_data_area() / "logs"
    created = None
    if not logs.exists():
        created = logs
        while not created.parent.exists():
            created = created.parent
        logs.mkdir(parents=True)
    yield logs
    if created is not None:
        shutil.rmtree(created, ignore_errors=True)


def early_lines(logs, name, pid):
    try:
        text = (logs / name).read_text(errors="replace")
    except FileNotFoundError:
        return []
    tag = f"[{str(pid)[:6]:<6}]"
    return [line.split(tag + " ", 1)[1] for line in text.splitlines() if tag in line]


def refused_silently(session):
    """True when the server closed the connection without a word."""
    try:
        session.sock.settimeout(10)
        return session.sock.recv(1024) == b""
    except ConnectionResetError:
        return True


class IdentServer:
    """An ident service on port 113 of every local address, answering in one of several
    ways and noting each query it got (peer address, query line)."""

    def __init__(self, mode, name="identname"):
        self.mode, self.name = mode, name
        self.queries = []
        self._stop = threading.Event()
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("0.0.0.0", 113))
        self._sock.listen(16)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            if not select.select([self._sock], [], [], 0.05)[0]:
                continue
            conn, peer = self._sock.accept()
            with conn:
                conn.settimeout(5)
                data = b""
                try:
                    while b"\n" not in data:
                        chunk = conn.recv(512)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    continue
                line = data.decode("latin-1")
                self.queries.append((peer[0], line))
                ports = [int(p) for p in line.strip().split(",")]
                if self.mode == "answer":
                    conn.sendall(f"{ports[0]} , {ports[1]} : USERID : UNIX :{self.name}\r\n".encode())
                elif self.mode == "lie":
                    conn.sendall(f"{ports[0] + 1} , {ports[1]} : USERID : UNIX :{self.name}\r\n".encode())
                elif self.mode == "silent":
                    self._stop.wait(10)

    def stop(self):
        self._stop.set()
        self._thread.join(15)
        self._sock.close()


@pytest.fixture
def ident():
    servers = []

    def start(mode, name="identname"):
        server = IdentServer(mode, name)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


class SideSession(Session):
    """A session over an already connected socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""


def side_connection(site, peer="127.0.0.3", local="127.0.0.2"):
    """A connection from `peer` to `local`, served like the fixture's connections."""
    listener = socket.socket()
    listener.bind((local, 0))
    listener.listen(1)
    client = socket.socket()
    client.bind((peer, 0))
    client.settimeout(10)
    client.connect(listener.getsockname())
    conn, _ = listener.accept()
    listener.close()
    with conn:
        child = subprocess.Popen(site.command(), stdin=conn.fileno(), stdout=conn.fileno(),
                                 stderr=subprocess.DEVNULL, close_fds=True, process_group=0, env=site.env)
    with site._lock:
        site.children.append(child)  # the fixture ends it with the others
    return SideSession(client)


# --- the connect-time address test ------------------------------------------------


@pytest.mark.parametrize("options, line", [
    ([], f"*@{host_of('127.0.0.1')} (127.0.0.1): {REFUSED}"),
    (["-x"], f"*@{host_of('127.0.0.1')} (127.0.0.1): {REFUSED}"),
    (["-X"], f"disabled@disabled (disabled): {REFUSED}"),
], ids=["plain", "-x", "-X"])
def test_refused_before_the_greeting_when_no_mask_admits(site, options, line):
    set_masks(site, ip=["*@10.0.0.", "*@127.0.0.2"])
    site.options = options
    with site.session(greeting=False) as s:
        assert refused_silently(s)
    assert site.wait_exit() == 0
    assert_logged(site, "login.log", line)


@pytest.mark.parametrize("ip, dns", [
    (["*@10.0.0.1", "*@127.0.0."], []),
    (["127.0.0.1"], []),
    ([], ["*@local*"]),
], ids=["trailing-dot", "no-ident-part", "host-name"])
def test_admitted_by_a_matching_mask(site, ip, dns):
    if dns and host_of("127.0.0.1") != "localhost":
        pytest.skip("127.0.0.1 has no forward-confirmed name 'localhost' here")
    set_masks(site, ip=ip, dns=dns)
    with site.session() as s:
        assert s.greeting[0] == 220
    assert site.log("login.log") == ""


def test_lock_files_in_the_users_directory_are_passed_over(site):
    (site.data / "users" / "sysop.lock").write_text("IP *@127.0.0.1\n")
    set_masks(site, ip=["*@10.0.0.1"])
    with site.session(greeting=False) as s:
        assert refused_silently(s)
    assert re.search(r"^\w{3} \w{3} [ \d]\d [\d:]{8} \d{4} Matched: sysop.lock, Crop: .lock, .lock$",
                     site.log("brivex.log"), re.M), site.log("brivex.log")


# --- the ident query ------------------------------------------------------------------


def test_ident_answer_decides_the_mask(site, ident):
    server = ident("answer")
    set_masks(site, ip=["identname@127.0.0.1"])
    with site.session() as s:
        assert s.greeting[0] == 220
        client_port = s.sock.getsockname()[1]
    assert server.queries == [("127.0.0.1", f"{client_port},{site.port}\r\n")]

    server.name = "someoneelse"
    with site.session(greeting=False) as s:
        assert refused_silently(s)
    assert_logged(site, "login.log", f"someoneelse@{host_of('127.0.0.1')} (127.0.0.1): {REFUSED}")


def test_an_answer_about_other_ports_does_not_count(site, ident):
    ident("lie")
    set_masks(site, ip=["identname@127.0.0.1"])
    with site.session(greeting=False) as s:
        assert refused_silently(s)
    assert_logged(site, "login.log", f"*@{host_of('127.0.0.1')} (127.0.0.1): {REFUSED}")


def test_a_silent_ident_service_delays_start_up_by_the_time_out(site, ident):
    server = ident("silent")
    set_masks(site, ip=["*@127.0.0.1"])
    started = time.monotonic()
    with site.session() as s:
        waited = time.monotonic() - started
        assert s.greeting[0] == 220
    assert len(server.queries) == 1
    assert 1.8 <= waited < 4.5, waited

    set_masks(site, ip=["identname@127.0.0.1"])
    with site.session(greeting=False) as s:
        assert refused_silently(s)
    assert_logged(site, "login.log", f"*@{host_of('127.0.0.1')} (127.0.0.1): {REFUSED}")


def test_without_ident_queries_every_ident_matches(site, ident):
    server = ident("answer")
    set_masks(site, ip=["otherident@127.0.0.1"])
    site.options = ["-I"]
    with site.session() as s:
        assert s.greeting[0] == 220
    assert server.queries == []
    set_masks(site, ip=["otherident@10.0.0.1"])
    with site.session(greeting=False) as s:
        assert refused_silently(s)
    assert_logged(site, "login.log", f"*@{host_of('127.0.0.1')} (127.0.0.1): {REFUSED}")


# --- bouncers -------------------------------------------------------------------------


@pytest.mark.parametrize("hide, line", [
    ([], "Connection attempt from non-bouncer with -B used : 127.0.0.3"),
    (["-X"], "Connection attempt from non-bouncer: disabled"),
], ids=["plain", "-X"])
def test_strict_bouncer_mode_rejects_others(site, early_logs, hide, line):
    set_masks(site, ip=["*@127.0.0.3"])
    site.set_conf("bouncer_ip", "127.0.0.9")
    site.options = ["-B", *hide]
    with side_connection(site) as s:
        assert refused_silently(s)
    assert site.wait_exit() == 0
    pid = site.child().pid
    assert early_lines(early_logs, "error.log", pid) == ["Connection from non-bouncer (127.0.0.3): rejecting."]
    assert early_lines(early_logs, "login.log", pid) == [line]


def test_loose_bouncer_mode_serves_others_normally(site):
    set_masks(site, ip=["*@127.0.0.3"])
    site.set_conf("bouncer_ip", "127.0.0.9")
    site.options = ["-b"]
    with side_connection(site) as s:
        assert s.read_reply()[0] == 220
    set_masks(site, ip=["*@10.0.0.1"])
    with side_connection(site) as s:
        assert refused_silently(s)
    # Bouncer mode was switched off for this peer: no non-bouncer line.
    assert_logged(site, "login.log", f"*@{host_of('127.0.0.3')} (127.0.0.3): {REFUSED}")


@pytest.mark.parametrize("mode", ["-b", "-B"])
def test_a_bouncer_names_the_client_with_idnt(site, ident, early_logs, mode):
    server = ident("answer")
    set_masks(site, ip=["alice@10.1.2.*"])
    site.set_conf("bouncer_ip", "no-such-host.invalid", "127.0.0.3")
    site.options = [mode]
    with side_connection(site) as s:
        s.send("IDNT alice@10.1.2.3:client.example.com")
        assert s.read_reply()[0] == 220
        # Sent again once the session runs, it changes nothing.
        s.send("IDNT mallory@10.6.6.6:evil.example.com")
        assert s.cmd("NOOP")[0] == 200
    assert server.queries == [], "after an IDNT the ident service is not asked"
    assert early_lines(early_logs, "error.log", site.child().pid) == [
        "Can't resolve 'no-such-host.invalid' from the bouncer_ip line"]
    assert_logged(site, "error.log", "SECURITY : attempt to reissue IDNT command : mallory@10.6.6.6:evil.example.com")

    # The identity the IDNT names is what the masks see and what the logs show.
    set_masks(site, ip=["alice@10.1.9.*"])
    with side_connection(site) as s:
        s.send("IDNT alice@10.1.2.3:client.example.com")
        assert refused_silently(s)
    assert_logged(site, "login.log", f"alice@client.example.com (10.1.2.3): {REFUSED}")


def test_a_bouncer_without_idnt_is_rejected(site, early_logs):
    set_masks(site, ip=["*@127.0.0.3"])
    site.set_conf("bouncer_ip", "127.0.0.3")
    site.options = ["-b"]
    with side_connection(site) as s:
        s.send("USER sysop")
        assert refused_silently(s)
    with side_connection(site) as s:
        s.sock.shutdown(socket.SHUT_WR)
        assert refused_silently(s)
    for index in (0, 1):
        assert site.wait_exit(index) == 0
        assert early_lines(early_logs, "error.log", site.child(index).pid) == [
            "Bouncer did not specify IDNT user@host, rejecting."]


@pytest.mark.parametrize("idnt, line", [
    ("IDNT alice.example.com", "IDNT contains no @ (alice.example.com)"),
    ("IDNT a@b@10.1.2.3:host", "IDNT contains more than one @ (a@b@10.1.2.3:host)"),
    ("IDNT a@10.1.2.3:host:x", "IDNT contains more than one : (a@10.1.2.3:host:x)"),
], ids=["no-at", "two-at", "two-colons"])
def test_a_malformed_idnt_ends_the_connection(site, early_logs, idnt, line):
    set_masks(site, ip=["*@*"])
    site.set_conf("bouncer_ip", "127.0.0.3")
    site.options = ["-B"]
    with side_connection(site) as s:
        s.send(idnt)
        assert refused_silently(s)
    assert site.wait_exit() == 0
    assert early_lines(early_logs, "error.log", site.child().pid) == [line]


def test_on_the_loopback_address_the_bouncer_step_ends(site):
    """On 127.0.0.1 no IDNT is waited for; bouncer mode stays on, so a refused
    connection is also logged as one from a non-bouncer, and an IDNT sent anyway reaches
    the command reader, which refuses to take it."""
    site.set_conf("bouncer_ip", "127.0.0.1")
    site.options = ["-B"]
    with site.session() as s:
        assert s.greeting[0] == 220
        s.send("IDNT alice@10.1.2.3:client.example.com")
        assert s.cmd("NOOP")[0] == 200
    assert "SECURITY : attempt to reissue IDNT command : alice@10.1.2.3:client.example.com" in site.log("error.log")

    set_masks(site, ip=["*@10.0.0.1"])
    host = host_of("127.0.0.1")
    with site.session(greeting=False) as s:
        assert refused_silently(s)
    assert_logged(site, "login.log", f"Connection attempt from non-bouncer: *@{host} (127.0.0.1)",
                  f"*@{host} (127.0.0.1): {REFUSED}")
    site.options = ["-b", "-X"]
    (site.logs / "login.log").unlink()
    with site.session(greeting=False) as s:
        assert refused_silently(s)
    assert_logged(site, "login.log", "Connection attempt from non-bouncer: disabled",
                  f"disabled@disabled (disabled): {REFUSED}")
