"""The command reader and grammar as clients meet them: telnet bytes, long lines,
command scripts around lines, the reload signal, and what the online record shows."""

import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from online_table import read_online

PROGRAMS = Path(__file__).resolve().parent / "programs"


def build_hook(site, name, output, status):
    """A static hook program inside the site root; returns its path as the server sees it."""
    target = site.root / "bin" / name
    out = output.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    done = subprocess.run(["cc", "-static", "-O1", f'-DOUTPUT="{out}"', f"-DSTATUS={status}",
                           str(PROGRAMS / "hook.c"), "-o", str(target)], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot build a static test program: {done.stderr.strip()}")
    return f"/bin/{name}"


def test_telnet_interrupt_before_a_command(site):
    with site.session() as s:
        s.send_raw(b"\xff\xf4\xff\xf2NOOP\r\n")
        assert s.read_reply() == (200, ["200 NOOP command successful."])


def test_telnet_option_negotiation_is_refused(site):
    with site.session() as s:
        s.send_raw(b"\xff\xfb\x01NOOP\r\n")  # IAC WILL ECHO
        data = b""
        while b"\r\n" not in data:
            data += s.sock.recv(4096)
        assert data.startswith(b"\xff\xfe\x01")  # IAC DONT ECHO
        assert data[3:].startswith(b"200 ")


def test_overlong_line_is_cut_and_its_rest_is_the_next_line(site):
    with site.session() as s:
        s.send("NOOP " + "a" * 1995)
        first = s.read_reply()
        second = s.read_reply()
        assert first[0] == 530 and second[0] == 530
        assert s.cmd("NOOP")[0] == 200


def test_feat_and_syst(site):
    with site.session() as s:
        code, lines = s.cmd("FEAT")
        assert code == 211
        assert lines[0] == "211- Extensions supported:"
        assert " REST STREAM" in lines and " AUTH TLS" in lines
        assert lines[-1] == "211 END"
        assert s.cmd("SYST")[0] == 215


def test_unimplemented_and_unknown_commands(site):
    with site.session() as s:
        assert s.cmd("MAIL")[1][0].startswith("502 ")
        assert s.cmd("XYZZY")[0] == 530
        assert s.cmd("STOU x") == (504, ["504 STOU is not a supported command"])


@pytest.mark.parametrize("status, expected", [
    (1, ["550  no"]),                                   # refused: the script's line is the answer
    (0, ["550-  no", "200 NOOP command successful."]),  # accepted: a continuation, then the command
])
def test_pre_command_script(site, status, expected):
    path = build_hook(site, f"pre{status}", "550 no\n", status)
    site.add_conf(f"cscript NOOP pre {path}")
    with site.session() as s:
        s.send("NOOP")
        # The script's text is everything after its three-digit code, blank included.
        got = [s.readline() for _ in expected]
        assert got == expected
        assert s.cmd("SYST")[0] == 215  # nothing more was sent for the line


def test_pre_command_script_without_output_refuses_with_a_500(site):
    path = build_hook(site, "silent", "", 3)
    site.add_conf(f"cscript NOOP pre {path}")
    with site.session() as s:
        assert s.cmd("NOOP")[0] == 500


def test_sighup_without_reload_config_changes_nothing(site):
    with site.session() as s:
        os.kill(site.child().pid, signal.SIGHUP)
        time.sleep(0.2)
        assert s.cmd("NOOP")[0] == 200


def test_sighup_with_a_missing_reload_file_ends_the_connection(site):
    site.add_conf("reload_config /nonexistent/brivex.conf")
    with site.session() as s:
        os.kill(site.child().pid, signal.SIGHUP)
        time.sleep(0.2)
        s.send("NOOP")
        assert s.read_reply() == (530, ["530 Error reading config file"])
        assert s.closed_by_server()
    assert site.wait_exit() == 0


def test_secret_lines_never_become_the_current_action(site):
    with site.session() as s:
        s.cmd("NOOP")
        for line in ("PASS hunter2", "SITE ADDUSER bob hunter2", "site gadduser g bob hunter2",
                     "SITE CHPASS bob hunter2", "SITE PASSWD hunter2", "PORT 127,0,0,1,4,1"):
            s.cmd(line)
        table = read_online(site.ipc_key, 20)
        mine = [r for r in table if r["process_id"] == site.child().pid][0]
        assert mine["action"] == "NOOP"
        s.cmd("HELP")
        table = read_online(site.ipc_key, 20)
        mine = [r for r in table if r["process_id"] == site.child().pid][0]
        assert mine["action"] == "HELP"
