"""What the runner costs between the API and the model.

    .venv/bin/python bench/run.py [--smoke] [--json build/bench.json]

In one run on one machine: starts the local API server in its own process,
then, for 1, 4 and 8 polling threads, pushes a fixed number of work items of
each case through (1) a runner process (BaseRunner over a model that returns
at once), (2) a floor client process (the smallest honest loop over the API
stub alone, same model, same exchange) and (3) two floor clients at once,
against the same server. The scale-out case runs 1, 2 and 4 runner processes
(and as many floor clients) against the one server (scale_out.py). Then a
long run through one runner process, then one floor client, shows whether
its resident memory and its C heap grow after its first 5,000 items (--long:
100,000 items), and an auto-annotation
task on a generated video runs against ffmpeg alone (auto_annotation.py).
Each part can be chosen alone (--cases) or left out.

Per case it prints items per second, per-item latency (median, 99th
percentile), CPU seconds per item of the runner's and of the floor's process
and their ratios (side by side, with which targets each case meets), the server's CPU per item and whether the server was the
bottleneck; the figures also go to one JSON document. Nothing about speed is
asserted.

    .venv/bin/python bench/run.py --sigterm-stress N [--seed S]

The stress mode instead sends SIGTERM at a random moment to N working runner
processes (the tests' seeded trial, tests/testlib/sigterm_trials.py, one new
local API server each), prints the stop times and fails on any trial that
did not exit with status 0 in time, crashed or had an output posted twice.
"""

import argparse
import json
import os
import platform
import queue
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import auto_annotation  # noqa: E402
import benchlib  # noqa: E402
import scale_out  # noqa: E402
from benchlib import CASES  # noqa: E402

THREAD_COUNTS = (1, 4, 8)
# Full run: items per measured phase (per case) and the warm-up before each.
FULL_ITEMS = {"predict_1": 2000, "predict_64": 1000, "generate_16": 1000, "stream_16": 600}
FULL_WARMUP = 50
FULL_LONG_ITEMS = 20000
LONG_MODE_ITEMS = 100000    # --long
# Memory growth is judged after a warm-up of this many items of the long run
# (allocator pools, caches and gRPC's buffers reach their size in it) ...
LONG_RUN_SETTLE_ITEMS = 5000
# ... and should stay below this over the rest of the run.
LONG_RUN_GROWTH_TARGET = 64 * 1024
# Targets of the runner against the floor, side by side in the JSON.
TARGET_LATENCY_RATIO = 1.10
TARGET_CPU_RATIO = 1.05
SMOKE_ITEMS = 16
SMOKE_WARMUP = 4
SMOKE_LONG_ITEMS = 300
LONG_RUN_THREADS = 4
LONG_RUN_ROUND = 500        # items of one case before the next case's turn
ENQUEUE_CHUNK = 500         # plans per Enqueue call
WAIT_CHUNK = 200            # plans per WaitPlans call
WAIT_TIMEOUT = 600.0
POLL_INTERVAL = 0.05
START_TIMEOUT = 300.0  # generous: a side may run under valgrind
# A side whose throughput stays below this share of what two floor clients
# got from the server at once did not run into the server's limit.
HEADROOM = 0.8

LATENCY_DEFINITION = (
    "server-recorded, per item: from the later of the plan's enqueue (driver clock, just before the "
    "Enqueue call) and the start of the call that took it, to that call's finish (the runner closed "
    "its request side after posting every output); measured under a full queue, so it is the "
    "per-item service time of one polling thread, not an idle round trip"
)
CPU_DEFINITION = (
    "user+system CPU seconds of the whole process (every thread, gRPC's included) over the measured "
    "phase, from getrusage inside the runner/floor process (microsecond resolution), divided by the "
    "items of the phase; the server's from /proc/<pid>/stat (10 ms ticks)"
)


# -- child processes -----------------------------------------------------------------

