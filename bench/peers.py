"""The peers' processes and the tables, shared by the timed run (run.py) and
the instruction counts (bench_callgrind.py).

Each peer runs in a process of its own (bench_worker.py), asked one request
at a time as a line of JSON on its standard input, and answers with one line.
"""

import json
import os
import platform
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

PEERS = ("ours", "cython", "python")
PEER_TITLES = {"ours": "ours", "cython": "Cython", "python": "Python", "base": "base"}


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def machine():
    """Where and when the run took place, for the JSON output: the CPU's
    model, the machine's cores, the CPUs this process may use, the system,
    the date (UTC) and the load average of the last minute (how busy the
    machine was with other work)."""
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), model)
    except OSError:
        pass
    allowed = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None
    return {
        "cpu_model": model,
        "cores": os.cpu_count(),
        "allowed_cpus": allowed,
        "system": platform.platform(terse=True),
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "load_average": round(os.getloadavg()[0], 1) if hasattr(os, "getloadavg") else None,
    }


class PeerProcess:
    def __init__(self, peer, thin, cython_dir, quick, ours_dir=None, cpu=None, base_dir=None, host_dir=None, prefix=()):
        # The base peer is ours, loaded from another build.
        cmd = list(prefix) + [
            sys.executable,
            os.path.join(HERE, "bench_worker.py"),
            "--peer",
            "ours" if peer == "base" else peer,
            "--thin",
            thin,
        ]
        if host_dir:
            cmd += ["--host-dir", host_dir]
        if cpu is not None:
            cmd += ["--cpu", str(cpu)]
        if cython_dir:
            cmd += ["--cython-dir", cython_dir]
        if ours_dir and peer == "ours":
            cmd += ["--ours-dir", ours_dir]
        if peer == "base":
            cmd += ["--ours-dir", base_dir]
        if quick:
            cmd.append("--quick")
        self.peer = peer
        env = dict(os.environ)
        # numpy's BLAS threads would spin beside the timed code.
        for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
            env.setdefault(name, "1")
        self.proc = subprocess.Popen(
            cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True, bufsize=1, env=env
        )

    def ask(self, **request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the {} peer's process ended (exit code {})".format(self.peer, self.proc.wait()))
        reply = json.loads(line)
        if "error" in reply:
            raise PeerError(self.peer, reply["error"])
        return reply

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class PeerError(Exception):
    def __init__(self, peer, text):
        super().__init__("{} peer: {}".format(peer, text.strip().splitlines()[-1] if text.strip() else "?"))
        self.peer = peer
        self.text = text


def fmt_time(seconds):
    if seconds is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale or unit == "ns":
            value = seconds / scale
            return "{:.3g} {}".format(value, unit) if value < 1000 else "{:.0f} {}".format(value, unit)
    return str(seconds)


def table(headers, rows, aligns):
    widths = [max(len(str(h)), *(len(str(r[i])) for r in rows)) if rows else len(str(h)) for i, h in enumerate(headers)]
    out = []

    def line(cells):
        parts = []
        for cell, width, align in zip(cells, widths, aligns):
            cell = str(cell)
            parts.append(cell.ljust(width) if align == "<" else cell.rjust(width))
        return "| " + " | ".join(parts) + " |"

    out.append(line(headers))
    out.append(
        "|" + "|".join(("-" * (w + 1) + ":") if a == ">" else ("-" * (w + 2)) for w, a in zip(widths, aligns)) + "|"
    )
    for r in rows:
        out.append(line(r))
    return "\n".join(out)


def start_peers(peers, hosts, thin, cython_dir, args, cpu, with_floor, prefix=None):
    """{(peer, host): PeerProcess} for every peer on every host asked for,
    and the floor's process (or None). prefix(label) gives the command that
    runs a process (valgrind's, for instruction counts)."""
    procs = {}
    floor_proc = None
    pre = prefix or (lambda label: ())
    try:
        if with_floor:
            floor_proc = PeerProcess("python", thin, None, args.quick, cpu=cpu, prefix=pre("floor-python"))
        for host, host_dir in hosts.items():
            for peer in peers:
                procs[peer, host] = PeerProcess(
                    peer,
                    thin,
                    cython_dir,
                    args.quick,
                    args.ours_dir and os.path.abspath(args.ours_dir),
                    cpu,
                    args.base_dir and os.path.abspath(args.base_dir),
                    host_dir,
                    prefix=pre("{}-{}".format(peer, host)),
                )
    except BaseException:
        close_all(procs, floor_proc)
        raise
    return procs, floor_proc


def close_all(procs, floor_proc):
    for proc in list(procs.values()) + ([floor_proc] if floor_proc else []):
        proc.close()


def greet(procs):
    """Log what every process loaded; returns the interpreter's version."""
    python_version = None
    for (peer, host), proc in procs.items():
        hello = proc.ask(op="hello")
        python_version = hello["python"]
        label = peer if host == "python" else "{}@{}".format(peer, host)
        for short, path in sorted(hello["files"].items()):
            log("{:>15}: {:<11} {}".format(label, short, path))
        if host != "python":
            log("{:>15}: {:<11} {}".format(label, "host", hello["host"]))
        if peer == "ours" and any(str(p).endswith(".py") for p in hello["files"].values()):
            log("warning: the installed rule modules are Python files, not the compiled ones")
        proc.files = hello["files"]
    return python_version
