"""Exits under load, many times over: a program with 100 workers at zero
pause on 5 services exits while they publish. Prints how many runs exited
non-zero or took longer than 20 s, and the spread of their durations. A
figure, not a test: the lifetime table runs the same program 20 times in CI.

    python3 tests/lifetime/many_exits.py [--build build] [--runs 300] [--parallel 4]
"""
import argparse
import concurrent.futures
import os
import statistics
import subprocess
import sys
import time

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exit_under_load.py")
SLOW_S = 20


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--parallel", type=int, default=4)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"),
               LD_PRELOAD=os.path.join(build, "tests", "libstandin_os.so"),
               RTS_STANDIN_PAUSE_US="0")

    def run(_):
        start = time.monotonic()
        try:
            child = subprocess.run(["/usr/bin/python3", "-u", CHILD], env=env,
                                   capture_output=True, text=True, timeout=120)
            status = child.returncode if not child.stderr else f"{child.returncode}, stderr"
        except subprocess.TimeoutExpired:
            status = "still running after 120 s"
        return status, time.monotonic() - start

    with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool:
        results = list(pool.map(run, range(args.runs)))
    durations = sorted(seconds for _, seconds in results)
    failed = [status for status, _ in results if status != 0]
    print(f"{args.runs} exits of 100 workers on 5 services at zero pause, "
          f"{args.parallel} at a time")
    print(f"  not clean (status, stderr): {len(failed)} {sorted(set(map(str, failed)))}")
    print(f"  over {SLOW_S} s: {sum(d > SLOW_S for d in durations)}")
    print(f"  whole run, s: median {statistics.median(durations):.2f}, "
          f"slowest {durations[-1]:.2f}")
    return 1 if failed or durations[-1] > SLOW_S else 0


if __name__ == "__main__":
    sys.exit(main())
