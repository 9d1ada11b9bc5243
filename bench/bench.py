"""Benchmarks of rt_service, each measured side by side with what a user would
otherwise pay, in one run. Started by bench/run.sh, which builds what this
needs and preloads the pause gate and the stand-in pause library.

Prints one Markdown table (and writes it, with a plot of the publication cost
against n, into the output directory). Never fails on a time; exits non-zero
only when something could not be measured.
"""

import argparse
import ctypes
import gc
import math
import os
import resource
import statistics
import subprocess
import sys
import threading
import time
import timeit
from dataclasses import dataclass

sys.path[:0] = [os.environ["RTS_MODULE_DIR"], os.environ["RTS_BENCH_MODULE_DIR"]]
import rt_service  # noqa: E402
import rts_bench  # noqa: E402

# Both libraries are preloaded already; these are the same handles.
gate = ctypes.CDLL(os.environ["RTS_GATE_LIB"])
gate.gate_close.argtypes = [ctypes.c_int]
gate.gate_slots.restype = ctypes.c_int
gate.gate_grant.argtypes = [ctypes.c_int, ctypes.c_long]
gate.gate_wait.argtypes = [ctypes.c_int, ctypes.c_long, ctypes.c_long]
gate.gate_wait.restype = ctypes.c_long
gate.gate_run.argtypes = [ctypes.c_int, ctypes.c_long, ctypes.c_long]
gate.gate_run.restype = ctypes.c_long
gate.gate_pass_ns.argtypes = [ctypes.c_int, ctypes.c_long]
gate.gate_pass_ns.restype = ctypes.c_long
standin = ctypes.CDLL(os.environ["RTS_STANDIN_LIB"])
standin.standin_set_pause_us.argtypes = [ctypes.c_long]
standin.standin_sleep_calls.restype = ctypes.c_long

REAL_PAUSE = -1
PUBLISH_EVERY = 200


class BenchError(Exception):
    pass


@dataclass
class Row:
    name: str
    measured: str
    ratio: str
    how: str
    goal: str
    met: bool | None
    obstacle: str = ""


def median(values):
    return statistics.median(values)


def fmt_ns(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.0f} ns"


def noop(*_):
    pass


def wait_for_sleep_calls(target, timeout_s=30.0):
    """Waits (lock given away) until the workers made `target` sleep() calls."""
    deadline = time.monotonic() + timeout_s
    while standin.standin_sleep_calls() < target:
        if time.monotonic() > deadline:
            raise BenchError("workers did not reach their pause in time")
        time.sleep(0.001)


def paused_service(workers):
    """A service whose workers all sit in the real 2000-second pause."""
    standin.standin_set_pause_us(REAL_PAUSE)
    before = standin.standin_sleep_calls()
    service = rt_service.RT_Service()
    for _ in range(workers):
        if not service.createMonitoring("m", 1, 2, 3, "Start", noop):
            raise BenchError("createMonitoring answered False")
    wait_for_sleep_calls(before + workers)
    return service


# --- call overhead --------------------------------------------------------

CALLS = [
    ("getMonitoringStatus", "s.getMonitoringStatus('m1')"),
    ("getAllMonitoringStat", "s.getAllMonitoringStat()"),
    ("setMonitoringStatus", "s.setMonitoringStatus('m1', 'Stop')"),
]


