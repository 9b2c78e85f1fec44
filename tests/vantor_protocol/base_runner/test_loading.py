"""Loading the package and the runner module: public names, module-level
names and values, load-time switches, and imports that fail (each in a fresh
interpreter, since what matters is the environment and the modules present
when the package first loads)."""
import json

import pytest

from testlib.runners import child_env
from testlib.subproc import run_python

SWITCHES = ("EXTRA_LOGS", "VANTOR_CONTROL_CHANNEL_ENABLE", "VANTOR_ENABLE_PROCESS_CLEANUP")

# Refuses to import the named top-level modules, as if they were not installed.
BLOCKER = """
import importlib.abc, sys
class Blocker(importlib.abc.MetaPathFinder):
    def __init__(self, names):
        self.names = set(names)
    def find_spec(self, fullname, path=None, target=None):
        if fullname.split(".")[0] in self.names:
            raise ModuleNotFoundError(f"No module named {fullname!r}", name=fullname)
        return None
"""


def run_json(code, env=None, unset=()):
    result = run_python(code, env=child_env(**(env or {})), unset=unset, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_star_import_gives_exactly_four_names():
    names = run_json("""
        import json
        ns = {}
        exec("from vantor_protocol import *", ns)
        import vantor_protocol
        print(json.dumps([sorted(k for k in ns if k != "__builtins__"), vantor_protocol.__all__,
                          vantor_protocol.__doc__]))
    """)
    assert names == [
        sorted(["BaseRunner", "get_item_id", "register_item_abort_callback", "shutdown_abort_executor"]),
        ["BaseRunner", "get_item_id", "register_item_abort_callback", "shutdown_abort_executor"],
        None,
    ]


def test_module_names_and_values_right_after_loading():
    facts = run_json("""
        import json, collections, contextvars, sys
        import vantor_protocol
        import vantor_protocol.base_runner as br
        names = list(vars(br))
        order = ["RUNTIME_EXECUTOR_SHUTDOWN_ERROR", "EXTRA_LOGS", "VANTOR_CONTROL_CHANNEL_ENABLE",
                 "VANTOR_ENABLE_PROCESS_CLEANUP", "MAX_RUNNER_RESPONSE_SIZE", "_suppress_logging_io_error",
                 "_item_id_context", "_default_abort_callback", "_abort_callback", "_abort_callback_lock",
                 "_abort_executor", "_abort_executor_lock", "safe_copy_field", "process_chunked_request",
                 "_recently_aborted_ids", "_recently_aborted_ids_set", "_recently_aborted_lock",
                 "get_item_id", "register_item_abort_callback", "shutdown_abort_executor",
                 "_get_abort_executor", "_trigger_abort", "_start_control_connection",
                 "UserError", "MultiAcquireSemaphore", "BaseRunner"]
        print(json.dumps({
            "doc": br.__doc__,
            "order": [n for n in names if n in order] == order,
            "shutdown_text": br.RUNTIME_EXECUTOR_SHUTDOWN_ERROR,
            "max_size": br.MAX_RUNNER_RESPONSE_SIZE,
            "default_callback": br._abort_callback is br._default_abort_callback,
            "executor": br._abort_executor is None,
            "deque": [type(br._recently_aborted_ids) is collections.deque,
                      br._recently_aborted_ids.maxlen, len(br._recently_aborted_ids)],
            "set": br._recently_aborted_ids_set == set() and type(br._recently_aborted_ids_set) is set,
            "context": [type(br._item_id_context) is contextvars.ContextVar, br._item_id_context.name,
                        br._item_id_context.get()],
            "public_same": [getattr(vantor_protocol, n) is getattr(br, n) for n in vantor_protocol.__all__],
            "grpc_server_loaded": "vantor_protocol.utils.grpc_server" in sys.modules,
            "logger": br.logger is __import__("vantor.utils.logging").utils.logging.logger,
        }))
    """)
    assert facts == {
        "doc": "Interface to Vantor Runners API.",
        "order": True,
        "shutdown_text": "cannot schedule new futures after",
        "max_size": 134217728,
        "default_callback": True,
        "executor": True,
        "deque": [True, 1000, 0],
        "set": True,
        "context": [True, "item_id", None],
        "public_same": [True, True, True, True],
        "grpc_server_loaded": False,
        "logger": True,
    }


# One value for all three switches at once: (value or None for unset) ->
# the flags' values in the order of SWITCHES.
@pytest.mark.parametrize("value, expected", [
    (None, [False, True, False]),
    ("", [False, False, False]),
    ("0", [False, False, False]),
    ("no", [False, False, False]),
    ("on", [False, False, False]),
    (" true", [False, False, False]),
    ("true ", [False, False, False]),
    ("TRUE", [True, True, True]),
    ("Yes", [True, True, True]),
    ("1", [True, True, True]),
])
def test_switches(value, expected):
    env = {} if value is None else {name: value for name in SWITCHES}
    unset = SWITCHES if value is None else ()
    flags = run_json("""
        import json, os
        import vantor_protocol.base_runner as br
        loaded = [br.EXTRA_LOGS, br.VANTOR_CONTROL_CHANNEL_ENABLE, br.VANTOR_ENABLE_PROCESS_CLEANUP]
        for name in ("EXTRA_LOGS", "VANTOR_CONTROL_CHANNEL_ENABLE", "VANTOR_ENABLE_PROCESS_CLEANUP"):
            os.environ[name] = "false" if os.environ.get(name, "").lower() == "true" else "true"
        import importlib, vantor_protocol
        importlib.import_module("vantor_protocol.base_runner")  # loaded once: nothing is read again
        again = [br.EXTRA_LOGS, br.VANTOR_CONTROL_CHANNEL_ENABLE, br.VANTOR_ENABLE_PROCESS_CLEANUP]
        print(json.dumps([loaded, again == loaded, all(type(f) is bool for f in loaded)]))
    """, env=env, unset=unset)
    assert flags == [expected, True, True]


@pytest.mark.parametrize("missing", ["psutil", "grpc"])
@pytest.mark.parametrize("cleanup", ["false", "true"])
def test_package_does_not_load_without_a_dependency_and_loads_later(missing, cleanup):
    facts = run_json(BLOCKER + f"""
import json, sys
blocker = Blocker([{missing!r}])
sys.meta_path.insert(0, blocker)
try:
    import vantor_protocol
except ModuleNotFoundError as e:
    failure = [type(e).__name__, e.name]
else:
    failure = None
left = sorted(n for n in sys.modules if n == "vantor_protocol" or n.startswith("vantor_protocol.base_runner"))
sys.meta_path.remove(blocker)
import vantor_protocol
import vantor_protocol.base_runner as br
from testlib.runners import EchoRunner
runner = EchoRunner("r1", "np1", "cc1", user_id="u1", pat="p", base_url="http://127.0.0.1:1")
print(json.dumps([failure, left, vantor_protocol.BaseRunner is br.BaseRunner,
                  isinstance(runner.input_semaphore, br.MultiAcquireSemaphore), str(runner)]))
""", env={"VANTOR_ENABLE_PROCESS_CLEANUP": cleanup})
    failure, left, same, semaphore, text = facts
    assert failure is not None and failure[0] == "ModuleNotFoundError"
    assert failure[1].split(".")[0] == missing
    assert left == []  # nothing half registered
    assert same and semaphore
    assert text == "Runner Details: \nid=r1\n"


def test_bad_setting_fails_the_import_and_a_fixed_one_loads():
    facts = run_json("""
        import json, os, sys
        try:
            import vantor_protocol
        except ValueError as e:
            failure = type(e).__name__
        else:
            failure = None
        left = sorted(n for n in sys.modules if n == "vantor_protocol" or n.startswith("vantor_protocol.base_runner"))
        os.environ["VANTOR_TIME_BETWEEN_STREAM_REQUESTS"] = "2"
        import vantor_protocol, vantor_protocol.base_runner as br
        print(json.dumps([failure, left, br.TIME_BETWEEN_STREAM_REQUESTS, hasattr(vantor_protocol, "BaseRunner")]))
    """, env={"VANTOR_TIME_BETWEEN_STREAM_REQUESTS": "soon"})
    assert facts == ["ValueError", [], 2, True]


def test_concurrent_first_imports_load_once():
    facts = run_json("""
        import json, threading
        results = []
        def load():
            import vantor_protocol.base_runner as br
            results.append(id(br.BaseRunner))
        threads = [threading.Thread(target=load) for _ in range(4)]
        for t in threads: t.start()
        for t in threads: t.join(30)
        print(json.dumps([len(results), len(set(results))]))
    """)
    assert facts == [4, 1]
