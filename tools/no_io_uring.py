"""Run a Python program in a process where io_uring is unavailable, as in sandboxes that forbid it.

    python tools/no_io_uring.py -m pytest tests
    python tools/no_io_uring.py bench/run.py

A seccomp filter, installed for every thread of this process before anything else runs,
makes io_uring_setup fail with ENOSYS (and, with --deny-enter, io_uring_enter with EPERM).
The filter is inherited by child processes.
"""

import ctypes
import errno
import platform
import runpy
import struct
import sys

# Syscall numbers are shared by all architectures for io_uring.
NR_IO_URING_SETUP = 425
NR_IO_URING_ENTER = 426

_AUDIT_ARCH = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}
_NR_SECCOMP = {"x86_64": 317, "aarch64": 277}

_BPF_LD_W_ABS = 0x20
_BPF_JEQ_K = 0x15
_BPF_RET_K = 0x06
_SECCOMP_RET_ALLOW = 0x7FFF0000
_SECCOMP_RET_ERRNO = 0x00050000
_PR_SET_NO_NEW_PRIVS = 38
_SECCOMP_SET_MODE_FILTER = 1
_SECCOMP_FILTER_FLAG_TSYNC = 1


def _insn(code, jt, jf, k):
    return struct.pack("HBBI", code, jt, jf, k)


def install(deny_setup=True, deny_enter=False):
    """Installs the filter on every thread of the calling process."""
    machine = platform.machine()
    if machine not in _AUDIT_ARCH:
        raise RuntimeError(f"unsupported architecture {machine}")
    rules = []
    if deny_setup:
        rules.append((NR_IO_URING_SETUP, errno.ENOSYS))
    if deny_enter:
        rules.append((NR_IO_URING_ENTER, errno.EPERM))
    prog = [
        _insn(_BPF_LD_W_ABS, 0, 0, 4),  # seccomp_data.arch
        _insn(_BPF_JEQ_K, 1, 0, _AUDIT_ARCH[machine]),
        _insn(_BPF_RET_K, 0, 0, _SECCOMP_RET_ALLOW),
        _insn(_BPF_LD_W_ABS, 0, 0, 0),  # seccomp_data.nr
    ]
    for nr, err in rules:
        prog.append(_insn(_BPF_JEQ_K, 0, 1, nr))
        prog.append(_insn(_BPF_RET_K, 0, 0, _SECCOMP_RET_ERRNO | err))
    prog.append(_insn(_BPF_RET_K, 0, 0, _SECCOMP_RET_ALLOW))
    code = b"".join(prog)
    buf = ctypes.create_string_buffer(code, len(code))

    class SockFprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    fprog = SockFprog(len(prog), ctypes.cast(buf, ctypes.c_void_p))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_NO_NEW_PRIVS) failed")
    rc = libc.syscall(_NR_SECCOMP[machine], _SECCOMP_SET_MODE_FILTER, _SECCOMP_FILTER_FLAG_TSYNC, ctypes.byref(fprog))
    if rc != 0:
        raise OSError(ctypes.get_errno(), "seccomp(SET_MODE_FILTER) failed")


def main(argv):
    deny_enter = False
    if argv and argv[0] == "--deny-enter":
        deny_enter, argv = True, argv[1:]
    if not argv:
        sys.exit(__doc__)
    install(deny_setup=not deny_enter, deny_enter=deny_enter)
    if argv[0] == "-m":
        sys.argv = argv[1:]
        runpy.run_module(argv[1], run_name="__main__", alter_sys=True)
    else:
        sys.argv = argv
        runpy.run_path(argv[0], run_name="__main__")


if __name__ == "__main__":
    main(sys.argv[1:])