def bench_call_overhead(rounds, number):
    variants = {
        "module": rt_service.RT_Service(),
        "releasing": rts_bench.ReleasingService(),
        "locked": rts_bench.LockedService(),
    }
    empty = timeit.Timer("pass")
    rows = []
    for method, stmt in CALLS:
        timers = {k: timeit.Timer(stmt, globals={"s": obj}) for k, obj in variants.items()}
        samples = {k: [] for k in timers}
        for _ in range(rounds):
            loop = empty.timeit(number) / number * 1e9
            for k, timer in timers.items():
                samples[k].append(timer.timeit(number) / number * 1e9 - loop)
        ns = {k: median(v) for k, v in samples.items()}
        ratio = ns["module"] / ns["releasing"]
        met = ratio <= 1.05
        spread = (max(samples["releasing"]) - min(samples["releasing"])) / ns["releasing"]
        rows.append(Row(
            f"call overhead: {method}",
            f"{fmt_ns(ns['module'])} vs {fmt_ns(ns['releasing'])} (lock kept: {fmt_ns(ns['locked'])})",
            f"{ratio:.2f}x; {ns['module'] / ns['locked']:.2f}x of lock kept",
            f"timeit, {rounds} rounds x {number} calls interleaved with both baselines, "
            "empty-loop time subtracted, median",
            "<= 1.05x of a bench-built Boost.Python method of the same signature "
            "that gives the lock away and takes it back",
            met,
            "" if met else "the method does what the baseline does (one guard around the same "
            "answer; the module's guard is an out-of-line call); the gap of "
            f"{(ratio - 1) * 100:.0f}% is " + ("within" if ratio - 1 <= spread else "beyond")
            + f" the baseline's own spread between rounds ({spread * 100:.0f}%)",
        ))
    return rows


# --- worker start ---------------------------------------------------------

def bench_worker_start(runs, per_run):
    module, python = [], []
    for _ in range(runs):
        standin.standin_set_pause_us(REAL_PAUSE)
        service = rt_service.RT_Service()
        for _ in range(per_run):
            start = time.perf_counter_ns()
            service.createMonitoring("m", 1, 2, 3, "Start", noop)
            module.append(time.perf_counter_ns() - start)
        del service
        threads = []
        for _ in range(per_run):
            start = time.perf_counter_ns()
            thread = threading.Thread(target=noop)
            thread.start()
            python.append(time.perf_counter_ns() - start)
            threads.append(thread)
        for thread in threads:
            thread.join()
    m, p = median(module), median(python)
    ratio = m / p
    met = ratio <= 0.5
    return [Row(
        "worker start",
        f"createMonitoring {fmt_ns(m)} vs threading.Thread(target=f).start() {fmt_ns(p)}",
        f"{ratio:.2f}x",
        f"{runs} runs x {per_run} starts each, alternating; median of all starts",
        "<= 0.5x",
        met,
        "" if met else "pthread_create itself (clone, stack mapping) is most of it; "
        "the module adds a frame allocation and two lock hand-overs",
    )]


# --- idle cost ------------------------------------------------------------

def bench_idle(runs, seconds, workers):
    service = paused_service(workers)
    time.sleep(0.2)
    used = []
    for _ in range(runs):
        before_all = resource.getrusage(resource.RUSAGE_SELF)
        before_main = resource.getrusage(resource.RUSAGE_THREAD)
        time.sleep(seconds)
        after_all = resource.getrusage(resource.RUSAGE_SELF)
        after_main = resource.getrusage(resource.RUSAGE_THREAD)
        cpu = lambda r: r.ru_utime + r.ru_stime  # noqa: E731
        used.append(((cpu(after_all) - cpu(before_all)) - (cpu(after_main) - cpu(before_main))) * 1e3)
    del service
    ms = median(used)
    met = ms < 1.0
    return [Row(
        f"idle: {workers} paused workers",
        f"{ms:.3f} ms CPU over {seconds:g} s (max {max(used):.3f} ms)",
        f"{ms / 1.0:.3f}x of goal",
        f"{runs} runs of {seconds:g} s, process CPU (getrusage) less the main thread's, "
        "real 2000-second pause, median",
        "< 1 ms",
        met,
        "" if met else "the workers are woken during their pause",
    )]


# --- interference ---------------------------------------------------------

def spin(count):
    total = 0
    for i in range(count):
        total += i
    return total