class Child:
    """A benchmark process speaking a line protocol on stdin/stdout."""

    def __init__(self, name, argv, log_dir, env=None):
        self.name = name
        self.log_path = os.path.join(log_dir, f"{name}.log")
        self._log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._log, text=True, bufsize=1,
            env=env if env is not None else os.environ.copy(), cwd=HERE,
        )
        self.pid = self.process.pid
        self._lines = queue.Queue()
        threading.Thread(target=self._read, name=f"read-{name}", daemon=True).start()
        self.expect("READY", START_TIMEOUT)

    def _read(self):
        for line in self.process.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def expect(self, prefix, timeout=WAIT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            try:
                line = self._lines.get(timeout=max(remaining, 0.001))
            except queue.Empty:
                raise TimeoutError(f"{self.name}: no {prefix!r} line within {timeout} s (log {self.log_path})")
            if line is None:
                raise RuntimeError(f"{self.name} exited with {self.process.wait()} (log {self.log_path})")
            if line.startswith(prefix):
                return line[len(prefix):].strip()

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def command(self, line, answer):
        self.send(line)
        return self.expect(answer)

    def stat(self):
        """(CPU seconds, RSS bytes) of the process, as it reports them."""
        cpu, rss = self.command("stat", "STAT").split()
        return float(cpu), int(rss)

    def heap(self):
        """The C heap's figures of the process (benchlib.heap_figures), or None."""
        words = self.command("heap", "HEAP").split()
        return dict(zip(benchlib.HEAP_FIGURES, map(int, words))) if words else None

    def stop(self, timeout=30.0, eof_first=False):
        """SIGTERM (the runner stops; the floor exits), or first the end of its
        input (the floor halts and exits); returns the exit status."""
        if eof_first and self.process.poll() is None:
            try:
                self.process.stdin.close()
                self.process.wait(timeout)
            except (OSError, subprocess.TimeoutExpired):
                pass
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout)
        for stream in (self.process.stdin, self.process.stdout):
            if stream.closed:
                continue
            try:
                stream.close()
            except OSError:
                pass
        self._log.close()
        return self.process.returncode


def start_runner(threads, base_url, log_dir, tag, extra=(), prefix=()):
    argv = [*prefix, sys.executable, os.path.join(HERE, "runner_proc.py"), "--base-url", base_url,
            "--threads", str(threads), *extra]
    return Child(f"runner-{tag}", argv, log_dir)


def start_floor(name, work_address, log_dir, extra=(), prefix=()):
    argv = [*prefix, sys.executable, os.path.join(HERE, "floor.py"), "--address", work_address, *extra]
    return Child(name, argv, log_dir)


# -- pushing items ----------------------------------------------------------------------

def chunks(values, size):
    for start in range(0, len(values), size):
        yield values[start:start + size]


def push(api, case, count, tag):
    """Enqueue `count` items of `case` and wait until every call that took one
    finished. Returns (plan ids, enqueue time per plan, call records)."""
    plans = [case.plan(f"{tag}-{i}") for i in range(count)]
    ids, enqueued = [], []
    for part in chunks(plans, ENQUEUE_CHUNK):
        at = time.time()
        ids.extend(api.enqueue(*part))
        enqueued.extend([at] * len(part))
    return ids, enqueued, collect(api, ids)


def collect(api, ids):
    """The finished calls of these plans, in plan order, once all finished.

    Polls without waiting on the server: a waiting admin call is woken on
    every change the server records and re-checks its plans under the
    server's lock, which would put the driver's cost into the server's
    figures. The figures come from the server's timestamps, so the polling
    interval does not change them.
    """
    records = []
    deadline = time.monotonic() + WAIT_TIMEOUT
    for part in chunks(ids, WAIT_CHUNK):
        while True:
            try:
                records.extend(api.wait_calls_of(part, timeout=0, omit_outputs=True))
                break
            except TimeoutError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(POLL_INTERVAL)
    return records


def check_exchange(api, case, ids, records):
    """Every call completed, and a sample posted exactly what the case posts."""
    bad = [r for r in records if r.end_reason != "completed"]
    if bad or len(records) != len(ids):
        raise RuntimeError(f"{case.name}: {len(bad)} calls did not complete ({bad[0].end_reason if bad else ''}); "
                           f"{len(records)} records for {len(ids)} plans")
    sample = ids[:2] + ids[-2:]
    for record in api.wait_calls_of(sample, timeout=WAIT_TIMEOUT):
        outputs = list(record.outputs)
        data = sum(len(o.multi_output_response.outputs) for r in outputs for o in r.runner_item_outputs)
        if len(outputs) != case.expected_requests or data != case.expected_outputs:
            raise RuntimeError(f"{case.name}: plan {record.plan_id} got {len(outputs)} requests with {data} outputs, "
                               f"expected {case.expected_requests} with {case.expected_outputs}")


