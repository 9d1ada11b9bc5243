"""Exits many times over: runs one exit program of this folder again and
again, a few at a time, and prints how many runs did not exit cleanly
(another status than 0, or anything on stderr) or took longer than 20 s, and
the spread of their durations. A figure, not a test: the lifetime table runs
each of these programs as many times in the lifetime tier (ctest --preset
lifetime), and a few times in CI.

    python3 tests/lifetime/many_exits.py [--build build] [--runs 300] [--parallel 4]
                                         [--pause-us 0] [--program PROGRAM] [ARG...]

The programs (ARG... goes to the program):
    exit_under_load.py        100 workers on 5 services publish at zero pause
    slow_close_at_exit.py     a worker's thread-local data closes slowly as
                              the exit ends it [dropped]
    daemon_drops_at_exit.py   a daemon thread drops a service that closes
                              slowly [in-workers]
"""
import argparse
import concurrent.futures
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SLOW_S = 20


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--pause-us", type=int, default=0,
                        help="the workers' pause, as the stand-in library makes it")
    parser.add_argument("--program", default="exit_under_load.py")
    parser.add_argument("args", nargs="*", help="the program's arguments")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"),
               LD_PRELOAD=os.path.join(build, "tests", "libstandin_os.so"),
               RTS_STANDIN_PAUSE_US=str(args.pause_us))
    command = ["/usr/bin/python3", "-u", os.path.join(HERE, args.program), *args.args]

    def run(_):
        start = time.monotonic()
        try:
            child = subprocess.run(command, env=env, capture_output=True, text=True,
                                   timeout=120)
            status = child.returncode if not child.stderr else f"{child.returncode}, stderr"
        except subprocess.TimeoutExpired:
            status = "still running after 120 s"
        return status, time.monotonic() - start

    with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool:
        results = list(pool.map(run, range(args.runs)))
    durations = sorted(seconds for _, seconds in results)
    failed = [status for status, _ in results if status != 0]
    print(f"{args.runs} exits of {' '.join([args.program, *args.args])}, workers' pause "
          f"{args.pause_us} us, {args.parallel} at a time")
    print(f"  not clean (status, stderr): {len(failed)} {sorted(set(map(str, failed)))}")
    print(f"  over {SLOW_S} s: {sum(d > SLOW_S for d in durations)}")
    print(f"  whole run, s: median {statistics.median(durations):.2f}, "
          f"slowest {durations[-1]:.2f}")
    return 1 if failed or durations[-1] > SLOW_S else 0


if __name__ == "__main__":
    sys.exit(main())