def spin_for(seconds):
    """Iterations of the loop done in `seconds` of wall time."""
    done = 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        spin(10_000)
        done += 10_000
    return done


def bench_interference(rounds, workers, pause_us, seconds):
    published = []

    def record(frame):
        published.append(len(frame["items"]))

    spin_for(0.1)
    ratios, largest, publications, alones = [], [], [], []
    for _ in range(rounds):
        alone = spin_for(seconds)
        alones.append(alone)

        standin.standin_set_pause_us(pause_us)
        service = rt_service.RT_Service()
        published.clear()
        for _ in range(workers):
            service.createMonitoring("m", 1, 2, 3, "Start", record)
        beside = spin_for(seconds)
        publications.append(len(published))
        largest.append(max(published, default=0))
        del service
        standin.standin_set_pause_us(REAL_PAUSE)
        ratios.append(beside / alone)
    ratio = median(ratios)
    met = ratio >= 0.95
    noise = max(alones) / min(alones) - 1
    obstacle = ""
    if not met and median(publications) == 0:
        obstacle = ("no publication fell inside the loop (the first comes after 199 pauses); "
                    f"the shortfall of {(1 - ratio) * 100:.0f}% is "
                    + ("within" if 1 - ratio <= noise else "beyond")
                    + f" the loop's own variation between rounds ({noise * 100:.0f}%)")
    elif not met:
        obstacle = ("every publication converts the whole first frame under the interpreter "
                    f"lock, and the frame grows by {workers} items per pause without bound, so "
                    "each publication holds the lock longer than the last (see the publication "
                    "rows for the cost per item)")
        if 1 - ratio <= noise:
            obstacle += (f"; here the shortfall of {(1 - ratio) * 100:.0f}% is within the loop's "
                         f"own variation between rounds ({noise * 100:.0f}%)")
    return [Row(
        f"interference: {workers} workers, {pause_us} us pause",
        f"throughput {ratio:.3f}x; about {median(publications):.0f} publications during the loop, "
        f"the last of about {median(largest):.0f} items",
        f"{ratio:.3f}x",
        f"{rounds} rounds: iterations of a pure-Python loop in {seconds:g} s alone and beside a "
        "fresh service, alternating; median of per-round ratios (the loop alone varied by "
        f"{(max(alones) / min(alones) - 1) * 100:.0f}% between rounds)",
        ">= 0.95x throughput",
        met,
        obstacle,
    )]


# --- publication ----------------------------------------------------------

class GatedService:
    """One service whose first worker runs only the passes that it is granted,
    so that it publishes frames of exactly known size."""

    def __init__(self):
        self.items = []
        gate.gate_close(1)
        self.service = rt_service.RT_Service()
        self.workers = 0
        self._register()
        self.passes = self._wait(0, 1)
        # Step to the first publication: from then on they come every 200.
        for _ in range(2 * PUBLISH_EVERY):
            if self.items:
                break
            self._run(1)
        if not self.items:
            raise BenchError("the worker did not publish within 400 passes")
        self.last_publication = self.passes
        self.items.clear()

    def _record(self, frame):
        self.items.append(len(frame["items"]))

    def _register(self):
        if not self.service.createMonitoring("m", 1, 2, 3, "Start", self._record):
            raise BenchError("createMonitoring answered False")
        self.workers += 1

    def _wait(self, slot, passes):
        done = gate.gate_wait(slot, passes, 60000)
        if done < passes:
            raise BenchError(f"gate slot {slot} did not reach pass {passes}")
        return done

    def _run(self, more):
        """Lets the first worker run `more` passes, the interpreter lock given
        away all the while, so that its publications never wait for it."""
        target = self.passes + more
        done = gate.gate_run(0, more, 60000)
        if done < target:
            raise BenchError(f"the worker did not reach pass {target}")
        self.passes = done

    def publish(self, n):
        """Makes the first worker publish a fresh frame of n items (n + 1 if the
        new worker appended its own first item to it). Answers, for each
        publication on the way, (items, pass ns), and the median ns of the
        passes that did not publish."""
        k = 1
        while self.last_publication + k * PUBLISH_EVERY - n < self.passes:
            k += 1
        register_at = self.last_publication + k * PUBLISH_EVERY - n
        if register_at > self.passes:
            self._run(register_at - self.passes)
        # A new frame under the same identifier, with one more worker, which
        # appends once and then waits in the gate for good.
        slot = self.workers
        self._register()
        self._wait(slot, 1)
        self.items.clear()
        self._run(n)
        self.last_publication = self.passes
        publishing = list(range(register_at + n, register_at, -PUBLISH_EVERY))[::-1]
        if len(self.items) != len(publishing):
            raise BenchError(f"expected {len(publishing)} publications, saw {len(self.items)}")
        costs = [gate.gate_pass_ns(0, p) for p in publishing]
        quiet_passes = [p for p in range(register_at + 1, register_at + n)
                        if (register_at + n - p) % PUBLISH_EVERY][:2000]
        quiet = median([gate.gate_pass_ns(0, p) for p in quiet_passes]) if quiet_passes else 0
        return list(zip(self.items, costs)), quiet

    def close(self):
        del self.service
        gate.gate_close(0)