def percentile(values, fraction):
    ordered = sorted(values)
    if not ordered:
        return 0.0
    index = min(len(ordered) - 1, max(0, int(round(fraction * (len(ordered) - 1)))))
    return ordered[index]


def measure(api, case, count, warmup, sides, server_pid, tag, ids_out=None):
    """One measured phase: warm-up, then `count` items; `sides` are the Child
    processes serving them (their CPU is summed). The measured plans' ids go
    to `ids_out` when given."""
    if warmup:
        ids, _, records = push(api, case, warmup, f"{tag}-warm")
        check_exchange(api, case, ids, records)
    before = [side.stat() for side in sides]
    server_before = benchlib.cpu_seconds(server_pid)
    began = time.time()
    ids, enqueued, records = push(api, case, count, tag)
    wall_end = time.time()
    server_after = benchlib.cpu_seconds(server_pid)
    after = [side.stat() for side in sides]
    check_exchange(api, case, ids, records)
    if ids_out is not None:
        ids_out.extend(ids)

    finished = max(r.finished_at for r in records)
    elapsed = max(finished - began, 1e-9)
    latencies = [r.finished_at - max(r.started_at, at) for r, at in zip(records, enqueued)]
    cpu = sum(a[0] - b[0] for a, b in zip(after, before))
    server_cpu = server_after - server_before
    return {
        "items": count,
        "seconds": elapsed,
        "items_per_s": count / elapsed,
        "latency_ms": {
            "p50": 1000.0 * statistics.median(latencies),
            "p99": 1000.0 * percentile(latencies, 0.99),
        },
        "cpu_s_per_item": cpu / count,
        "cpu_cores": cpu / max(wall_end - began, 1e-9),
        "server_cpu_s_per_item": server_cpu / count,
        "server_cpu_cores": server_cpu / max(wall_end - began, 1e-9),
        "rss_bytes": [a[1] for a in after],
    }


# -- the run ------------------------------------------------------------------------------

def ratio(a, b):
    return a / b if b else None


def targets(q):
    """Which of the runner's targets against the floor this entry meets."""
    return {
        "latency_p50_within": q["latency_p50"] is not None and q["latency_p50"] <= TARGET_LATENCY_RATIO,
        "latency_p99_within": q["latency_p99"] is not None and q["latency_p99"] <= TARGET_LATENCY_RATIO,
        "cpu_within": q["cpu_s_per_item"] is not None and q["cpu_s_per_item"] <= TARGET_CPU_RATIO,
        "items_per_s_at_least_floor": q["items_per_s"] is not None and q["items_per_s"] >= 1.0,
    }


def server_verdict(entry):
    """Whether the server limited the runner's (and the floor's) throughput."""
    runner, floor, dual = entry["runner"], entry["floor"], entry.get("dual_floor")
    if dual is None:
        return {"runner_limited_by_server": None, "floor_limited_by_server": None, "text": "not checked"}
    capacity = dual["items_per_s"]
    runner_limited = runner["items_per_s"] >= HEADROOM * capacity
    floor_limited = floor["items_per_s"] >= HEADROOM * capacity
    if not runner_limited:
        text = (f"server not the bottleneck: it served {capacity:.0f} items/s to two floor clients, "
                f"the runner got {runner['items_per_s']:.0f}")
    else:
        text = (f"server MAY limit the runner: two floor clients got only {capacity:.0f} items/s, "
                f"the runner {runner['items_per_s']:.0f}")
    if floor_limited:
        text += "; the single floor is near the server's limit, so the throughput ratio understates the runner's cost"
    return {"runner_limited_by_server": runner_limited, "floor_limited_by_server": floor_limited,
            "server_capacity_items_per_s": capacity, "text": text}


