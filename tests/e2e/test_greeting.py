"""From the super-server's socket to the greeting, and out again with QUIT."""

import ftplib
import os
import pty
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import VERSION, free_port, fresh_ipc_key, ipc_exists, make_site, remove_ipc, sanitized, server_binary

NOTICE = "This application cannot be executed from commandline, you have to use inetd."
BANNER = ["This is a private site: only registered users may log in.",
          "All connections and transfers are logged."]


@pytest.mark.parametrize("conf, expected", [
    ({"sitename_long": None, "login_prompt": None}, f"220 FTP ({VERSION}) ready."),
    ({"sitename_long": "My[:space:]Site", "login_prompt": None}, f"220 My Site ({VERSION}) ready."),
    ({"sitename_long": "My[:space:]Site", "login_prompt": "Hello[:space:]there,[:space:]100%[:hash:]"},
     "220 Hello there, 100%#"),
], ids=["plain", "sitename_long", "login_prompt"])
def test_greeting_text(site, conf, expected):
    for keyword, value in conf.items():
        site.set_conf(keyword, *([value] if value else []))
    site.set_conf("banner")
    with site.session() as s:
        code, lines = s.greeting
        assert (code, lines) == (220, [expected])


def test_banner_precedes_greeting(site):
    # The kit's banner file goes out as continuation lines of the greeting.
    with site.session() as s:
        code, lines = s.greeting
    assert code == 220
    assert lines == [f"220- {text}" for text in BANNER] + [f"220 Test Site ({VERSION}) ready."]


def test_missing_banner_file_leaves_plain_greeting(site):
    site.set_conf("banner", "/ftp-data/text/no-such-banner")
    with site.session() as s:
        assert s.greeting == (220, [f"220 Test Site ({VERSION}) ready."])


def test_quit_ends_the_process_cleanly(site):
    with site.session() as s:
        assert s.greeting[0] == 220
        code, _ = s.cmd("QUIT")
        assert code == 221
        assert s.closed_by_server(), "the server kept the connection open after QUIT"
    assert site.wait_exit() == 0


def test_quit_through_ftplib(site):
    ftp = site.ftp()
    assert ftp.getwelcome().splitlines()[-1] == f"220 Test Site ({VERSION}) ready."
    assert ftp.quit().startswith("221")
    assert site.wait_exit() == 0


def test_client_that_just_disconnects_ends_the_process(site):
    # End of input on the control connection is an ordinary logout.
    s = site.session()
    s.close()
    assert site.wait_exit() == 0


def test_online_table_lives_while_connected_and_goes_with_the_last_connection(site):
    with site.session() as s:
        assert s.greeting[0] == 220
        assert ipc_exists(site.ipc_key), "no shared-memory segment under the configured ipc_key"
        s.cmd("QUIT")
    assert site.wait_exit() == 0
    assert not ipc_exists(site.ipc_key)


@pytest.mark.parametrize("stdin_kind", ["devnull", "terminal"])
def test_not_started_by_a_super_server(stdin_kind):
    binary = server_binary()
    if stdin_kind == "devnull":
        stdin = open(os.devnull, "rb")
        other = None
    else:
        other, slave = pty.openpty()
        stdin = os.fdopen(slave, "rb")
    try:
        done = subprocess.run([str(binary)], stdin=stdin, capture_output=True, timeout=10)
    finally:
        stdin.close()
        if other is not None:
            os.close(other)
    assert done.returncode == 1
    assert done.stdout.decode().splitlines() == [VERSION, "", NOTICE]


def listening(port):
    """Whether something listens on the TCP port, without connecting to it (a probe
    connection would start a server of its own under xinetd)."""
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[1].endswith(f":{port:04X}") and fields[3] == "0A":
            return True
    return False


def wait_listening(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if listening(port):
            return True
        time.sleep(0.05)
    return False


def test_served_through_xinetd():
    """The demo's way of serving: mksite's xinetd service under a real xinetd."""
    xinetd = shutil.which("xinetd") or next((p for p in ("/usr/sbin/xinetd",) if Path(p).exists()), None)
    if xinetd is None:
        pytest.skip("xinetd is not installed (tools/dev/deps.sh installs it)")
    if os.geteuid() != 0:
        pytest.skip("xinetd runs the server as root: run the end-to-end tests as root")
    server_binary()
    key = fresh_ipc_key()
    port = free_port()
    tmp = Path(tempfile.mkdtemp(prefix="brivex-xinetd-"))
    root, service = tmp / "root", tmp / "xinetd.conf"
    xd = None
    try:
        make_site(root, key, ["--xinetd-conf", str(service), "--port", str(port)])
        if sanitized(server_binary()):
            # xinetd hands its servers only the environment the service names.
            text = service.read_text().replace("    server_args", "    env            = ASAN_OPTIONS=detect_leaks=0\n    server_args")
            service.write_text(text)
        xd = subprocess.Popen([xinetd, "-dontfork", "-f", str(service)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_listening(port), f"xinetd did not listen on {port}: {_read(root / 'xinetd.log')}"
        ftp = ftplib.FTP(timeout=10)
        ftp.connect("127.0.0.1", port)
        assert ftp.getwelcome().splitlines()[-1] == f"220 Test Site ({VERSION}) ready."
        assert ftp.quit().startswith("221")
        # xinetd started one server for the connection and saw it end with status 0.
        deadline = time.monotonic() + 5
        while "EXIT" not in _read(root / "xinetd.log") and time.monotonic() < deadline:
            time.sleep(0.05)
        exits = [line for line in _read(root / "xinetd.log").splitlines() if "EXIT" in line]
        assert len(exits) == 1 and " status=0 " in exits[0], _read(root / "xinetd.log")
    finally:
        if xd is not None:
            xd.send_signal(signal.SIGTERM)
            try:
                xd.wait(10)
            except subprocess.TimeoutExpired:
                xd.kill()
                xd.wait()
        remove_ipc(key)
        shutil.rmtree(tmp, ignore_errors=True)


def _read(path):
    try:
        return Path(path).read_text()
    except OSError:
        return ""