def python_publication_ns(n, runs):
    """A pure-Python worker's publication: its items kept as str, the dict
    built with a new list of them and handed to the same kind of callback."""
    items = []
    for _ in range(n):
        items.append("New Item")
    lengths = []

    def record(frame):
        lengths.append(len(frame["items"]))

    times = []
    for _ in range(runs):
        start = time.perf_counter_ns()
        frame = {"id": "m", "samplerate": 1, "sampleperiod": 2, "downtime": 3, "items": list(items)}
        record(frame)
        del frame
        times.append(time.perf_counter_ns() - start)
    return median(times)


def bench_publication(out_dir, small_runs, mid_runs, sweeps):
    """Publication cost at n = 10, 1000, 100000, and a sweep for the plot."""
    module = {}  # n -> list of costs (ns), the quiet pass subtracted
    gated = GatedService()
    try:
        for _ in range(small_runs):
            published, quiet = gated.publish(10)
            items, cost = published[-1]
            module.setdefault(items, []).append(cost - quiet)
        for _ in range(mid_runs):
            published, quiet = gated.publish(1000)
            items, cost = published[-1]
            module.setdefault(items, []).append(cost - quiet)
        sweep = {}
        for _ in range(sweeps):
            published, quiet = gated.publish(100000)
            for items, cost in published:
                sweep.setdefault(items, []).append(cost - quiet)
        quiet_pass = quiet
    finally:
        gated.close()
    for items, costs in sweep.items():
        if items >= 99999:
            module.setdefault(items, []).extend(costs)

    def nearest(n):
        return min(module, key=lambda k: abs(k - n))

    rows, table = [], {}
    state_ns = median(rts_bench.time_thread_state_round_trip(None, 2000))
    state_call_ns = median(rts_bench.time_thread_state_round_trip(noop, 2000))
    state_builtin_ns = median(rts_bench.time_thread_state_round_trip(len, 2000))
    for n in (10, 1000, 100000):
        actual = nearest(n)
        cost = median(module[actual])
        runs = 21 if n < 100000 else 9
        native = median(rts_bench.time_list_of_str(actual, runs))
        python = python_publication_ns(actual, runs)
        copy = median(rts_bench.time_item_vector_copy(actual, runs))
        table[n] = (actual, cost, native, python, copy, len(module[actual]))
    per_item = {n: table[n][1] / table[n][0] for n in table}
    slope = math.log(table[100000][1] / table[1000][1]) / math.log(table[100000][0] / table[1000][0])
    for n, (actual, cost, native, python, copy, samples) in table.items():
        ratio = cost / native
        met = ratio <= 1.2
        obstacle = ""
        if not met:
            parts = []
            if n <= 1000:
                parts.append(f"a fixed part of about {fmt_ns(state_call_ns)}: each publication makes and "
                             "discards an interpreter thread state for the worker to take the lock "
                             f"({fmt_ns(state_ns)} measured alone, {fmt_ns(state_builtin_ns)} with a call "
                             "of a builtin), and the first Python-level call on a fresh thread state "
                             "maps and unmaps a new frame stack (Python 3.11: mmap, page fault, munmap; "
                             f"{fmt_ns(state_call_ns)} with a call of a Python function)")
            parts.append(f"the copy-out of the items under the table lock into one vector "
                         f"({fmt_ns(copy)} for {actual} items measured alone), which has to come "
                         "before the interpreter lock is taken and the str are made from it")
            obstacle = "; ".join(parts)
        rows.append(Row(
            f"publication: n = {n}",
            f"{fmt_ns(cost)} vs native list {fmt_ns(native)} (pure-Python worker {fmt_ns(python)}); "
            f"{per_item[n]:.1f} ns per item",
            f"{ratio:.2f}x; {cost / python:.2f}x of pure Python",
            f"module: {samples} publications of a frame of {actual} items, each the worker's "
            f"publishing pass timed from its pause returning to its next pause, less the median "
            f"plain pass ({fmt_ns(quiet_pass)}), median; baselines: {runs} runs, median",
            "<= 1.2x of a pre-sized list filled with one new str per item; linear in n "
            f"(log-log slope 1000..100000: {slope:.2f})",
            met,
            obstacle,
        ))
    plot_publication(out_dir, module, sweep)
    return rows


