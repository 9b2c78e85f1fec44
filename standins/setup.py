"""Build step: compile the .proto files under proto/ into the build tree.

The generated modules (vantor_grpc.* and vantor_local_api.admin_pb2*) are
written by protoc and the gRPC Python plugin straight into build_lib, each
package directory getting an empty __init__.py, so the source tree stays
free of generated code.

Tools (Debian packages protobuf-compiler and protobuf-compiler-grpc):
PROTOC (default: protoc on PATH) and GRPC_PYTHON_PLUGIN (default:
grpc_python_plugin on PATH).

For development without installing:
    python3 setup.py build && export PYTHONPATH=$PWD/build/lib
"""

import os
import shutil
import subprocess
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
PROTO_ROOT = HERE / "proto"

# Files whose services get *_pb2_grpc modules; the rest are messages only.
SERVICE_PROTOS = {
    "vantor_grpc/grpc/api/service.proto",
    "vantor_local_api/admin.proto",
}

# Packages made only of generated modules.
GENERATED_PACKAGES = [
    "vantor_grpc",
    "vantor_grpc.grpc",
    "vantor_grpc.grpc.api",
    "vantor_grpc.grpc.api.status",
    "vantor_grpc.grpc.api.utils",
]


def _tool(env_name, default):
    path = os.environ.get(env_name) or shutil.which(default)
    if not path:
        raise RuntimeError(
            f"{default} not found (install the Debian packages protobuf-compiler and "
            f"protobuf-compiler-grpc, or set {env_name})"
        )
    return path


def _include_dirs(protoc):
    """Where protoc finds google/protobuf/*.proto."""
    dirs = []
    for candidate in (Path(protoc).resolve().parent.parent / "include", Path("/usr/include")):
        if (candidate / "google/protobuf/struct.proto").is_file() and candidate not in dirs:
            dirs.append(candidate)
    return dirs


def generate(out_dir):
    out_dir = Path(out_dir)
    protoc = _tool("PROTOC", "protoc")
    plugin = _tool("GRPC_PYTHON_PLUGIN", "grpc_python_plugin")
    protos = sorted(p.relative_to(PROTO_ROOT).as_posix() for p in PROTO_ROOT.rglob("*.proto"))
    includes = [f"-I{PROTO_ROOT}"] + [f"-I{d}" for d in _include_dirs(protoc)]
    out_dir.mkdir(parents=True, exist_ok=True)
    messages_only = [p for p in protos if p not in SERVICE_PROTOS]
    services = [p for p in protos if p in SERVICE_PROTOS]
    subprocess.run([protoc, *includes, f"--python_out={out_dir}", *messages_only], check=True)
    subprocess.run(
        [
            protoc,
            *includes,
            f"--python_out={out_dir}",
            f"--grpc_python_out={out_dir}",
            f"--plugin=protoc-gen-grpc_python={plugin}",
            *services,
        ],
        check=True,
    )
    for package in GENERATED_PACKAGES:
        init = out_dir.joinpath(*package.split(".")) / "__init__.py"
        init.parent.mkdir(parents=True, exist_ok=True)
        if not init.exists():
            init.write_text("")


class BuildWithProtos(build_py):
    def run(self):
        super().run()
        generate(self.build_lib)

    def get_outputs(self, include_bytecode=1):
        outputs = list(super().get_outputs(include_bytecode))
        build_lib = Path(self.build_lib)
        for path in build_lib.rglob("*.py"):
            rel = path.relative_to(build_lib).parts
            if rel[0] == "vantor_grpc" or path.name.startswith("admin_pb2"):
                outputs.append(str(path))
        return outputs


setup(
    packages=["vantor", "vantor.client", "vantor.utils", "vantor_local_api"],
    package_dir={"": "src"},
    cmdclass={"build_py": BuildWithProtos},
)