def long_phase(api, side, total, warmup):
    """`side` (a started runner or floor process) serving `total` items, the
    cases in turns; its RSS and the C heap's figures along the way."""
    for case in CASES:
        push(api, case, warmup, f"long-warm-{case.name}-{side.name}")
    api.reset()
    cpu_before, rss_before = side.stat()
    samples = [{"items": 0, "rss_bytes": rss_before, "heap": side.heap()}]
    served = 0
    began = time.time()
    turn = 0
    while served < total:
        case = CASES[turn % len(CASES)]
        count = min(LONG_RUN_ROUND, total - served)
        ids, _, records = push(api, case, count, f"long-{side.name}-{turn}")
        check_exchange(api, case, ids, records)
        served += count
        turn += 1
        samples.append({"items": served, "rss_bytes": side.stat()[1], "heap": side.heap()})
        if turn % len(CASES) == 0:
            api.reset()  # the server forgets the served calls; nothing is queued now
    cpu_after, rss_after = side.stat()
    seconds = time.time() - began
    settled = next((s for s in samples if s["items"] >= min(LONG_RUN_SETTLE_ITEMS, served)), samples[-1])
    growth_after = rss_after - settled["rss_bytes"]
    heap_growth = None
    if settled["heap"] and samples[-1]["heap"]:
        heap_growth = {key: samples[-1]["heap"][key] - settled["heap"][key] for key in settled["heap"]}
    return {
        "threads": LONG_RUN_THREADS,
        "items": served,
        "seconds": seconds,
        "cpu_s_per_item": (cpu_after - cpu_before) / served,
        "rss_before_bytes": rss_before,
        "rss_after_bytes": rss_after,
        "rss_growth_bytes": rss_after - rss_before,
        "rss_growth_bytes_per_1000_items": 1000.0 * (rss_after - rss_before) / served,
        "settle_items": settled["items"],
        "rss_after_settle_bytes": settled["rss_bytes"],
        "rss_growth_after_settle_bytes": growth_after,
        "rss_growth_after_settle_target_bytes": LONG_RUN_GROWTH_TARGET,
        "rss_growth_after_settle_within_target": growth_after < LONG_RUN_GROWTH_TARGET,
        "heap_growth_after_settle_bytes": heap_growth,
        "samples": samples,
    }


def long_run(api, server, log_dir, total, warmup):
    """The runner, then (for comparison, since gRPC and the C allocator have
    their own warm-up) a floor client, each a fresh process serving `total`
    items with LONG_RUN_THREADS polling threads."""
    runner = start_runner(LONG_RUN_THREADS, server.api.base_url, log_dir, "long")
    try:
        result = long_phase(api, runner, total, warmup)
    finally:
        runner.stop()
    floor = start_floor("floor-long", server.work_address, log_dir)
    try:
        floor.command(f"go {LONG_RUN_THREADS}", "GOING")
        result["floor"] = long_phase(api, floor, total, warmup)
        floor.command("halt", "HALTED")
    finally:
        floor.stop(eof_first=True)
    return result


def git_commit():
    try:
        return subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, timeout=10).stdout.strip() or None
    except (OSError, subprocess.SubprocessError):
        return None


