"""Benchmarks of rt_service, each measured side by side with what a user would
otherwise pay, in one run. Started by bench/run.sh, which builds what this
needs and preloads the pause gate and the stand-in pause library.

Prints one Markdown table of numbers, each row with how it was measured and
its goal (and writes it, with a plot of the publication cost against n, into
the output directory). Never fails on a time; exits non-zero only when
something could not be measured.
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
import textwrap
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
gate.gate_held_ns.argtypes = [ctypes.c_int, ctypes.c_long]
gate.gate_held_ns.restype = ctypes.c_long
gate.gate_pass_began_ns.argtypes = [ctypes.c_int]
gate.gate_pass_began_ns.restype = ctypes.c_long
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

CALL_OVERHEAD_GOAL = 1.02

CALLS = [
    ("getMonitoringStatus", "s.getMonitoringStatus('m1')"),
    ("getAllMonitoringStat", "s.getAllMonitoringStat()"),
    ("setMonitoringStatus", "s.setMonitoringStatus('m1', 'Stop')"),
]


def bench_call_overhead(rounds, number):
    variants = {
        "module": rt_service.RT_Service(),
        "releasing": rts_bench.ReleasingService(),
        "copy": rts_bench.ReleasingServiceCopy(),
        "locked": rts_bench.LockedService(),
    }
    empty = timeit.Timer("pass")
    rows = []
    for method, stmt in CALLS:
        objects = {k: obj for k, obj in variants.items() if hasattr(obj, method)}
        timers = {k: timeit.Timer(stmt, globals={"s": obj}) for k, obj in objects.items()}
        samples = {k: [] for k in timers}
        ratios = []
        for _ in range(rounds):
            loop = empty.timeit(number) / number * 1e9
            for k, timer in timers.items():
                samples[k].append(timer.timeit(number) / number * 1e9 - loop)
            ratios.append(samples["module"][-1] / samples["releasing"][-1])
        # The fastest round of each: slower ones are other processes'
        # interference, not the code (as timeit's documentation advises).
        ns = {k: min(v) for k, v in samples.items()}
        ratio = ns["module"] / ns["releasing"]
        rows.append(Row(
            f"call overhead: {method}",
            f"{fmt_ns(ns['module'])} vs {fmt_ns(ns['releasing'])} (lock kept: "
            f"{fmt_ns(ns['locked'])}; the same method built twice, one against the other: "
            f"{ns['copy'] / ns['releasing']:.3f}x)",
            f"{ratio:.3f}x (per round {min(ratios):.3f}x..{max(ratios):.3f}x, median "
            f"{median(ratios):.3f}x)",
            f"timeit, {rounds} rounds x {number} calls of each variant in turn, empty-loop time "
            "subtracted; fastest round of each",
            f"<= {CALL_OVERHEAD_GOAL}x of a bench-built Boost.Python method of the same "
            "signature that gives the lock away and takes it back",
            ratio <= CALL_OVERHEAD_GOAL,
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
    )]


# --- interference ---------------------------------------------------------

def spin(count):
    total = 0
    for i in range(count):
        total += i
    return total


def spin_for(seconds, chunks=None):
    """Iterations of the loop done in `seconds` of wall time; with `chunks`, a
    list, the ns each 10 000 iterations took are appended to it."""
    done = 0
    end = time.perf_counter() + seconds
    last = time.perf_counter_ns()
    while time.perf_counter() < end:
        spin(10_000)
        done += 10_000
        if chunks is not None:
            now = time.perf_counter_ns()
            chunks.append(now - last)
            last = now
    return done


def stalls(chunks):
    """The chunks of the loop that took over twice the median (the loop was
    held up: the interpreter lock elsewhere, or the thread not running) and
    the ns they took beyond the median, against the whole loop's ns."""
    usual = median(chunks)
    held_up = [c - usual for c in chunks if c > 2 * usual]
    return len(held_up), sum(held_up), sum(chunks)


