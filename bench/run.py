"""vorrel's benchmark: vorrel on both backends against aiofiles, anyio, aiofile, asyncio.to_thread
and a plain synchronous loop, on the same files, in the same run. See bench/README.md.

    python bench/run.py [--quick] [--rounds N] [--dir DIR] [--libraries ...] [--loops ...]

Every library × event loop runs in a child process of its own, once per round; the rounds
interleave the libraries so that a slow moment of the machine falls on all of them alike.
The thread-pool run of vorrel is a child started through tools/no_io_uring.py.
"""

import argparse
import asyncio
import importlib
import json
import os
import platform
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
if HERE not in sys.path:  # also when started through tools/no_io_uring.py
    sys.path.insert(0, HERE)

import peers  # noqa: E402
import workloads  # noqa: E402

LOOPS = ["asyncio", "uvloop"]
RESULT_PREFIX = "RESULT "  # lines of a child's standard output that carry results


# -- the child: one library on one event loop, every workload once ------------------------------


def child_main(args):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:  # workload 6 opens up to 8,000 files at once for aiofiles and anyio
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    config = json.loads(args.vorrel_config) if args.vorrel_config else None

    def emit(**fields):
        print(RESULT_PREFIX + json.dumps(fields), flush=True)

    plans = {key: workloads.make_plan(key, args.dir, args.seed, args.quick) for key in args.workloads}
    if args.child == "sync":
        emit(describe="os.pread / os.pwrite, one call after another")
        for key, plan in plans.items():
            emit(**_measure(key, plan, lambda plan=plan: workloads.run_sync(plan)))
        return

    async def main():
        adapter = peers.make(args.child, config)
        emit(describe=adapter.describe())
        for key, plan in plans.items():
            if not adapter.supports(plan.kind):
                continue  # the library has no such call: nothing to measure
            started = time.perf_counter()
            try:
                wall, cpu = await asyncio.wait_for(workloads.run_async(plan, adapter), args.timeout)
                emit(workload=key, ops=plan.ops, wall=wall, cpu=cpu)
            except asyncio.TimeoutError:
                emit(workload=key, error=f"timed out after {time.perf_counter() - started:.1f} s")
            except Exception as e:  # reported, and the next workload still runs
                emit(workload=key, error=f"{type(e).__name__}: {e}")

    if args.loop == "uvloop":
        import uvloop

        loop = uvloop.new_event_loop()
    else:
        loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        loop.run_until_complete(main())
        loop.run_until_complete(loop.shutdown_default_executor())
    finally:
        asyncio.set_event_loop(None)
        loop.close()


def _measure(key, plan, run):
    try:
        wall, cpu = run()
        return dict(workload=key, ops=plan.ops, wall=wall, cpu=cpu)
    except Exception as e:
        return dict(workload=key, error=f"{type(e).__name__}: {e}")


# -- the parent: files, rounds, children, report -------------------------------------------------


def child_command(args, library, loop, seed):
    command = [sys.executable]
    if library == "vorrel-thread_pool":
        command.append(os.path.join(ROOT, "tools", "no_io_uring.py"))
    command += [os.path.join(HERE, "run.py"), "--child", library, "--dir", args.dir, "--seed", str(seed),
                "--timeout", str(args.timeout), "--workloads", *args.workloads]
    if library != "sync":  # the synchronous loop runs on no event loop
        command += ["--loop", loop]
    if args.quick:
        command.append("--quick")
    if args.vorrel_config:
        command += ["--vorrel-config", args.vorrel_config]
    return command


def run_child(args, library, loop, round_no, seed):
    """Runs one child; returns (description, records, problems)."""
    command = child_command(args, library, loop, seed)
    description, records, problems = "", [], []
    # Generous: the child times each workload out by itself; this catches a child that hangs
    # outside a workload (in start-up, or at exit).
    limit = args.timeout * (len(args.workloads) + 1) + 60
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=limit, cwd=ROOT)
        stdout, stderr, status = done.stdout, done.stderr, done.returncode
    except subprocess.TimeoutExpired as e:
        stdout = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        stderr = e.stderr.decode() if isinstance(e.stderr, bytes) else (e.stderr or "")
        status = f"killed after {limit} s"
    for line in stdout.splitlines():
        if not line.startswith(RESULT_PREFIX):
            continue
        fields = json.loads(line[len(RESULT_PREFIX):])
        if "describe" in fields:
            description = fields["describe"]
        elif "error" in fields:
            problems.append(f"{library} on {loop}, round {round_no + 1}, {fields['workload']}: {fields['error']}")
        else:
            records.append(dict(fields, library=library, loop=loop, round=round_no))
    if status != 0:
        tail = "\n".join(stderr.strip().splitlines()[-15:])
        problems.append(f"{library} on {loop}, round {round_no + 1}: child exited with {status}\n{tail}")
    elif stderr.strip():
        # Warnings (an exception never retrieved, a resource warning) are worth seeing too.
        tail = "\n".join(stderr.strip().splitlines()[-8:])
        problems.append(f"{library} on {loop}, round {round_no + 1}: child wrote to stderr\n{tail}")
    return description, records, problems


