"""USER, PASS and the login checks, driven from raw sessions and real clients."""

import ftplib
import re
import subprocess
import time

import pytest

from conftest import OPERATOR_PASSWORD
from online_table import read_online


def login(s, name, password):
    code, lines = s.cmd(f"USER {name}")
    assert code == 331, lines
    return s.cmd(f"PASS {password}")


def passwd_field(site, name):
    for line in (site.root / "etc" / "passwd").read_text().splitlines():
        if line.split(":")[0] == name:
            return line.split(":")[1]
    raise AssertionError(f"{name} is not in the password file")


def userfile(site, name):
    return (site.data / "users" / name).read_text()


# --- the main path -------------------------------------------------------------


def test_ftplib_login_lands_in_the_startup_directory(site):
    (site.served / "bob" / "in").mkdir(parents=True)
    site.add_user("bob", "s3cret", extra_lines=["DIR /bob/in"])
    site.options = ["-l"]
    f = site.ftp()
    try:
        reply = f.login("bob", "s3cret")
        assert reply.startswith("230") and reply.endswith("User bob logged in.")
        slots = read_online(site.ipc_key, 5)
        mine = [r for r in slots if r["user_name"] == "bob"]
        assert len(mine) == 1
        assert mine[0]["current_path"] == "/site/bob/in"
    finally:
        f.quit()
    assert site.wait_exit() == 0
    log = site.log("login.log")
    assert re.search(r'LOGIN: <UNKNOWN>@\S+ \(127\.0\.0\.1\) NONE "bob" "" "No TagLine Set"', log), log
    assert re.search(r'LOGOUT: \*@\S+ \(127\.0\.0\.1\) "bob" "" "No TagLine Set"', log), log
    text = userfile(site, "bob")
    assert "\nTIME 1 " in "\n" + text, text