def run(args):
    from vantor_local_api.process import LocalApiProcess

    smoke = args.smoke
    items = {c.name: (args.items or (SMOKE_ITEMS if smoke else FULL_ITEMS[c.name])) for c in CASES}
    warmup = SMOKE_WARMUP if smoke else FULL_WARMUP
    long_items = args.long_items if args.long_items is not None else (
        SMOKE_LONG_ITEMS if smoke else LONG_MODE_ITEMS if args.long else FULL_LONG_ITEMS)
    thread_counts = tuple(int(t) for t in args.threads.split(","))
    selected = args.cases.split(",") if args.cases else None
    cases = [c for c in CASES if selected is None or c.name in selected]
    with_auto_annotation = not args.skip_auto_annotation and (selected is None or "auto_annotation" in selected)
    with_scale_out = not args.skip_scale_out and (selected is None or "scale_out" in selected)
    log_dir = os.path.join(os.path.dirname(os.path.abspath(args.json)), "bench-logs")
    os.makedirs(log_dir, exist_ok=True)

    import vantor_protocol
    doc = {
        "meta": {
            "smoke": smoke,
            "commit": git_commit(),
            "vantor_protocol": vantor_protocol.__file__,
            "python": sys.version.split()[0],
            "machine": platform.machine(),
            "cpus": os.cpu_count(),
            "batch_limit": benchlib.BATCH_LIMIT,
            "thread_counts": list(thread_counts),
            "items_per_phase": items,
            "warmup_per_phase": warmup,
            "latency": LATENCY_DEFINITION,
            "targets": {"latency_ratio_at_most": TARGET_LATENCY_RATIO, "cpu_ratio_at_most": TARGET_CPU_RATIO,
                        "items_per_s_ratio_at_least": 1.0, "long_run_growth_after_settle_below_bytes":
                        LONG_RUN_GROWTH_TARGET},
            "cpu": CPU_DEFINITION,
            "started_at": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        },
        "cases": {c.name: {"title": c.title, "threads": {}} for c in cases},
    }
    server = LocalApiProcess(python=sys.executable, args=["--workers", "256"], startup_timeout=START_TIMEOUT)
    api = server.api
    floors = []
    try:
        if cases:
            floors = [start_floor("floor-a", server.work_address, log_dir),
                      start_floor("floor-b", server.work_address, log_dir)]
        for threads in thread_counts if cases else ():
            results = {c.name: {} for c in cases}
            # The runner: its own process for this thread count.
            runner = start_runner(threads, api.base_url, log_dir, f"t{threads}")
            try:
                for case in cases:
                    results[case.name]["runner"] = measure(
                        api, case, items[case.name], warmup, [runner], server.process.pid, f"r{threads}-{case.name}")
                    progress(f"runner {threads} thr {case.name}", results[case.name]["runner"])
            finally:
                status = runner.stop()
                if status not in (0, -15):
                    print(f"warning: runner exited with {status}", file=sys.stderr)
            # One floor client.
            floors[0].command(f"go {threads}", "GOING")
            for case in cases:
                results[case.name]["floor"] = measure(
                    api, case, items[case.name], warmup, floors[:1], server.process.pid, f"f{threads}-{case.name}")
                progress(f"floor  {threads} thr {case.name}", results[case.name]["floor"])
            # Two floor clients at once: what the server can serve.
            floors[1].command(f"go {threads}", "GOING")
            for case in cases:
                results[case.name]["dual_floor"] = measure(
                    api, case, 2 * items[case.name], warmup, floors, server.process.pid, f"d{threads}-{case.name}")
                progress(f"2floor {threads} thr {case.name}", results[case.name]["dual_floor"])
            for floor in floors:
                floor.command("halt", "HALTED")
            api.reset()
            for case in cases:
                entry = results[case.name]
                r, f = entry["runner"], entry["floor"]
                entry["ratio_runner_to_floor"] = {
                    "cpu_s_per_item": ratio(r["cpu_s_per_item"], f["cpu_s_per_item"]),
                    "items_per_s": ratio(r["items_per_s"], f["items_per_s"]),
                    "latency_p50": ratio(r["latency_ms"]["p50"], f["latency_ms"]["p50"]),
                    "latency_p99": ratio(r["latency_ms"]["p99"], f["latency_ms"]["p99"]),
                }
                entry["latency_side_by_side_ms"] = {
                    p: {"runner": r["latency_ms"][p], "floor": f["latency_ms"][p],
                        "ratio": entry["ratio_runner_to_floor"][f"latency_{p}"]} for p in ("p50", "p99")}
                entry["targets"] = targets(entry["ratio_runner_to_floor"])
                entry["server"] = server_verdict(entry)
                doc["cases"][case.name]["threads"][str(threads)] = entry
        if with_scale_out:
            api.reset()
            doc["scale_out"] = scale_out.measure_scale_out(api, server, log_dir, smoke, warmup, sys.modules[__name__])
        if long_items > 0:
            api.reset()
            doc["memory"] = long_run(api, server, log_dir, long_items, warmup)
            progress_memory(doc["memory"])
        if with_auto_annotation:
            api.reset()
            doc["auto_annotation"] = auto_annotation.measure(api.base_url, smoke, log_dir)
            print("  " + auto_annotation.table(doc["auto_annotation"]).splitlines()[0], file=sys.stderr, flush=True)
    finally:
        for floor in floors:
            floor.stop(eof_first=True)
        server.terminate()
    doc["server_check"] = summarize_server(doc)
    return doc