def machine_description(root):
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = ""
    try:
        with open("/proc/meminfo") as f:
            kib = int(f.readline().split()[1])
            memory = f"{kib / 2**20:.1f} GiB"
    except (OSError, ValueError, IndexError):
        pass
    filesystem = "?"
    try:
        best = ""
        with open("/proc/mounts") as f:
            for line in f:
                _, mount, fstype = line.split()[:3]
                real = os.path.realpath(root)
                if (real == mount or real.startswith(mount.rstrip("/") + "/")) and len(mount) > len(best):
                    best, filesystem = mount, fstype
    except OSError:
        pass
    return {
        "CPU": cpu,
        "cores": f"{os.cpu_count()} logical, {len(os.sched_getaffinity(0))} usable by this process",
        "memory": memory,
        "kernel": f"{platform.system()} {platform.release()} ({platform.machine()})",
        "Python": f"{platform.python_implementation()} {platform.python_version()}",
        "files": f"{root} ({filesystem}), page cache warm",
    }


def vorrel_description():
    """Where vorrel was imported from, and the backend this machine gives it."""
    try:
        import vorrel

        return vorrel.get_backend_info()["backend"], os.path.dirname(os.path.abspath(vorrel.__file__))
    except Exception as e:
        return None, f"vorrel cannot be imported: {e}"


def _importable(module):
    try:
        importlib.import_module(module)
        return True
    except ImportError:
        return False


def parse_args(argv):
    keys = [w.key for w in workloads.WORKLOADS]
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="fewer operations and rounds (a few minutes on 2 cores)")
    p.add_argument("--rounds", type=int, help="rounds per library and loop (default 5, or 3 with --quick)")
    p.add_argument("--dir", help="where to make the files (default: a new directory under /tmp, removed after)")
    p.add_argument("--libraries", nargs="+", choices=peers.LIBRARIES, default=peers.LIBRARIES, metavar="LIB",
                   help=f"libraries to run (default all: {' '.join(peers.LIBRARIES)})")
    p.add_argument("--loops", nargs="+", choices=LOOPS, default=LOOPS, help="event loops (default both)")
    p.add_argument("--workloads", nargs="+", choices=keys, default=keys, metavar="W",
                   help=f"workloads to run (default all: {' '.join(keys)})")
    p.add_argument("--out", default=os.path.join(HERE, "results"), help="where latest.md and latest.png go")
    p.add_argument("--timeout", type=float, default=300, help="seconds one workload may take in a child")
    p.add_argument("--seed", type=int, default=1, help="seed of the offsets; round r uses seed + r")
    p.add_argument("--vorrel-config", help='JSON for vorrel.configure(), e.g. \'{"io_worker_count": 4}\'')
    p.add_argument("--child", choices=peers.LIBRARIES, help=argparse.SUPPRESS)
    p.add_argument("--loop", choices=LOOPS, default="asyncio", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.rounds is None:
        args.rounds = 3 if args.quick else 5
    return args


def main(argv=None):
    args = parse_args(argv)
    if args.child:
        return child_main(args)

    import report  # matplotlib is loaded by the parent only

    notes = []
    libraries = list(args.libraries)
    backend, where = vorrel_description()
    if backend is None:
        notes.append(where)
        libraries = [lib for lib in libraries if not lib.startswith("vorrel-")]
    else:
        notes.append(f"vorrel imported from {where}")
        if backend != "io_uring" and "vorrel-io_uring" in libraries:
            notes.append(f"io_uring is not available here (vorrel uses {backend}): vorrel-io_uring not run")
            libraries.remove("vorrel-io_uring")
    modules = {"aiofiles": "aiofiles", "anyio": "anyio", "aiofile": "aiofile", "aiofile-nosqpoll": "aiofile"}
    for lib, module in modules.items():
        if lib in libraries and not _importable(module):
            notes.append(f"{lib} is not installed: not run")
            libraries.remove(lib)
    loops = list(args.loops)
    if "uvloop" in loops and not _importable("uvloop"):
        notes.append("uvloop is not installed: only the default asyncio loop was measured")
        loops.remove("uvloop")

    made_dir = args.dir is None
    if made_dir:
        args.dir = tempfile.mkdtemp(prefix="vorrel-bench-", dir="/tmp")
    args.dir = os.path.abspath(args.dir)
    try:
        started = time.perf_counter()
        print(f"making and warming the files in {args.dir} ...", file=sys.stderr, flush=True)
        workloads.prepare_files(args.dir, args.workloads)
        configs = [(lib, loop) for lib in libraries if lib != "sync" for loop in loops]
        if "sync" in libraries:
            configs.append(("sync", "-"))
        descriptions, records, problems = {}, [], []
        for round_no in range(args.rounds):
            for library, loop in configs:
                print(f"round {round_no + 1}/{args.rounds}: {library} on {loop} ...", end="", file=sys.stderr, flush=True)
                t = time.perf_counter()
                description, got, trouble = run_child(args, library, loop, round_no, args.seed + round_no)
                print(f" {time.perf_counter() - t:.1f} s{'' if not trouble else ' (problems)'}", file=sys.stderr, flush=True)
                descriptions.setdefault(library, description)
                records += got
                problems += trouble
        settings = {
            "mode": "quick" if args.quick else "full",
            "rounds": args.rounds,
            "seed": args.seed,
            "vorrel configuration": args.vorrel_config or "defaults",
            "duration": f"{time.perf_counter() - started:.0f} s",
        }
        machine = machine_description(args.dir)
    finally:
        if made_dir:
            shutil.rmtree(args.dir, ignore_errors=True)
    os.makedirs(args.out, exist_ok=True)
    md, png = report.write(args.out, records, machine, settings, descriptions, notes, problems, args.workloads)
    print(f"wrote {md} and {png}", file=sys.stderr)
    if problems:
        print(f"{len(problems)} problem(s), listed in {md}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