def test_curl_and_lftp_log_in(site):
    site.add_user("carol", "pw4carol")
    done = subprocess.run(["curl", "-sS", "--max-time", "20", "-u", "carol:pw4carol", "-Q", "NOOP",
                           "-I", f"ftp://127.0.0.1:{site.port}/"], capture_output=True, text=True)
    # curl logs in and then wants to list; everything after the login is not ours yet.
    assert "Access denied" not in done.stderr, done.stderr
    assert "Login denied" not in done.stderr, done.stderr
    assert site.wait_exit() in (0, 1)
    assert "TIME 1 " in userfile(site, "carol")
    done = subprocess.run(["lftp", "-u", "carol,pw4carol", "-e", "set ftp:ssl-allow no; quote NOOP; quit",
                           f"ftp://127.0.0.1:{site.port}"], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert "TIME 2 " in userfile(site, "carol")


def test_operator_logs_in_and_stat_answers(site):
    with site.session() as s:
        code, lines = login(s, "sysop", OPERATOR_PASSWORD)
        assert code == 230 and lines[-1] == "230 User sysop logged in."
        code, lines = s.cmd("STAT")
        assert code == 211


# --- failures --------------------------------------------------------------------


def test_unknown_user_and_pass_without_user(site):
    with site.session() as s:
        assert s.cmd("PASS x") == (503, ["503 Login with USER first."])
        assert s.cmd("USER nobody") == (530, ["530 User nobody access denied."])
        assert s.cmd("PASS x") == (503, ["503 Login with USER first."])


def test_three_failures_keep_the_connection_and_the_fourth_ends_it(site):
    site.add_user("bob", "right")
    with site.session() as s:
        for attempt in range(3):
            s.send("USER bob")
            assert s.read_reply()[0] == 331
            assert s.cmd("PASS wrong") == (530, ["530 Login incorrect."])
        s.send("USER bob")
        assert s.read_reply()[0] == 331
        assert s.cmd("PASS wrong") == (530, ["530 Login incorrect."])
        assert s.closed_by_server()
    assert site.wait_exit() == 0
    log = site.log("login.log")
    assert len(re.findall(r"bob: \*@\S+ \(127\.0\.0\.1\): Login failure\.", log)) == 4, log
    assert re.search(r"bob: \*@\S+ \(127\.0\.0\.1\): Repeated login failures\.", log), log


def test_hidden_details_in_failure_lines(site):
    site.add_user("bob", "right")
    site.options = ["-X"]
    with site.session() as s:
        for _ in range(4):
            login(s, "bob", "wrong")
        assert s.closed_by_server()
    log = site.log("login.log")
    assert "bob: disabled@disabled (disabled): Login failure." in log
    assert "bob: disabled@disabled  (disabled): Repeated login failures." in log
    assert "127.0.0.1" not in log


def test_user_after_failures_answers_at_once_then_waits(site):
    site.add_user("bob", "right")
    with site.session() as s:
        for _ in range(2):
            assert login(s, "bob", "wrong")[0] == 530
        start = time.monotonic()
        s.send("USER bob")
        assert s.read_reply()[0] == 331
        answered = time.monotonic() - start
        s.send("PASS right")
        code, _ = s.read_reply()
        waited = time.monotonic() - start
        assert code == 230
    assert answered < 1.0
    assert waited >= 1.9


def test_password_with_dash_drops_continuation_lines(site):
    site.add_user("bob", "right")
    with site.session() as s:
        code, lines = login(s, "bob", "right")
        assert code == 230 and any("Welcome." in l for l in lines), lines
    with site.session() as s:
        code, lines = login(s, "bob", "-right")
        assert (code, lines) == (230, ["230 User bob logged in."])


@pytest.mark.parametrize("password, ok", [
    ("me@example.org", True),
    ("a@b", True),
    ("@example.org", False),
    ("me@", False),
    ("me@@example.org", False),
    ("a@b@c", False),
    ("nobody", False),
])
def test_address_accounts(site, password, ok):
    site.add_user("guest", None)
    pwfile = site.root / "etc" / "passwd"
    pwfile.write_text(pwfile.read_text().replace("guest::", "guest:@:"))
    site.options = ["-l"]
    with site.session() as s:
        code, lines = login(s, "guest", password)
        if ok:
            assert code == 230, lines
        else:
            assert (code, lines) == (530, ["530 Please give your e-mail address as password."])
    if ok:
        s.close()
        site.wait_exit()
        assert f"User 'guest' logged in with password '{password}'" in site.log("login.log")


def test_star_account_takes_any_password(site):
    site.add_user("open", None)
    pwfile = site.root / "etc" / "passwd"
    pwfile.write_text(pwfile.read_text().replace("open::", "open:*:"))
    with site.session() as s:
        assert login(s, "open", "anything at all")[0] == 230


def test_empty_password_field_never_logs_in(site):
    site.add_user("locked", None)
    with site.session() as s:
        assert login(s, "locked", "")[0] == 530
        assert login(s, "locked", "x")[0] == 530


def test_reject_list_for_plain_connections(site):
    site.add_user("bob", "right")
    site.add_conf("userrejectinsecure !-carol -bob")
    with site.session() as s:
        assert s.cmd("USER bob") == (530, ["530 This account must log in over a secure connection; use AUTH TLS."])
        assert s.cmd("PASS right")[0] == 503


# --- limits and site state ----------------------------------------------------------


def test_user_limit_refuses_and_allows_a_retry_on_the_same_connection(site):
    site.add_user("bob", "right", extra_lines=["LOGINS 1 0 -1 -1"])
    first = site.session()
    assert login(first, "bob", "right")[0] == 230
    with site.session() as second:
        assert login(second, "bob", "right") == (530, ["530 Too many logins of this user (limit 1)."])
        first.cmd("QUIT")
        first.close()
        site.wait_exit(0)
        assert login(second, "bob", "right")[0] == 230
        # The retry ran the whole login again as the user, so the ids came back first.
        assert second.cmd("NOOP")[0] == 200


def test_ghost_kill_takes_the_older_connection(site):
    site.add_user("bob", "right", extra_lines=["LOGINS 1 0 -1 -1"])
    first = site.session()
    assert login(first, "bob", "right")[0] == 230
    with site.session() as second:
        code, lines = login(second, "!bob", "right")
        assert code == 230, lines
        assert any("Killed a ghost" in l for l in lines), lines
    assert first.closed_by_server()
    first.close()


@pytest.mark.parametrize("args, refused", [("0", False), ("1", True), ("1 =NoGroup", False)])
def test_shutdown(site, args, refused):
    site.add_user("bob", "right", group="NoGroup")
    site.set_conf("shutdown", *args.split())
    with site.session() as s:
        code, lines = login(s, "bob", "right")
        if refused:
            assert code == 530
            assert lines[-1] == "530 "
            assert any("closed for maintenance" in l for l in lines)
            assert s.closed_by_server()
        else:
            assert code == 230, lines
    # The operator (flag 1) passes a shutdown that names flag 1.
    with site.session() as s:
        assert login(s, "sysop", OPERATOR_PASSWORD)[0] == 230


def test_site_full_refuses_ordinary_users_but_not_exempt_ones(site):
    site.set_conf("max_users", "1", "3")
    site.add_user("bob", "right")
    with site.session() as op:
        assert login(op, "sysop", OPERATOR_PASSWORD)[0] == 230  # exempt (flag 4)
        with site.session() as s:
            code, lines = login(s, "bob", "right")
            assert (code, lines) == (530, ["530- The site is full. Please try again later.", "530 "])
            assert s.closed_by_server()
        with site.session() as s:
            assert login(s, "sysop", OPERATOR_PASSWORD)[0] == 230


def test_same_address_limit(site):
    site.add_user("bob", "right", extra_lines=["LOGINS 5 1 -1 -1"])
    with site.session() as first:
        assert login(first, "bob", "right")[0] == 230
        with site.session() as s:
            assert login(s, "bob", "right") == (530, ["530 Too many logins from your address (limit 1)."])
            assert s.closed_by_server()


def local_hour():
    return time.localtime().tm_hour


@pytest.mark.parametrize("site_hour, ok", [(23, True), (5, True), (6, False), (12, False)])
def test_timeframe_across_midnight(site, site_hour, ok):
    # The site clock is the local clock plus the configured correction.
    hour = local_hour()
    site.set_conf("timezone", str(site_hour - hour))
    site.add_user("bob", "right", extra_lines=["TIMEFRAME 22 6"])
    with site.session() as s:
        code, lines = login(s, "bob", "right")
        if local_hour() != hour:
            pytest.skip("the hour changed during the test")
        if ok:
            assert code == 230, lines
        else:
            assert (code, lines) == (530, ["530 You may only log in between 22:00 and 6:00."])


def test_expired_account(site):
    site.add_user("old", "right", extra_lines=[f"EXPIRES {int(time.time()) - 60}"])
    with site.session() as s:
        assert login(s, "old", "right") == (550, ["550 Your account has expired."])
        assert s.closed_by_server()
    assert "old: user expired." in site.log("login.log")
    assert not (site.data / "users" / "old.lock").exists()


def test_deleted_account_sees_its_bye_file(site):
    site.add_user("gone", "right", flags="6")
    site.write_data("byefiles/gone.bye", "Farewell, gone.\n")
    with site.session() as s:
        code, lines = login(s, "gone", "right")
        assert code == 530
        assert lines == ["530- Farewell, gone.", "530 Your account has been deleted."], lines
        assert s.closed_by_server()
    assert "'gone' tried to login but has been deleted." in site.log("error.log")
    assert re.search(r"gone: \*@\S+ \(127\.0\.0\.1\): Deleted\.", site.log("login.log"))


def test_masks_that_do_not_admit_refuse_with_the_logged_reason(site):
    site.add_user("bob", "right", masks=["*@10.0.0.1"])
    mask_file = site.root / "etc" / "masks.bob"
    mask_file.write_text("!*@127.0.0.1\n*@127.*\n")
    site.add_user("eve", "right", masks=["!/etc/masks.bob"])
    with site.session() as s:
        assert login(s, "bob", "right") == (530, ["530 Login from *@127.0.0.1 not allowed."])
        assert s.closed_by_server()
    with site.session() as s:
        assert login(s, "eve", "right") == (530, ["530 Login from *@127.0.0.1 not allowed."])
        assert s.closed_by_server()
    log = site.log("login.log")
    assert "Bad user@host." in log and "Banned user@host." in log


def test_home_that_cannot_be_entered_ends_the_connection(site):
    site.add_user("lost", "right", home="/no/such/home")
    with site.session() as s:
        assert login(s, "lost", "right") == (530, ["530 User lost: unable to change to home directory /no/such/home."])
        assert s.closed_by_server()


def test_startup_directory_outside_home_is_refused(site):
    (site.served / "bob").mkdir()
    (site.served / "bob" / "up").symlink_to("/etc")
    site.add_user("bob", "right", home="/site/bob", extra_lines=["DIR /up"])
    with site.session() as s:
        s.send("USER bob")
        s.read_reply()
        s.send("PASS right")
        assert s.closed_by_server()
    assert "Error: can't start user bob in directory /up:" in site.log("error.log")


# --- passwords --------------------------------------------------------------------


def old_hash(scheme, password):
    if scheme == "des":
        # Traditional DES hashes come from libcrypt through the same helper the server uses.
        done = subprocess.run(["/usr/bin/python3", "-W", "ignore", "-c",
                               "import crypt, sys; print(crypt.crypt(sys.argv[1], 'ab'))", password],
                              capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip("no DES hash generator on this machine")
        return done.stdout.strip()
    return subprocess.run(["openssl", "passwd", scheme, password], capture_output=True, text=True,
                          check=True).stdout.strip()


@pytest.mark.parametrize("scheme", ["des", "-1", "-5", "-6"])
def test_old_crypt_hashes_convert_on_login(site, scheme):
    old = old_hash(scheme, "legacy")
    site.add_user("bob", "placeholder")
    pwfile = site.root / "etc" / "passwd"
    lines = [l for l in pwfile.read_text().splitlines()]
    lines = [":".join([p[0], old, *p[2:]]) if p[0] == "bob" else l for l, p in ((l, l.split(":")) for l in lines)]
    pwfile.write_text("\n".join(lines) + "\n")
    with site.session() as s:
        assert login(s, "bob", "wrong")[0] == 530
        assert passwd_field(site, "bob") == old
        assert login(s, "bob", "legacy")[0] == 230
    new = passwd_field(site, "bob")
    assert len(new) == 50 and new != old
    with site.session() as s:
        assert login(s, "bob", "legacy")[0] == 230


def test_site_passwd_changes_the_own_password(site):
    site.add_user("bob", "before")
    with site.session() as s:
        assert login(s, "bob", "before")[0] == 230
        assert s.cmd("SITE PASSWD") == (200, ["200 Syntax: SITE PASSWD <new password>"])
        assert s.cmd("SITE PASSWD " + "x" * 21)[0] == 200
        code, lines = s.cmd("SITE PASSWD after")
        assert code == 200 and lines[-1] == "200 Command successful.", lines
    with site.session() as s:
        assert login(s, "bob", "before")[0] == 530
        assert login(s, "bob", "after")[0] == 230
    f = ftplib.FTP()
    f.connect("127.0.0.1", site.port, timeout=10)
    f.login("bob", "after")
    f.sendcmd("SITE PASSWD third")
    f.quit()
    with site.session() as s:
        assert login(s, "bob", "third")[0] == 230


def test_secure_pass_policy(site):
    site.add_user("bob", "before")
    site.add_conf("secure_pass Aa1..... *")
    site.add_conf("secure_pass aaaaaaaaaaaa *")
    with site.session() as s:
        assert login(s, "bob", "before")[0] == 230
        code, lines = s.cmd("SITE PASSWD Short1")
        assert code == 200
        assert lines == [
            "200- Password does not meet the requirements of this site:",
            "200- 1 capital letter, 1 lowercase letter, 1 digit, 0 others, 8 length.",
            "200- OR 0 capital letters, 12 lowercase letters, 0 digits, 0 others, 12 length.",
            "200 Password not changed.",
        ], lines
        assert s.cmd("SITE PASSWD Longer1x")[1][-1] == "200 Command successful."
        assert s.cmd("SITE PASSWD alllowercaseletters")[1][-1] == "200 Command successful."


def test_site_chpass_by_operator(site):
    site.add_user("bob", "before")
    with site.session() as s:
        assert login(s, "sysop", OPERATOR_PASSWORD)[0] == 230
        code, lines = s.cmd("SITE CHPASS bob changed")
        assert lines[-1] == "200 Command successful.", lines
        assert s.cmd("SITE CHPASS")[0] == 200
        assert s.cmd("SITE CHPASS bob")[1][-2:] == ["200- Missing password.", "200 Password not changed."]
        assert s.cmd("SITE CHPASS nosuchuser pw")[1][-1] == "200 Password not changed."
    with site.session() as s:
        assert login(s, "bob", "changed")[0] == 230
    with site.session() as s:
        assert login(s, "sysop", OPERATOR_PASSWORD)[0] == 230
        code, lines = s.cmd("SITE CHPASS bob *")
        assert lines[-1] == "200 Command successful.", lines
    assert passwd_field(site, "bob") == "*"


def test_site_chpass_by_group_admin(site):
    site.add_user("admin", "adminpw", flags="2", extra_lines=["GROUP Team 1"])
    site.add_user("member", "m1", extra_lines=["GROUP Team 0"])
    site.add_user("stranger", "s1", extra_lines=["GROUP Other 0"])
    with site.session() as s:
        assert login(s, "admin", "adminpw")[0] == 230
        assert s.cmd("SITE CHPASS member newpw")[1][-1] == "200 Command successful."
        code, lines = s.cmd("SITE CHPASS stranger newpw")
        assert lines[-2:] == ["200- You are not a group admin of stranger.", "200 Password not changed."], lines
        code, lines = s.cmd("SITE CHPASS sysop newpw")
        assert lines[-1] == "200 Password not changed.", lines
    with site.session() as s:
        assert login(s, "sysop", OPERATOR_PASSWORD)[0] == 230


def test_secret_lines_never_reach_the_debug_log(site):
    site.add_user("bob", "topsecret")
    site.options = ["-d"]
    with site.session() as s:
        assert login(s, "bob", "topsecret")[0] == 230
        s.cmd("SITE PASSWD alsosecret")
    s.close()
    site.wait_exit()
    logs = "".join(site.log(n) for n in ("error.log", "login.log", "brivex.log", "debug.log"))
    assert "topsecret" not in logs and "alsosecret" not in logs


# --- commands that act on the logged-in user's record ---------------------------------


def flags_of(site, name):
    for line in userfile(site, name).splitlines():
        if line.startswith("FLAGS "):
            return line.split()[1]
    return ""


def test_site_color_toggles_the_flag_in_the_user_file(site):
    site.add_user("bob", "right", flags="3")
    with site.session() as s:
        assert login(s, "bob", "right")[0] == 230
        assert s.cmd("SITE COLOR") == (200, ["200 Colour display is on."])
        assert "5" in flags_of(site, "bob")
        assert s.cmd("SITE COLOR show") == (200, ["200 Colour display is on."])
        assert s.cmd("SITE COLOR off") == (200, ["200 Colour display is off."])
        assert "5" not in flags_of(site, "bob") and "3" in flags_of(site, "bob")
    # The flag turns colour on at the next login.
    with site.session() as s:
        assert s.cmd("USER bob")[0] == 331
        s.cmd("PASS right")
        assert s.cmd("SITE COLOR")[1] == ["200 Colour display is on."]
        assert s.cmd("SITE COLOR")[1] == ["200 Colour display is off."]


@pytest.mark.parametrize("flags, value, expected", [
    ("I", "100", "200 Idle time set to 100 seconds."),
    ("", "100", "501 Idle time not changed: allowed from 1 to 7200 seconds for idlers only."),
    ("I", "0", "501 Idle time not changed: allowed from 1 to 7200 seconds for idlers only."),
])
def test_site_idle_needs_the_idler_flag(site, flags, value, expected):
    site.add_user("bob", "right", flags=flags)
    with site.session() as s:
        assert login(s, "bob", "right")[0] == 230
        assert s.cmd(f"SITE IDLE {value}")[1] == [expected]


def test_site_emulate(site):
    site.add_user("bob", "right")
    site.add_conf("-emulate 1")
    with site.session() as s:
        assert login(s, "bob", "right")[0] == 230
        assert s.cmd("SITE EMULATE sysop") == (200, ["200 Permission denied."])
    with site.session() as s:
        assert login(s, "sysop", OPERATOR_PASSWORD)[0] == 230
        assert s.cmd("SITE EMULATE nosuchuser")[0] == 200
        assert s.cmd("SITE EMULATE bob") == (200, ["200 You are now bob."])
        # Now the session holds bob's record, without flag 1: CHPASS is refused.
        assert s.cmd("SITE CHPASS bob other")[0] == 200
    assert "User 'sysop' is now emulating 'bob'" in site.log("sysop.log")


def test_logout_adds_the_time_online_today(site):
    site.add_user("bob", "right", extra_lines=[f"TIME 4 {int(time.time())} 0 100"])
    with site.session() as s:
        assert login(s, "bob", "right")[0] == 230
        time.sleep(2.2)
        s.cmd("QUIT")
        assert s.closed_by_server()
    assert site.wait_exit() == 0
    fields = next(l for l in userfile(site, "bob").splitlines() if l.startswith("TIME ")).split()
    logins, today = int(fields[1]), int(fields[4])
    assert logins == 5
    assert 102 <= today <= 110, fields
