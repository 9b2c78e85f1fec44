"""Profiles one side of one case: the runner process or the floor client.

    .venv/bin/python bench/profile_side.py --side runner --case predict_1 --threads 1 \\
        [--cprofile build/runner.pstats] [--perf-stat] [--perf-record build/runner.perf.data]

Starts the local API server and the side's process, warms up, then pushes
`--items` items while (optionally) `perf stat` / `perf record` watch the
process. `--cprofile` runs every thread of the side's process under cProfile
(call counts are exact; times are inflated by the profiler) and prints the
functions by calls per item.
"""

import argparse
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import benchlib  # noqa: E402
import run  # noqa: E402



def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", choices=("runner", "floor"), default="runner")
    parser.add_argument("--case", default="predict_1", choices=sorted(benchlib.CASES_BY_NAME))
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--items", type=int, default=3000)
    parser.add_argument("--warmup", type=int, default=100)
    parser.add_argument("--cprofile", default="", help="pstats output of the side's process")
    parser.add_argument("--perf-stat", action="store_true", help="perf stat the side's process over the window")
    parser.add_argument("--perf-events", default="task-clock,context-switches,cpu-migrations",
                        help="events of --perf-stat (e.g. uprobes added with perf probe)")
    parser.add_argument("--per-thread", action="store_true", help="--perf-stat counts each thread apart")
    parser.add_argument("--perf-record", default="", help="perf record -g the side's process into this file")
    parser.add_argument("--perf-record-args", default="-e cpu-clock -F 1999 -g",
                        help="options of --perf-record (e.g. '-e EVENT --call-graph dwarf')")
    parser.add_argument("--callgrind", default="",
                        help="run the side under callgrind; the window's counts go to this file")
    parser.add_argument("--top", type=int, default=40)
    parser.add_argument("--out", default=os.path.join(run.ROOT, "build", "profile"))
    args = parser.parse_args()

    from vantor_local_api.process import LocalApiProcess

    os.makedirs(args.out, exist_ok=True)
    case = benchlib.CASES_BY_NAME[args.case]
    extra = ["--cprofile", os.path.abspath(args.cprofile)] if args.cprofile else []
    server = LocalApiProcess(python=sys.executable, startup_timeout=run.START_TIMEOUT)
    side = None
    prefix = ()
    if args.callgrind:
        prefix = ("valgrind", "--tool=callgrind", "--instr-atstart=no",
                  f"--callgrind-out-file={os.path.abspath(args.callgrind)}")
    try:
        if args.side == "runner":
            side = run.start_runner(args.threads, server.api.base_url, args.out, "profile", extra, prefix)
        else:
            side = run.start_floor("floor-profile", server.work_address, args.out, extra, prefix)
            side.command(f"go {args.threads}", "GOING")
        run.push(server.api, case, args.warmup, "warm")
        watchers = []
        stat_path = os.path.join(args.out, f"{args.side}.perf-stat.txt")
        if args.perf_stat:
            watchers.append(subprocess.Popen(
                ["perf", "stat", "-e", args.perf_events, *(["--per-thread"] if args.per_thread else []),
                 "-p", str(side.pid), "-o", stat_path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if args.perf_record:
            watchers.append(subprocess.Popen(
                ["perf", "record", *args.perf_record_args.split(), "-p", str(side.pid), "-o", args.perf_record],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5 if watchers else 0)  # perf attaches
        if args.callgrind:
            subprocess.run(["callgrind_control", "-i", "on", str(side.pid)], check=True,
                           stdout=subprocess.DEVNULL)
        cpu_before = side.stat()[0]
        began = time.time()
        ids, _, records = run.push(server.api, case, args.items, "profile")
        seconds = time.time() - began
        cpu_after = side.stat()[0]
        if args.callgrind:
            subprocess.run(["callgrind_control", "-i", "off", str(side.pid)], check=True,
                           stdout=subprocess.DEVNULL)
        for watcher in watchers:
            watcher.send_signal(signal.SIGINT)
        for watcher in watchers:
            watcher.wait(60)
        run.check_exchange(server.api, case, ids, records)
        print(f"{args.side} {args.case} at {args.threads} threads: {args.items} items in {seconds:.2f} s, "
              f"{args.items / seconds:.1f} items/s, CPU {1000 * (cpu_after - cpu_before) / args.items:.3f} ms/item")
        if args.perf_stat:
            print(open(stat_path).read())
            print(f"(per item: divide by {args.items}; the window includes 0.5 s idle for perf to attach)")
    finally:
        if side is not None:
            side.stop(eof_first=args.side == "floor")
        server.terminate()
    if args.cprofile:
        import pstats

        stats = pstats.Stats(args.cprofile)
        rows = sorted(stats.stats.items(), key=lambda kv: -kv[1][1])
        print(f"\ncalls per item ({args.items} items plus {args.warmup} warm-up), top {args.top} by calls:")
        per = args.items + args.warmup
        for (filename, line, name), (cc, nc, tt, ct, callers) in rows[:args.top]:
            print(f"{nc / per:9.2f}  tot {1e6 * tt / per:8.1f} us/item  cum {1e6 * ct / per:8.1f} us/item  "
                  f"{os.path.basename(filename)}:{line}({name})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
