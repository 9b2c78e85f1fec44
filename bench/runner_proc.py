"""The benchmark's runner process: a BaseRunner over the instant model.

    python bench/runner_proc.py --base-url http://127.0.0.1:PORT --threads N

Prints "READY <pid>" once constructed, then serves until SIGTERM. Lines
"stat" on stdin are answered with "STAT <cpu seconds> <rss bytes>" of this
process (see benchlib.serve_probe).
"""

import argparse
import os
import sys
import threading

import benchlib


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base-url", required=True)
    parser.add_argument("--threads", type=int, required=True, help="polling threads (num_parallel_polls)")
    parser.add_argument("--batch", type=int, default=benchlib.BATCH_LIMIT, help="VANTOR_MAX_BATCH_SIZE")
    parser.add_argument("--cprofile", default="", help="profile every thread; write pstats here at exit")
    args = parser.parse_args()
    profiles = None
    if args.cprofile:
        profiles = benchlib.ThreadProfiles()
        profiles.install()

    # Read when the runner is constructed.
    os.environ["VANTOR_MAX_BATCH_SIZE"] = str(args.batch)
    from vantor_protocol.base_runner import BaseRunner

    runner = benchlib.runner_class(BaseRunner)(
        benchlib.RUNNER_ID, benchlib.NODEPOOL_ID, benchlib.COMPUTE_CLUSTER_ID,
        user_id=benchlib.USER_ID, pat=benchlib.PAT, base_url=args.base_url,
        num_parallel_polls=args.threads,
    )
    lock = threading.Lock()
    threading.Thread(target=benchlib.serve_probe, args=(sys.stdout, lock), name="bench-probe",
                     daemon=True).start()
    with lock:
        print(f"READY {os.getpid()}", flush=True)
    runner.start()  # until SIGTERM
    if profiles is not None:
        profiles.dump(args.cprofile)
    return 0


if __name__ == "__main__":
    sys.exit(main())