def bench_interference(rounds, workers, pause_us, seconds, goal, parts):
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
    rows = []
    if parts:
        sleepers, held = [], []
        for _ in range(rounds):
            alone = spin_for(seconds)
            threads = rts_bench.Sleepers(workers, pause_us)
            beside = spin_for(seconds)
            threads.stop()
            sleepers.append(beside / alone)
            alone_chunks, beside_chunks = [], []
            spin_for(seconds / 2, alone_chunks)
            standin.standin_set_pause_us(pause_us)
            service = rt_service.RT_Service()
            for _ in range(workers):
                service.createMonitoring("m", 1, 2, 3, "Start", noop)
            spin_for(seconds / 2, beside_chunks)
            del service
            standin.standin_set_pause_us(REAL_PAUSE)
            held.append((stalls(alone_chunks), stalls(beside_chunks), median(alone_chunks),
                         median(beside_chunks)))
        (count_a, lost_a, total_a), (count_b, lost_b, total_b), usual_a, usual_b = \
            held[len(held) // 2]
        rows.append(Row(
            f"parts of interference: {workers} workers, {pause_us} us pause, the loop held up",
            f"beside the workers: {count_b} stalls, {lost_b / total_b * 100:.1f}% of the loop's "
            f"time; a stall-free chunk of 10 000 iterations took {fmt_ns(usual_b)}. Alone: "
            f"{count_a} stalls, {lost_a / total_a * 100:.1f}%; a chunk {fmt_ns(usual_a)}",
            "-",
            f"chunks of 10 000 iterations timed, {seconds / 2:g} s alone and beside a fresh "
            "service; a stall is a chunk over twice the median, counted beyond it; the middle "
            f"of {rounds} rounds",
            "-",
            None,
        ))
        rows.append(Row(
            f"parts of interference: {workers} native threads, {pause_us} us pause, no Python",
            f"throughput {median(sleepers):.3f}x",
            f"{median(sleepers):.3f}x",
            f"{rounds} rounds: the same loop alone and beside bench-made threads that wake from "
            "the same pause, take and give back a lock and pause again; median of per-round "
            "ratios",
            "-",
            None,
        ))
    return [Row(
        f"interference: {workers} workers, {pause_us} us pause",
        f"throughput {ratio:.3f}x; {median(publications):.0f} publications during the loop, "
        f"the last of {median(largest):.0f} items (medians); the loop alone varied by "
        f"{(max(alones) / min(alones) - 1) * 100:.1f}% between rounds",
        f"{ratio:.3f}x",
        f"{rounds} rounds: iterations of a pure-Python loop in {seconds:g} s alone and beside a "
        "fresh service, alternating; median of per-round ratios",
        f">= {goal}x throughput",
        ratio >= goal,
    )] + rows


# --- publication ----------------------------------------------------------

class GatedService:
    """One service whose first worker runs only the passes that it is granted,
    so that it publishes frames of exactly known size.

    With `timed_entry` the callback also notes how long after the start of
    its pass it was entered (it reads the pass start from the gate, which
    makes the publication itself a little dearer)."""

    def __init__(self, timed_entry=False):
        self.published = []  # (items, ns from pass start to callback entry or None)
        self.timed_entry = timed_entry
        gate.gate_close(1)
        self.service = rt_service.RT_Service()
        self.workers = 0
        self._register()
        self.passes = self._wait(0, 1)
        # Step to the first publication: from then on they come every 200.
        for _ in range(2 * PUBLISH_EVERY):
            if self.published:
                break
            self._run(1)
        if not self.published:
            raise BenchError("the worker did not publish within 400 passes")
        self.last_publication = self.passes
        self.published.clear()

    def _record(self, frame):
        if self.timed_entry:
            entered = time.perf_counter_ns()
            self.published.append((len(frame["items"]), entered - gate.gate_pass_began_ns(0)))
        else:
            self.published.append((len(frame["items"]), None))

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
        new worker appended its own first item to it). Answers one Publication
        for each publication on the way, and the median ns of the passes that
        did not publish, and the median ns they held the table lock."""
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
        self.published.clear()
        self._run(n)
        self.last_publication = self.passes
        publishing = list(range(register_at + n, register_at, -PUBLISH_EVERY))[::-1]
        if len(self.published) != len(publishing):
            raise BenchError(f"expected {len(publishing)} publications, saw {len(self.published)}")
        answer = [Publication(items, gate.gate_pass_ns(0, p), gate.gate_held_ns(0, p), entry)
                  for (items, entry), p in zip(self.published, publishing)]
        quiet_passes = [p for p in range(register_at + 1, register_at + n)
                        if (register_at + n - p) % PUBLISH_EVERY][:2000]
        quiet = median([gate.gate_pass_ns(0, p) for p in quiet_passes]) if quiet_passes else 0
        quiet_held = median([gate.gate_held_ns(0, p) for p in quiet_passes]) if quiet_passes else 0
        return answer, quiet, quiet_held

    def close(self):
        del self.service
        gate.gate_close(0)


@dataclass
class Publication:
    items: int
    pass_ns: int  # the publishing pass, from its pause returning to its next pause
    held_ns: int  # of which the table lock was held
    entry_ns: int | None  # from the pass start to the callback's first line


def python_frame(items, record):
    """What a pure-Python worker does to publish: the dict with a new list of
    its items, handed to the callback and dropped."""
    frame = {"id": "m", "samplerate": 1, "sampleperiod": 2, "downtime": 3, "items": list(items)}
    record(frame)


def python_publication_ns(n, runs):
    """A pure-Python worker's publication in a hot loop: its items kept as
    str, the dict built with a new list of them and handed to the same kind
    of callback, again and again on the main thread."""
    items = ["New Item"] * n
    lengths = []

    def record(frame):
        lengths.append(len(frame["items"]))

    times = []
    for _ in range(runs):
        start = time.perf_counter_ns()
        python_frame(items, record)
        times.append(time.perf_counter_ns() - start)
    return median(times)


class PythonWorker:
    """A pure-Python worker, run as the gated module worker is: a thread that
    is woken to run the n passes of a fresh frame (one append each) and
    publishes on the last, right after the main thread registered a
    monitoring (as the module's fresh frame comes right after one). Answers
    how long that publication took."""

    def __init__(self):
        self._go = threading.Event()
        self._done = threading.Event()
        self._passes = 0
        self._took = 0
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        lengths = []

        def record(frame):
            lengths.append(len(frame["items"]))

        while True:
            self._go.wait()
            self._go.clear()
            if self._passes == 0:
                return
            items = []
            for _ in range(self._passes):
                items.append("New Item")
            start = time.perf_counter_ns()
            python_frame(items, record)
            self._took = time.perf_counter_ns() - start
            self._done.set()

    def publish(self, n, service):
        # A registration on a side service, whose worker sits in the real
        # pause: a thread started and a frame filed, as before the module's.
        service.createMonitoring("m", 1, 2, 3, "Start", noop)
        self._passes = n
        self._done.clear()
        self._go.set()
        if not self._done.wait(60):
            raise BenchError("the pure-Python worker did not publish")
        return self._took

    def close(self):
        self._passes = 0
        self._go.set()
        self._thread.join()


def python_worker_publication_ns(n, runs):
    standin.standin_set_pause_us(REAL_PAUSE)
    side = rt_service.RT_Service()
    worker = PythonWorker()
    try:
        return median([worker.publish(n, side) for _ in range(runs)])
    finally:
        worker.close()
        del side


SIZES = (10, 1000, 100000)
GOAL_AGAINST_PYTHON = {10: 3.0, 1000: 1.5, 100000: 1.2}
GOAL_AGAINST_NATIVE = 0.05
GOAL_LOCK_GROWTH = 1.5


def gated_publications(small_runs, mid_runs, sweeps, timed_entry):
    """Publications of the gated worker at n = 10, 1000 and 100000: for each
    n, its publications, of n items or n + 1 in one bucket (see publish); the
    sweep toward 100000 for the plot; the median plain pass and its table
    lock hold."""
    module, sweep = {}, {}
    gated = GatedService(timed_entry)
    try:
        for n, runs in ((10, small_runs), (1000, mid_runs)):
            for _ in range(runs):
                published, quiet, quiet_held = gated.publish(n)
                module.setdefault(n, []).append(published[-1])
        for _ in range(sweeps):
            published, quiet, quiet_held = gated.publish(100000)
            for publication in published:
                sweep.setdefault(publication.items, []).append(publication)
    finally:
        gated.close()
    for items, publications in sweep.items():
        if items >= 99999:
            module.setdefault(100000, []).extend(publications)
    return module, sweep, quiet, quiet_held


def bench_publication(out_dir, small_runs, mid_runs, sweeps, parts):
    """Publication cost at n = 10, 1000, 100000 against what a user would
    otherwise pay, the table lock held per publication, and a sweep for the
    plot. With `parts`, a second gated run measures the parts of a
    publication separately."""
    module, sweep, quiet, quiet_held = gated_publications(small_runs, mid_runs, sweeps, False)

    def nearest(table, n):
        return min(table, key=lambda k: abs(k - n))

    method = ("module: {samples} publications of a frame of {items} items (or one more) by a "
              "gated worker, "
              "each publishing pass timed from its pause returning to its next pause, less the "
              f"median plain pass ({fmt_ns(quiet)}), median; pure-Python worker: a thread woken "
              "to append the same items and publish them, {runs} runs, median")
    rows, measured = [], {}
    for n in SIZES:
        items = nearest(module, n)
        runs = 41 if n < 100000 else 9
        cost = median([p.pass_ns - quiet for p in module[items]])
        held = median([p.held_ns for p in module[items]])
        python = python_worker_publication_ns(items, runs)
        hot = python_publication_ns(items, runs)
        native = median(rts_bench.time_list_of_str(items, runs))
        measured[n] = (items, cost, held, python, native)
        how = method.format(samples=len(module[items]), items=items, runs=runs)
        goal = GOAL_AGAINST_PYTHON[n]
        rows.append(Row(
            f"publication: n = {n}, against the pure-Python worker",
            f"{fmt_ns(cost)} vs {fmt_ns(python)}; {cost / items:.2f} ns per item; the Python "
            f"publication in a hot loop: {fmt_ns(hot)} ({cost / hot:.2f}x)",
            f"{cost / python:.2f}x",
            how,
            f"<= {goal:g}x of a Python thread that keeps its items as str and hands the same "
            "callback a dict with a new list of them",
            cost / python <= goal,
        ))
    items, cost, held, python, native = measured[100000]
    rows.append(Row(
        "publication: n = 100000, against a native list of new str",
        f"{fmt_ns(cost)} vs {fmt_ns(native)}",
        f"{cost / native:.3f}x",
        method.format(samples=len(module[items]), items=items, runs=9).split("; pure-Python")[0]
        + "; native: a pre-sized list filled with one new str per item, 9 runs, median",
        f"<= {GOAL_AGAINST_NATIVE:g}x",
        cost / native <= GOAL_AGAINST_NATIVE,
    ))
    large = [p.held_ns for n, publications in sweep.items() if n >= 90000 for p in publications]
    held_large = median(large)
    growth = held_large / measured[1000][2]
    rows.append(Row(
        "table lock held per publication, n = 100000 against n = 1000",
        f"{fmt_ns(held_large)} vs {fmt_ns(measured[1000][2])} (n = 10: "
        f"{fmt_ns(measured[10][2])}; a plain pass: {fmt_ns(quiet_held)})",
        f"{growth:.2f}x",
        "the gated worker's hold of its task's table lock in its publishing passes (the gate "
        "times the first mutex a pass locks, with every later hold of it in that pass); "
        f"median of the {len(large)} publications of 90000 to 100001 items against the "
        f"{len(module[measured[1000][0]])} of {measured[1000][0]}",
        f"<= {GOAL_LOCK_GROWTH:g}x",
        growth <= GOAL_LOCK_GROWTH,
    ))
    if parts:
        rows.extend(publication_parts(small_runs, mid_runs))
    plot_publication(out_dir, module, sweep, quiet)
    return rows


def fresh_frame_publications(runs):
    """The first and the second publication of fresh frames, 200 passes apart."""
    gated = GatedService()
    first, second = [], []
    try:
        for _ in range(runs):
            published, quiet, _ = gated.publish(PUBLISH_EVERY)
            first.append(published[-1].pass_ns - quiet)
            gated._run(PUBLISH_EVERY)
            gated.last_publication = gated.passes
            second.append(gate.gate_pass_ns(0, gated.passes) - quiet)
    finally:
        gated.close()
    return median(first), median(second)


def publication_parts(small_runs, mid_runs):
    """The parts of a publication, each measured on its own: the table lock
    hold, the time to the callback's first line (lock take, dictionary and
    list, the call), the rest of the pass (return, release, lock given away),
    and what taking the interpreter lock costs a native thread with a new
    thread state each time and with one kept."""
    module, _, quiet, _ = gated_publications(small_runs, mid_runs, 1, True)
    first, second = fresh_frame_publications(small_runs)
    rounds = {
        "new state": median(rts_bench.time_lock_round_trip(None, 2000, False)),
        "new state, calling a Python function": median(
            rts_bench.time_lock_round_trip(noop, 2000, False)),
        "kept state": median(rts_bench.time_lock_round_trip(None, 2000, True)),
        "kept state, calling a Python function": median(
            rts_bench.time_lock_round_trip(noop, 2000, True)),
    }
    rows = []
    for n in SIZES:
        items = min(module, key=lambda k: abs(k - n))
        publications = module[items]
        held = median([p.held_ns for p in publications])
        entry = median([p.entry_ns for p in publications])
        rest = median([p.pass_ns - p.entry_ns for p in publications])
        rows.append(Row(
            f"parts of a publication: n = {n}",
            f"table lock held {fmt_ns(held)}; pass start to callback entry {fmt_ns(entry)}; "
            f"callback entry to pass end {fmt_ns(rest)} (a plain pass: {fmt_ns(quiet)})",
            "-",
            f"{len(publications)} publications of {items} items (or one more) by a gated worker "
            "whose callback "
            "reads the clock first; medians",
            "-",
            None,
        ))
    rows.append(Row(
        "parts of a publication: a fresh frame",
        f"first publication of a frame, right after its registration: {fmt_ns(first)}; its "
        f"second, 200 passes later: {fmt_ns(second)}",
        "-",
        f"{small_runs} frames of 200 and then 400 items by a gated worker, each pass less the "
        "median plain pass, medians",
        "-",
        None,
    ))
    rows.append(Row(
        "parts of a publication: the interpreter lock on a native thread",
        "; ".join(f"{name} {fmt_ns(ns)}" for name, ns in rounds.items()),
        "-",
        "2000 round trips each (lock taken and given away, with or without a call of an empty "
        "Python function with an empty dict) on a bench-made native thread, median",
        "-",
        None,
    ))
    return rows


def plot_publication(out_dir, module, sweep, quiet):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is missing (apt-get install python3-matplotlib): no plot", file=sys.stderr)
        return
    points = {n: median([p.pass_ns - quiet for p in c]) for n, c in module.items()}
    points.update({n: median([p.pass_ns - quiet for p in c]) for n, c in sweep.items()
                   if n not in points})
    ns = sorted(points)
    grid = sorted({10, 30, 100, 300, 1000, 3000, 10000, 30000, 100000})
    native = [median(rts_bench.time_list_of_str(n, 9)) for n in grid]
    python = [python_worker_publication_ns(n, 9) for n in grid]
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

def python_threads_stop_ns(count):
    """Stopping `count` Python threads that wait on an event: set, then join."""
    stop = threading.Event()
    threads = [threading.Thread(target=stop.wait) for _ in range(count)]
    for thread in threads:
        thread.start()
    start = time.perf_counter_ns()
    stop.set()
    for thread in threads:
        thread.join()
    return time.perf_counter_ns() - start


def bench_stop(runs, workers):
    times, python = [], []
    for _ in range(runs):
        service = paused_service(workers)
        gc.collect()
        start = time.perf_counter_ns()
        del service
        times.append(time.perf_counter_ns() - start)
        python.append(python_threads_stop_ns(workers))
    ms = median(times) / 1e6
    ratio = median(times) / median(python)
    return [Row(
        f"stop: del of a service with {workers} paused workers",
        f"{ms:.2f} ms (max {max(times) / 1e6:.2f} ms) vs {median(python) / 1e6:.2f} ms to stop "
        f"{workers} Python threads",
        f"{ratio:.2f}x",
        f"{runs} runs, workers in the real 2000-second pause, against as many Python threads "
        "waiting on an event, set and joined; medians",
        "< 50 ms and <= 1.5x",
        ms < 50 and ratio <= 1.5,
    )]


# --- exit -----------------------------------------------------------------

EXIT_PROGRAM = textwrap.dedent("""\
    import sys, time
    sys.path.insert(0, sys.argv[1])
    import rt_service
    services, workers = int(sys.argv[2]), int(sys.argv[3])
    kept = []
    for _ in range(services):
        service = rt_service.RT_Service()
        for _ in range(workers):
            service.createMonitoring("m", 1, 2, 3, "Start", lambda frame: None)
        kept.append(service)
    time.sleep(float(sys.argv[4]))
    print(time.monotonic_ns(), flush=True)
    """)


def exit_ns(services, workers, busy_s):
    """From the last line of a child that holds `services` x `workers` workers
    publishing at zero pause to the child's end: the interpreter's exit."""
    env = dict(os.environ, RTS_STANDIN_PAUSE_US="0", LD_PRELOAD=os.environ["RTS_STANDIN_LIB"])
    return child_exit_ns([EXIT_PROGRAM, os.environ["RTS_MODULE_DIR"], str(services),
                          str(workers), str(busy_s)], env, f"{services} x {workers} workers")


def child_exit_ns(args, env, what):
    """From the last line of `python -c args...`, a monotonic time, to the
    child's end."""
    child = subprocess.Popen([sys.executable, "-c", *args], stdout=subprocess.PIPE, text=True,
                             env=env)
    try:
        line = child.stdout.readline()
        status = child.wait(timeout=120)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        raise BenchError(f"a child with {what} did not exit in 120 s")
    ended = time.monotonic_ns()
    if status != 0 or not line.strip():
        raise BenchError(f"a child with {what} exited with {status}")
    return ended - int(line)


