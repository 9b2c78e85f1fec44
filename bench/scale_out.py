"""The scale-out case: several runner processes against one local API server.

The platform spreads work over many replicas of a runner. This case starts 1,
2 and 4 runner processes (predict, 1 input, 4 polling threads each) against
the same server, pushes the same number of items through each setting and
reports the aggregate items/s, its ratio to one replica and the per-item
latency. The same settings with floor client processes show what the server
can serve: the point where the floor's aggregate stops rising is where the
server, not the clients, is the limit. Every item must be answered exactly
once across the replicas (one call took it, one output posted for it).
"""

import collections

import benchlib

REPLICAS = (1, 2, 4)
THREADS = 4
CASE = "predict_1"
FULL_ITEMS = 3000
SMOKE_ITEMS = 24
# The floor's aggregate rising by less than this from one setting to the next
# means the server stopped serving more: it is the limit from there on.
SCALING_STEP = 1.2


def exactly_once(api, case, ids):
    """Checks that each plan of `ids` was taken by one call of its own, whose
    item got exactly the case's outputs, all posted for that item; returns
    the calls per replica id (from the calls' stream-start requests)."""
    problems = collections.Counter()
    replicas = collections.Counter()
    seen_calls, seen_items = set(), collections.Counter()
    records = []
    for start in range(0, len(ids), 200):
        records.extend(api.wait_calls_of(ids[start:start + 200], timeout=60))
    if len(records) != len(ids):
        problems[f"{len(ids) - len(records)} plans without a finished call"] += 1
    for record in records:
        replicas[record.stream_start.runner_replica_id] += 1
        if record.call_index in seen_calls:
            problems["a call took two plans"] += 1
        seen_calls.add(record.call_index)
        if len(record.item_ids) != 1:
            problems["a call handed out other than one item"] += 1
            continue
        item_id = record.item_ids[0]
        seen_items[item_id] += 1
        posted = 0
        for request in record.outputs:
            if request.runner_item_id != item_id:
                problems["an output posted for another item"] += 1
            posted += sum(len(o.multi_output_response.outputs) for o in request.runner_item_outputs)
        if posted != case.expected_outputs or record.end_reason != "completed":
            problems["an item not answered exactly once"] += 1
    if any(n != 1 for n in seen_items.values()):
        problems["an item handed out twice"] += 1
    if problems:
        raise RuntimeError("scale-out: " + "; ".join(f"{text} (x{n})" for text, n in problems.items()))
    return dict(replicas)


def measure_scale_out(api, server, log_dir, smoke, warmup, run):
    """Runs the case; `run` is the driver module (its processes and measure)."""
    case = benchlib.CASES_BY_NAME[CASE]
    count = SMOKE_ITEMS if smoke else FULL_ITEMS
    pid = server.process.pid
    result = {"case": CASE, "threads_per_process": THREADS, "items_per_setting": count, "runner": {}, "floor": {}}
    for replicas in REPLICAS:
        runners = [run.start_runner(THREADS, api.base_url, log_dir, f"scale{replicas}-{i}") for i in range(replicas)]
        try:
            api.reset()
            ids = []
            figures = run.measure(api, case, count, warmup, runners, pid, f"s{replicas}", ids_out=ids)
            figures["calls_per_replica"] = sorted(exactly_once(api, case, ids).values(), reverse=True)
            figures["exactly_once"] = True
        finally:
            for runner in runners:
                runner.stop()
        result["runner"][str(replicas)] = figures
        run.progress(f"scale-out {replicas} runner(s)", figures)
    for replicas in REPLICAS:
        floors = [run.start_floor(f"scale-floor{replicas}-{i}", server.work_address, log_dir) for i in range(replicas)]
        try:
            for floor in floors:
                floor.command(f"go {THREADS}", "GOING")
            api.reset()
            figures = run.measure(api, case, count, warmup, floors, pid, f"sf{replicas}")
            for floor in floors:
                floor.command("halt", "HALTED")
        finally:
            for floor in floors:
                floor.stop(eof_first=True)
        result["floor"][str(replicas)] = figures
        run.progress(f"scale-out {replicas} floor(s)", figures)
    api.reset()
    summarize(result)
    return result


def summarize(result):
    one = result["runner"]["1"]["items_per_s"]
    floor_one = result["floor"]["1"]["items_per_s"]
    limit_at = None
    previous = None
    for replicas in REPLICAS:
        runner, floor = result["runner"][str(replicas)], result["floor"][str(replicas)]
        runner["ratio_to_one_replica"] = runner["items_per_s"] / one
        floor["ratio_to_one_replica"] = floor["items_per_s"] / floor_one
        runner["ratio_to_floor"] = {
            "items_per_s": runner["items_per_s"] / floor["items_per_s"],
            "latency_p50": runner["latency_ms"]["p50"] / floor["latency_ms"]["p50"],
            "latency_p99": runner["latency_ms"]["p99"] / floor["latency_ms"]["p99"],
            "cpu_s_per_item": runner["cpu_s_per_item"] / floor["cpu_s_per_item"],
        }
        if previous is not None and limit_at is None and floor["items_per_s"] < SCALING_STEP * previous:
            limit_at = replicas
        previous = floor["items_per_s"]
    result["server_limit_at_processes"] = limit_at
    if limit_at is None:
        text = (f"the server was not the limit up to {REPLICAS[-1]} processes: the floor's aggregate rose by at "
                f"least {SCALING_STEP:.1f}x at each step")
    else:
        text = (f"the server is the limit from {limit_at} processes on: the floor's aggregate rose by less than "
                f"{SCALING_STEP:.1f}x from the setting before (server CPU "
                f"{result['floor'][str(limit_at)]['server_cpu_cores']:.2f} cores)")
    result["server_check"] = text


def table(result):
    lines = [f"scale-out: {result['case']}, {result['threads_per_process']} polling threads per process, "
             f"{result['items_per_setting']} items per setting",
             f"{'processes':>9} | {'items/s':>8} {'x1':>5} {'floor':>8} {'x1':>5} {'r/f':>5} | {'p50 ms':>7} "
             f"{'floor':>7} | {'p99 ms':>7} {'floor':>7} | {'srv cores':>9} | calls per replica"]
    for replicas in REPLICAS:
        r, f = result["runner"][str(replicas)], result["floor"][str(replicas)]
        lines.append(
            f"{replicas:>9} | {r['items_per_s']:8.1f} {r['ratio_to_one_replica']:5.2f} {f['items_per_s']:8.1f} "
            f"{f['ratio_to_one_replica']:5.2f} {r['ratio_to_floor']['items_per_s']:5.2f} | "
            f"{r['latency_ms']['p50']:7.2f} {f['latency_ms']['p50']:7.2f} | {r['latency_ms']['p99']:7.2f} "
            f"{f['latency_ms']['p99']:7.2f} | {r['server_cpu_cores']:9.2f} | {r['calls_per_replica']}")
    lines.append("scale-out server check: " + result["server_check"] + "; every item answered exactly once.")
    return "\n".join(lines)
