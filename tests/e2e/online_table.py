"""Reads the online table the way an outside tool does: attach the segment by key."""

import ctypes
import ctypes.util
import struct

RECORD = 904
_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.shmat.restype = ctypes.c_void_p
_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmdt.argtypes = [ctypes.c_void_p]
SHM_RDONLY = 0o10000


def _text(raw):
    return raw.split(b"\0", 1)[0].decode("latin-1")


def read_online(key, slots):
    """The slots of the table under key as dicts, or None when there is no table."""
    shmid = _libc.shmget(ctypes.c_int(key), 0, 0)
    if shmid < 0:
        return None
    addr = _libc.shmat(shmid, None, SHM_RDONLY)
    if addr in (None, ctypes.c_void_p(-1).value):
        return None
    try:
        raw = ctypes.string_at(addr, RECORD * slots)
    finally:
        _libc.shmdt(ctypes.c_void_p(addr))
    out = []
    for i in range(slots):
        r = raw[i * RECORD:(i + 1) * RECORD]
        out.append({
            "user_name": _text(r[64:88]),
            "action": _text(r[88:344]),
            "tls_state": struct.unpack_from("<h", r, 344)[0],
            "ident_host": _text(r[346:602]),
            "current_path": _text(r[602:858]),
            "group_id": struct.unpack_from("<i", r, 860)[0],
            "connect_time": struct.unpack_from("<i", r, 864)[0],
            "transfer_bytes": struct.unpack_from("<Q", r, 884)[0],
            "process_id": struct.unpack_from("<i", r, 900)[0],
        })
    return out