def bench_exit(runs, busy_s):
    one, five = [], []
    for _ in range(runs):
        one.append(exit_ns(1, 100, busy_s))
        five.append(exit_ns(5, 20, busy_s))
    ratio = median(five) / median(one)
    return [Row(
        "exit with 5 services x 20 workers at zero pause, against 1 service x 100 workers",
        f"{fmt_ns(median(five))} (max {fmt_ns(max(five))}) vs {fmt_ns(median(one))} "
        f"(max {fmt_ns(max(one))})",
        f"{ratio:.2f}x",
        f"{runs} child interpreters of each, alternating, every worker publishing at zero pause "
        f"for {busy_s:g} s before the main thread returns; time from its last line to the "
        "child's end, median",
        "<= 1.5x",
        ratio <= 1.5,
    )]


PAUSED_EXIT_PROGRAM = textwrap.dedent("""\
    import sys, threading, time
    sys.path.insert(0, sys.argv[1])
    kind, count = sys.argv[2], int(sys.argv[3])
    if kind == "workers":
        import ctypes, os, rt_service
        standin = ctypes.CDLL(os.environ["RTS_STANDIN_LIB"])
        service = rt_service.RT_Service()
        for _ in range(count):
            service.createMonitoring("m", 1, 2, 3, "Start", lambda frame: None)
        while standin.standin_sleep_calls() < count:
            time.sleep(0.001)
    else:
        never = threading.Event()
        for _ in range(count):
            threading.Thread(target=never.wait, daemon=True).start()
    print(time.monotonic_ns(), flush=True)
    """)