def summarize_server(doc):
    verdicts = [(name, t, e["server"]) for name, c in doc["cases"].items() for t, e in c["threads"].items()]
    limited = [f"{name}@{t}" for name, t, v in verdicts if v["runner_limited_by_server"]]
    floor_limited = [f"{name}@{t}" for name, t, v in verdicts if v["floor_limited_by_server"]]
    if limited:
        text = "the server may have limited the runner in: " + ", ".join(limited)
    else:
        text = ("the server was not the bottleneck of the runner in any case: two floor clients together got "
                f"at least {1 / HEADROOM:.2f}x the runner's items/s from it")
    if floor_limited:
        text += "; the single floor client was near the server's limit in: " + ", ".join(floor_limited)
    return {"runner_limited_in": limited, "floor_limited_in": floor_limited, "text": text}


# -- printing -----------------------------------------------------------------------------

def progress(label, m):
    print(f"  {label:<28} {m['items_per_s']:9.1f} items/s  p50 {m['latency_ms']['p50']:7.2f} ms  "
          f"CPU {1000 * m['cpu_s_per_item']:7.3f} ms/item", file=sys.stderr, flush=True)


def progress_memory(m):
    print(f"  long run: {m['items']} items, RSS {m['rss_before_bytes'] / 2**20:.1f} -> "
          f"{m['rss_after_bytes'] / 2**20:.1f} MiB, {m['rss_growth_after_settle_bytes'] / 2**10:+.0f} KiB after "
          f"the first {m['settle_items']}", file=sys.stderr, flush=True)


def heap_text(growth):
    if not growth:
        return "C heap figures not available"
    return (f"C heap in use {growth['in_use'] / 2**10:+.0f} KiB, taken from the system "
            f"{growth['from_system'] / 2**10:+.0f} KiB")


def fmt(value, spec):
    return "-" if value is None else format(value, spec)


def table(doc):
    lines = []
    header = (f"{'case':<34}{'thr':>4} | {'items/s':>8} {'floor':>8} {'2floor':>8} {'r/f':>5} | "
              f"{'p50 ms':>7} {'floor':>7} | {'p99 ms':>7} {'floor':>7} | "
              f"{'CPU ms/item':>11} {'floor':>7} {'r/f':>5} | {'srv ms/item':>11} {'srv cores':>9} | server")
    lines.append(header)
    lines.append("-" * len(header))
    for name, c in doc["cases"].items():
        for threads, e in c["threads"].items():
            r, f, d, q = e["runner"], e["floor"], e.get("dual_floor"), e["ratio_runner_to_floor"]
            verdict = e["server"]
            server_word = ("ok" if verdict["runner_limited_by_server"] is False else
                           "LIMIT?" if verdict["runner_limited_by_server"] else "-")
            if verdict["floor_limited_by_server"]:
                server_word += " (floor near limit)"
            lines.append(
                f"{c['title']:<34}{threads:>4} | {r['items_per_s']:8.1f} {f['items_per_s']:8.1f} "
                f"{fmt(d and d['items_per_s'], '8.1f'):>8} {fmt(q['items_per_s'], '5.2f'):>5} | "
                f"{r['latency_ms']['p50']:7.2f} {f['latency_ms']['p50']:7.2f} | "
                f"{r['latency_ms']['p99']:7.2f} {f['latency_ms']['p99']:7.2f} | "
                f"{1000 * r['cpu_s_per_item']:11.3f} {1000 * f['cpu_s_per_item']:7.3f} "
                f"{fmt(q['cpu_s_per_item'], '5.2f'):>5} | "
                f"{1000 * r['server_cpu_s_per_item']:11.3f} {r['server_cpu_cores']:9.2f} | {server_word}")
    lines.append("")
    lines.append("items/s, p50/p99 and CPU are the runner's; 'floor' columns the floor client's; r/f = runner/floor;")
    lines.append("'2floor' = two floor clients at once (the server's capacity); srv = the server during the runner's phase.")
    lines.append("latency: " + doc["meta"]["latency"] + ".")
    lines.append("CPU: " + doc["meta"]["cpu"] + ".")
    lines.append("server check: " + doc["server_check"]["text"] + ".")
    if doc.get("scale_out"):
        lines.append(scale_out.table(doc["scale_out"]))
    a = doc.get("auto_annotation")
    if a:
        lines.append(auto_annotation.table(a))
    m = doc.get("memory")
    if m:
        lines.append(
            f"runner memory: RSS {m['rss_before_bytes'] / 2**20:.1f} MiB before and {m['rss_after_bytes'] / 2**20:.1f} MiB "
            f"after {m['items']} more items ({m['threads']} polling threads, the cases in turns of {LONG_RUN_ROUND}): "
            f"{m['rss_growth_bytes'] / 2**10:+.0f} KiB, {m['rss_growth_bytes_per_1000_items'] / 2**10:+.1f} KiB per 1000 items; "
            f"CPU {1000 * m['cpu_s_per_item']:.3f} ms/item over the long run; after the first {m['settle_items']} items "
            f"{m['rss_growth_after_settle_bytes'] / 2**10:+.0f} KiB (target below "
            f"{m['rss_growth_after_settle_target_bytes'] // 1024} KiB: "
            f"{'met' if m['rss_growth_after_settle_within_target'] else 'NOT met'}); "
            + heap_text(m["heap_growth_after_settle_bytes"]) + ".")
        f = m.get("floor")
        if f:
            lines.append(
                f"floor client over the same items: RSS {f['rss_after_settle_bytes'] / 2**20:.1f} -> "
                f"{f['rss_after_bytes'] / 2**20:.1f} MiB after its first {f['settle_items']}: "
                f"{f['rss_growth_after_settle_bytes'] / 2**10:+.0f} KiB; " + heap_text(f["heap_growth_after_settle_bytes"]) + ".")
    return "\n".join(lines)