def plot_publication(out_dir, module, sweep):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is missing (apt-get install python3-matplotlib): no plot", file=sys.stderr)
        return
    points = {n: median(c) for n, c in module.items()}
    points.update({n: median(c) for n, c in sweep.items() if n not in points})
    ns = sorted(points)
    grid = sorted({10, 30, 100, 300, 1000, 3000, 10000, 30000, 100000})
    native = [median(rts_bench.time_list_of_str(n, 9)) for n in grid]
    python = [python_publication_ns(n, 9) for n in grid]
    fig, ax = plt.subplots(figsize=(7, 4.5))
    ax.loglog(ns, [points[n] / 1e3 for n in ns], ".", ms=3, label="rt_service publication (gated worker)")
    ax.loglog(grid, [t / 1e3 for t in native], "s-", ms=4, label="native pre-sized list of new str")
    ax.loglog(grid, [t / 1e3 for t in python], "^-", ms=4, label="pure-Python worker publication")
    ax.set_xlabel("items in the frame (n)")
    ax.set_ylabel("cost per publication (us)")
    ax.set_title(f"Publication cost against n ({os.cpu_count()} cores, {time.strftime('%Y-%m-%d')})")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    path = os.path.join(out_dir, "publication.png")
    fig.savefig(path, dpi=110)
    print(f"plot: {path}", file=sys.stderr)


# --- stop -----------------------------------------------------------------

def bench_stop(runs, workers):
    times = []
    for _ in range(runs):
        service = paused_service(workers)
        gc.collect()
        start = time.perf_counter_ns()
        del service
        times.append(time.perf_counter_ns() - start)
    ms = median(times) / 1e6
    met = ms < 50
    return [Row(
        f"stop: del of a service with {workers} paused workers",
        f"{ms:.2f} ms (max {max(times) / 1e6:.2f} ms)",
        f"{ms / 50:.3f}x of goal",
        f"{runs} runs, workers in the real 2000-second pause, median",
        "< 50 ms",
        met,
        "" if met else "each worker is cancelled and joined one after another",
    )]


# --- channels -------------------------------------------------------------

