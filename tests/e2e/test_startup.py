"""Start-up refusals, STAT before login, the idle time-out, outside signals, and the
online table as an outside tool sees it."""

import os
import signal
import struct
import time

import pytest

from conftest import VERSION, ipc_exists
from online_table import read_online


def refusal(site):
    """The one reply a refused connection gets, and whether the server then closed."""
    with site.session(greeting=False) as s:
        try:
            reply = s.read_reply()
        except EOFError:
            reply = None
        closed = s.closed_by_server()
    return reply, closed


def test_missing_config_file(site):
    site.options = ["-r", str(site.root / "no-such.conf")]
    assert refusal(site) == ((530, ["530 Error reading config file"]), True)
    assert site.wait_exit() == 0


def test_too_many_stat_sections(site):
    site.set_conf("stat_section")
    for i in range(11):
        site.add_conf(f"stat_section S{i} /site/s{i}/*")
    assert refusal(site) == ((530, ["530 too many stat_sections in config file!!!"]), True)


def test_ten_stat_sections_are_fine(site):
    site.set_conf("stat_section")
    for i in range(10):
        site.add_conf(f"stat_section S{i} /site/s{i}/*")
    with site.session() as s:
        assert s.greeting[0] == 220


def test_strings_file_missing_or_corrupt(site):
    site.options = ["-s", "/nonexistent/bxstrings.bin"]
    assert refusal(site) == ((530, ["530 Couldn't load strings file /nonexistent/bxstrings.bin"]), True)
    bad = site.root / "bad.bin"
    bad.write_bytes(struct.pack("<iii", 5, 1, 0) + b"x")  # line count 0
    site.options = ["-s", str(bad)]
    assert refusal(site) == ((530, [f"530 Couldn't load strings file {bad}"]), True)


def test_bad_rootpath_ends_with_status_255(site):
    site.set_conf("rootpath", "/nonexistent-root")
    site.options = ["-s", str(site.root / "bin" / "bxstrings.bin")]
    assert refusal(site) == ((530, ["530 Chroot failed. Bad rootpath in brivex.conf?"]), True)
    assert site.wait_exit() == 255


def test_missing_datapath(site):
    site.set_conf("datapath")
    assert refusal(site) == ((530, ["530 Invalid DATAPATH"]), True)


def test_valid_ip_of_another_interface_is_refused_silently(site):
    site.set_conf("valid_ip", "10.255.255.1")
    assert refusal(site) == (None, True)
    site.set_conf("valid_ip", "10.255.255.1", "127.0.0.1")
    with site.session() as s:
        assert s.greeting[0] == 220


def test_stat_needs_a_login(site):
    with site.session() as s:
        assert s.cmd("STAT")[0] == 530


def test_unknown_command_before_login(site):
    with site.session() as s:
        code, _ = s.cmd("FOO bar")
        assert code == 530
        assert s.cmd("NOOP")[0] == 200


def test_sigterm_logs_and_ends_the_connection(site):
    with site.session() as s:
        child = site.child()
        os.kill(child.pid, signal.SIGTERM)
        assert s.closed_by_server()
    assert site.wait_exit() == 255
    assert "WARNING : brivex was terminated from outside by other process" in site.log("error.log")
    assert not ipc_exists(site.ipc_key), "the last connection out leaves the table behind"


def test_table_slots_are_distinct_and_show_new_connections(site):
    site.set_conf("max_users", "20")
    sessions = [site.session() for _ in range(20)]
    try:
        table = read_online(site.ipc_key, 20)
        pids = {site.child(i).pid for i in range(20)}
        used = [r for r in table if r["process_id"]]
        assert {r["process_id"] for r in used} == pids  # twenty slots, one per process
        for r in used:
            assert r["user_name"] == "-NEW-"
            assert r["action"] == "Connecting..."
            assert r["ident_host"] == "*@" + r["ident_host"].split("@", 1)[1]
        sessions[0].cmd("NOOP")
        table = read_online(site.ipc_key, 20)
        mine = [r for r in table if r["process_id"] == site.child(0).pid][0]
        assert mine["action"] == "NOOP"
    finally:
        for s in sessions:
            s.close()


def test_site_full_before_greeting(site):
    site.set_conf("max_users", "10", "2")
    sessions = [site.session() for _ in range(12)]
    try:
        assert all(s.greeting[0] == 220 for s in sessions)
        with site.session(greeting=False) as extra:
            code, lines = extra.read_reply()
            assert code == 550
            assert lines[-1] == "550 "
            assert extra.closed_by_server()
    finally:
        for s in sessions:
            s.close()


def test_slot_of_a_killed_process_is_reused(site):
    site.set_conf("max_users", "1")
    first = site.session()
    os.killpg(site.child(0).pid, signal.SIGKILL)
    site.wait_exit(0)
    first.close()
    with site.session() as s:
        assert s.greeting[0] == 220
        table = read_online(site.ipc_key, 1)
        assert table[0]["process_id"] == site.child(1).pid


def test_idle_timeout_before_login(site):
    site.options = ["-l"]
    with site.session(timeout=90) as s:
        started = time.monotonic()
        code, lines = s.read_reply()
        waited = time.monotonic() - started
        assert code == 421
        assert "60" in lines[-1]
        assert s.closed_by_server()
    assert 55 <= waited <= 70
    assert site.wait_exit() == 1
    log = site.log("login.log")
    assert "TIMEOUT: unknown (*@127.0.0.1) timed out after being idle 60 seconds." in log
    assert "LOGOUT" not in log