def paused_exit_ns(kind, count):
    """From the last line of a child that holds `count` workers in the real
    pause (or as many Python daemon threads waiting on an event) to its end."""
    env = dict(os.environ, LD_PRELOAD=os.environ["RTS_STANDIN_LIB"])
    env.pop("RTS_STANDIN_PAUSE_US", None)
    return child_exit_ns([PAUSED_EXIT_PROGRAM, os.environ["RTS_MODULE_DIR"], kind, str(count)],
                         env, f"{count} {kind}")


def bench_paused_exit(runs, counts):
    rows = []
    for count in counts:
        module, python = [], []
        for _ in range(runs):
            module.append(paused_exit_ns("workers", count))
            python.append(paused_exit_ns("threads", count))
        ratio = median(module) / median(python)
        rows.append(Row(
            f"exit with {count} paused workers, against {count} Python daemon threads",
            f"{fmt_ns(median(module))} (max {fmt_ns(max(module))}) vs "
            f"{fmt_ns(median(python))} (max {fmt_ns(max(python))})",
            f"{ratio:.2f}x",
            f"{runs} child interpreters of each, alternating: workers in the real 2000-second "
            "pause, threads waiting on an event; time from the child's last line to its end, "
            "median",
            "<= 1.5x",
            ratio <= 1.5,
        ))
    return rows