def sigterm_stress(trials, first_seed):
    """The stress mode: returns the process exit status."""
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    from vantor_local_api.process import LocalApiProcess
    from testlib.sigterm_trials import STOP_BOUND, sigterm_trial

    stops, failed = [], []
    for seed in range(first_seed, first_seed + trials):
        server = LocalApiProcess(python=sys.executable)
        try:
            result = sigterm_trial(server.api, seed)
        finally:
            server.terminate()
        stops.append(result.stop_seconds)
        problems = result.problems()
        if problems:
            failed.append(seed)
            print(f"seed {seed}: signal after {result.delay:.2f} s: {'; '.join(problems)}")
            print(result.stderr[-4000:])
    stops.sort()
    print(f"SIGTERM stress: {trials} trials (seeds {first_seed}..{first_seed + trials - 1}), "
          f"{len(failed)} failed; stop time median {statistics.median(stops):.3f} s, "
          f"max {stops[-1]:.3f} s (bound {STOP_BOUND:.0f} s)")
    return 1 if failed else 0


def main(argv=None):
    # A stopped benchmark still stops its server and clients.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true",
                        help=f"a few items per case ({SMOKE_ITEMS}) and a long run of {SMOKE_LONG_ITEMS} items")
    parser.add_argument("--json", default=os.path.join(ROOT, "build", "bench.json"),
                        help="where the JSON document goes (default build/bench.json)")
    parser.add_argument("--items", type=int, default=None, help="items per measured phase, every case")
    parser.add_argument("--long-items", type=int, default=None,
                        help=f"items of the memory run (default {FULL_LONG_ITEMS}; 0 skips it)")
    parser.add_argument("--long", action="store_true",
                        help=f"the long mode: a memory run of {LONG_MODE_ITEMS} items")
    parser.add_argument("--skip-scale-out", action="store_true",
                        help=f"leave out the scale-out case ({', '.join(map(str, scale_out.REPLICAS))} runner processes)")
    parser.add_argument("--threads", default=",".join(map(str, THREAD_COUNTS)), help="polling thread counts")
    parser.add_argument("--cases", default="", help="comma-separated case names (default all: "
                        + ",".join(c.name for c in CASES) + ",scale_out,auto_annotation)")
    parser.add_argument("--skip-auto-annotation", action="store_true",
                        help="leave out the auto-annotation case (a task on a generated 720p video)")
    parser.add_argument("--sigterm-stress", type=int, default=0, metavar="N",
                        help="instead of the benchmark: N SIGTERM trials at random moments")
    parser.add_argument("--seed", type=int, default=1, help="first seed of the SIGTERM trials")
    args = parser.parse_args(argv)
    if args.sigterm_stress:
        return sigterm_stress(args.sigterm_stress, args.seed)
    doc = run(args)
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump(doc, f, indent=2)
    print(table(doc))
    print(f"\nJSON: {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
