"""Run the local API server: python -m vantor_local_api [--port N] [--admin-port N].

Prints one line, "LISTENING work=HOST:PORT admin=HOST:PORT", once both
listeners are up, and serves until SIGTERM or SIGINT.
"""

import argparse
import signal
import sys
import threading

from vantor_local_api.server import LocalApiServer


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m vantor_local_api", description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="work port; 0 picks a free one (default)")
    parser.add_argument("--admin-port", type=int, default=0, help="admin port; 0 picks a free one (default)")
    parser.add_argument("--workers", type=int, default=256, help="threads serving work calls (default 256)")
    parser.add_argument(
        "--allow-anonymous", action="store_true", help="accept calls that carry no credentials"
    )
    args = parser.parse_args(argv)

    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.set())
    try:
        server = LocalApiServer(
            host=args.host,
            port=args.port,
            admin_port=args.admin_port,
            workers=args.workers,
            require_credentials=not args.allow_anonymous,
        ).start()
    except (ValueError, RuntimeError) as e:
        print(f"error: {e}", file=sys.stderr, flush=True)
        return 2
    print(f"LISTENING work={server.work_address} admin={server.admin_address}", flush=True)
    while not stop.wait(3600):
        pass
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