# --- channels -------------------------------------------------------------

def bench_channels(build_dir, runs):
    board = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lib", "board-as-root")
    program = os.path.join(build_dir, "bench", "channel_bench")
    if not (os.path.exists(board) and os.path.exists(program)):
        return [Row("channels: 496-byte round trip", "not measured", "-",
                    "needs tests/board/standin-board and the channel bench program",
                    "<= 1.05x of plain write/read on the same descriptor", None)]
    result = subprocess.run(["bash", board, program, str(runs)], capture_output=True, text=True, timeout=600)
    if result.returncode == 77:  # no private namespace can be made here
        return [Row("channels: 496-byte round trip", "not measured", "-",
                    "the stand-in board could not start: "
                    + result.stderr.strip().replace("\n", " "),
                    "<= 1.05x of plain write/read on the same descriptor", None)]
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
    )]


# --- table ----------------------------------------------------------------

def markdown(rows):
    lines = ["| benchmark | measured | ratio | how measured | goal | met |",
             "|---|---|---|---|---|---|"]
    for r in rows:
        met = {True: "yes", False: "no", None: "-"}[r.met]
        cells = [r.name, r.measured, r.ratio, r.how, r.goal, met]
        lines.append("| " + " | ".join(c.replace("|", "/") for c in cells) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="directory for table.md and publication.png")
    parser.add_argument("--build", required=True, help="the CMake build directory")
    parser.add_argument("--quick", action="store_true", help="fewer runs, for a check that all runs")
    parser.add_argument("--only", default="", help="comma-separated rows: "
                        "calls,start,idle,interference,publication,stop,exit,channels")
    parser.add_argument("--parts", action="store_true",
                        help="also measure the parts of a publication separately")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    quick = args.quick
    benches = {
        "calls": lambda: bench_call_overhead(3 if quick else 31, 20000 if quick else 100000),
        "start": lambda: bench_worker_start(2 if quick else 7, 20 if quick else 100),
        "idle": lambda: bench_idle(1 if quick else 3, 1.0 if quick else 10.0, 100),
        "interference": lambda: (
            bench_interference(2 if quick else 9, 50, 1000, 0.5 if quick else 2.0, 0.95, args.parts)
            + bench_interference(2 if quick else 9, 50, 10000, 0.5 if quick else 4.0, 0.98,
                                 args.parts)),
        "publication": lambda: bench_publication(args.out, 5 if quick else 41, 5 if quick else 41,
                                                 1 if quick else 9, args.parts),
        "stop": lambda: bench_stop(3 if quick else 11, 100),
        "exit": lambda: (bench_exit(2 if quick else 9, 0.2)
                         + bench_paused_exit(2 if quick else 7,
                                             (100,) if quick else (100, 1000, 5000))),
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