def bench_channels(build_dir, runs):
    board = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "board", "standin-board")
    program = os.path.join(build_dir, "bench", "channel_bench")
    if not (os.path.exists(board) and os.path.exists(program)):
        return [Row("channels: 496-byte round trip", "not measured", "-",
                    "needs tests/board/standin-board and the channel bench program",
                    "<= 1.05x of plain write/read on the same descriptor", None,
                    "the stand-in board or the channel operations are not built yet")]
    result = subprocess.run(["bash", board, program, str(runs)], capture_output=True, text=True, timeout=600)
    if result.returncode == 77:  # no private namespace can be made here
        return [Row("channels: 496-byte round trip", "not measured", "-",
                    "the stand-in board could not start", "<= 1.05x of plain write/read on the "
                    "same descriptor", None, result.stderr.strip().replace("\n", " "))]
    if result.returncode != 0:
        raise BenchError(f"channel bench failed: {result.stdout}{result.stderr}")
    fields = dict(line.split("=", 1) for line in result.stdout.split() if "=" in line)
    helper, plain = float(fields["helper_ns"]), float(fields["plain_ns"])
    ratio = helper / plain
    met = ratio <= 1.05
    return [Row(
        "channels: 496-byte round trip",
        f"Copro_writeTtyRpmsg/Copro_readTtyRpmsg {fmt_ns(helper)} vs write/read {fmt_ns(plain)}",
        f"{ratio:.3f}x",
        f"{runs} round trips each, alternating, on the same raw-mode descriptor through the "
        "stand-in board's echo channel, median",
        "<= 1.05x",
        met,
        "" if met else "the read asks FIONREAD first (one more system call per read), "
        "as the read operation must not block",
    )]


# --- table ----------------------------------------------------------------

def markdown(rows):
    lines = ["| benchmark | measured | ratio | how measured | goal | met | what stands in the way |",
             "|---|---|---|---|---|---|---|"]
    for r in rows:
        met = {True: "yes", False: "no", None: "-"}[r.met]
        cells = [r.name, r.measured, r.ratio, r.how, r.goal, met, r.obstacle or ""]
        lines.append("| " + " | ".join(c.replace("|", "/") for c in cells) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="directory for table.md and publication.png")
    parser.add_argument("--build", required=True, help="the CMake build directory")
    parser.add_argument("--quick", action="store_true", help="fewer runs, for a check that all runs")
    parser.add_argument("--only", default="", help="comma-separated rows: calls,start,idle,interference,publication,stop,channels")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    quick = args.quick
    benches = {
        "calls": lambda: bench_call_overhead(3 if quick else 15, 20000 if quick else 200000),
        "start": lambda: bench_worker_start(2 if quick else 7, 20 if quick else 100),
        "idle": lambda: bench_idle(1 if quick else 3, 1.0 if quick else 10.0, 100),
        "interference": lambda: (bench_interference(2 if quick else 9, 50, 1000, 0.5 if quick else 2.0)
                                 + bench_interference(2 if quick else 9, 50, 10000, 0.5 if quick else 4.0)),
        "publication": lambda: bench_publication(args.out, 5 if quick else 21, 5 if quick else 21, 1 if quick else 3),
        "stop": lambda: bench_stop(3 if quick else 11, 100),
        "channels": lambda: bench_channels(args.build, 200 if quick else 5000),
    }
    chosen = [b for b in args.only.split(",") if b] or list(benches)
    rows = []
    for name in chosen:
        print(f"running: {name}", file=sys.stderr, flush=True)
        rows.extend(benches[name]())
    header = (f"rt_service benchmarks, {time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores "
              f"(nproc {os.sched_getaffinity(0).__len__()}), Python {sys.version.split()[0]}")
    text = header + "\n\n" + markdown(rows) + "\n"
    with open(os.path.join(args.out, "table.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    try:
        main()
    except BenchError as error:
        print(f"benchmark failed: {error}", file=sys.stderr)
        sys.exit(1)
