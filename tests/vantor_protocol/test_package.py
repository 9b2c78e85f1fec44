"""How the one binary provides the package and its modules."""
import pathlib
import subprocess
import sys

import pytest

from testlib.subproc import run_python

import vantor_protocol


def test_binary_exports_only_the_package_entry_point():
    binary = pathlib.Path(vantor_protocol.__file__)
    nm = subprocess.run(
        ["nm", "-D", "--defined-only", str(binary)], capture_output=True, text=True, timeout=60
    )
    assert nm.returncode == 0, nm.stderr
    exported = [line.split()[-1] for line in nm.stdout.splitlines() if line.split()[1] in "TDBRVW"]
    assert [s for s in exported if s.startswith("PyInit_")] == ["PyInit_vantor_protocol"]
    assert exported == ["PyInit_vantor_protocol"]


def test_installed_package_holds_no_python_source():
    folder = pathlib.Path(vantor_protocol.__file__).parent
    if folder.name != "vantor_protocol":
        pytest.skip("running against a flat development build")
    files = sorted(p.name for p in folder.rglob("*") if p.is_file())
    assert len(files) == 1 and files[0].startswith("__init__.") and files[0].endswith(
        (".so", ".pyd")
    ), files


def test_package_attributes():
    assert vantor_protocol.__doc__ is None
    assert vantor_protocol.__path__ == []
    assert vantor_protocol.__package__ == "vantor_protocol"
    import types

    import vantor_protocol.utils as utils

    assert utils.__doc__ is None
    # Nothing of its own: its only public names are the submodules loaded so far.
    own = {n: v for n, v in vars(utils).items() if not n.startswith("__")}
    assert all(isinstance(v, types.ModuleType) for v in own.values()), own
    assert all(v.__name__ == "vantor_protocol.utils." + n for n, v in own.items())


def test_namespace_package_has_no_module_of_its_own():
    import vantor_protocol.utils.auto_annotation_task as ns

    assert ns.__spec__.origin is None
    assert getattr(ns, "__file__", None) is None
    assert list(ns.__path__) == []


def test_importer_serves_only_its_own_names():
    proc = run_python(
        """
        import sys
        import vantor_protocol
        importer = sys.meta_path[0]
        assert type(importer).__name__ == "VantorProtocolImporter"
        for name in ["json", "vantor_protocol", "vantor_protocol.missing",
                     "vantor_protocolx.utils", "vantor"]:
            assert importer.find_spec(name, None) is None, name
        spec = importer.find_spec("vantor_protocol.utils.constants", None)
        assert spec.loader is importer and spec.submodule_search_locations is None
        try:
            import vantor_protocol.missing
        except ModuleNotFoundError as exc:
            print(exc.name)
        import json  # other imports go through untouched
        import vantor_protocol as again
        assert sys.meta_path.count(importer) == 1
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "vantor_protocol.missing"


def test_modules_load_once_and_concurrent_imports_wait():
    proc = run_python(
        """
        import threading, sys
        barrier = threading.Barrier(8)
        seen = []
        def work():
            barrier.wait()
            import vantor_protocol.utils.constants as c
            seen.append((c, c.END_OF_QUEUE, c.RequestStreamTimeout))
        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join(30)
        assert len(seen) == 8
        assert len({id(x) for s in seen for x in s}) == 3
        print("ok")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_failed_load_is_retried_and_keeps_what_loaded_before():
    # A bad setting fails the package import with the setting's own error and
    # leaves nothing half registered; modules that loaded completely before
    # the failure stay loaded; once the setting is fixed, the next import
    # succeeds and binds the children to the new package object.
    proc = run_python(
        """
        import os, sys
        try:
            import vantor_protocol
        except ValueError as exc:
            print("first:", exc)
        for name in ("vantor_protocol", "vantor_protocol.base_runner",
                     "vantor_protocol.utils.constants", "vantor_protocol.utils.buffered_stream"):
            assert name not in sys.modules, name
        task_module = sys.modules["vantor_protocol.auto_annotation_task"]
        os.environ["VANTOR_TIME_BETWEEN_STREAM_REQUESTS"] = "60"
        import vantor_protocol
        import vantor_protocol.utils.constants
        assert vantor_protocol.utils.constants.TIME_BETWEEN_STREAM_REQUESTS == 60
        assert vantor_protocol.auto_annotation_task is task_module
        assert vantor_protocol.base_runner.END_OF_QUEUE is vantor_protocol.utils.constants.END_OF_QUEUE
        print("second:", sorted(vantor_protocol.__all__))
        """,
        env={"VANTOR_TIME_BETWEEN_STREAM_REQUESTS": "x"},
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "first: Invalid value of VANTOR_TIME_BETWEEN_STREAM_REQUESTS: invalid literal for int() with base 10: 'x'",
        "second: ['BaseRunner', 'get_item_id', 'register_item_abort_callback', 'shutdown_abort_executor']",
    ]


def test_a_missing_platform_package_is_named_with_how_to_get_it(tmp_path):
    # Debian's interpreter, which has grpcio and protobuf but none of the
    # platform's packages, with only this package on its path.
    (tmp_path / "vantor_protocol").symlink_to(pathlib.Path(vantor_protocol.__file__).parent)
    done = subprocess.run(
        ["/usr/bin/python3", "-S", "-c",
         "import sys; sys.path[:0] = [sys.argv[1], '/usr/lib/python3/dist-packages']\n"
         "try:\n"
         "    import vantor_protocol\n"
         "except ModuleNotFoundError as e:\n"
         "    print(e.name); print(e); print(type(e.__cause__).__name__)\n"
         "print('vantor_protocol' in sys.modules)",
         str(tmp_path)],
        capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    name, message, cause, loaded = done.stdout.splitlines()
    assert name == "vantor"
    assert message.startswith("vantor_protocol needs the platform's client library 'vantor', which is not installed")
    assert "pip install --no-index --no-build-isolation ./standins" in message
    assert cause == "ModuleNotFoundError" and loaded == "False"
