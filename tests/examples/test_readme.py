"""The README's examples run as written: the runner of "Writing a runner" with
the command that queues an item for it, and the auto-annotation item of
"Sending an auto-annotation item" served by the example model. Only the
local API server's ports (and the video's path) are this test's own."""
import os
import re
import signal
import subprocess
import sys
import types

import pytest
from testlib.timescale import scaled

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(ROOT, "README.md")
RUN_TIMEOUT = 150  # the examples' own waits are at most 120 s


def readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def python_block_after(text, marker):
    """The ```python block that follows `marker` in the README."""
    start = text.index(marker)
    match = re.compile(r"```python\n(.*?)```", re.S).search(text, start)
    return match.group(1)


def shell_line(text, prefix):
    """The README's indented command line that begins with `prefix`."""
    (line,) = [line.strip() for line in text.splitlines() if line.strip().startswith(prefix)]
    return line


def queue_command(text):
    """The program of the README's third terminal (`.venv/bin/python -c '...'`)."""
    match = re.search(r"    \.venv/bin/python -c '\n(.*?)\n    '\n", text, re.S)
    return "\n".join(line[4:] for line in match.group(1).splitlines())


def on_local_api(code, server, video=None):
    code = code.replace("127.0.0.1:50051", server.work_address).replace("127.0.0.1:50052", server.admin_address)
    return code.replace("/tmp/video.mp4", str(video)) if video else code


def run(args, **kwargs):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=scaled(RUN_TIMEOUT),
                          cwd=ROOT, **kwargs)


def stop(runner):
    runner.send_signal(signal.SIGTERM)
    try:
        return runner.wait(scaled(60))
    finally:
        if runner.poll() is None:
            runner.kill()
            runner.wait()


@pytest.mark.timeout(RUN_TIMEOUT + 90)
def test_the_runner_example_answers_the_queued_item(local_api_process, tmp_path):
    text = readme()
    model = tmp_path / "my_model.py"
    model.write_text(on_local_api(python_block_after(text, "Save this as `my_model.py`"), local_api_process))
    runner = subprocess.Popen([sys.executable, str(model)], stderr=subprocess.PIPE, text=True, cwd=tmp_path)
    try:
        queued = run(["-c", on_local_api(queue_command(text), local_api_process)])
    finally:
        status = stop(runner)
        log = runner.stderr.read()
    assert queued.returncode == 0, queued.stderr
    assert queued.stdout == "['HELLO WORLD']\n"
    assert status == 0, log[-3000:]


def test_the_runner_examples_generator_ends_once_its_abort_callback_has_run(tmp_path):
    # The module as written, its generator driven the way the runner drives it
    # (get_item_id() is the item's id on the polling thread).
    module = types.ModuleType("my_model")
    exec(compile(python_block_after(readme(), "Save this as `my_model.py`"), "my_model.py", "exec"),
         module.__dict__)
    from vantor_local_api.client import make_item

    item = make_item("gen-1", "generate", texts=["one two three four"])
    module.get_item_id = lambda: "gen-1"
    tokens = module.MyModel.runner_item_generate(None, item)
    assert next(tokens).multi_output_response.outputs[0].data.text.raw == "one"
    module.on_abort("gen-1")
    module.on_abort("gen-1")  # a callback may run twice for one item
    assert list(tokens) == []
    # An abort that came before the first token ends the generator at once;
    # other items go on.
    assert list(module.MyModel.runner_item_generate(None, item)) == []
    module.get_item_id = lambda: "gen-2"
    assert len(list(module.MyModel.runner_item_generate(None, item))) == 4


@pytest.mark.timeout(RUN_TIMEOUT + 90)
def test_the_auto_annotation_example_prints_its_annotations(local_api_process, tmp_path):
    text = readme()
    video = tmp_path / "video.mp4"
    make_video = shell_line(text, "ffmpeg -v error -f lavfi").replace("/tmp/video.mp4", str(video)).split()
    subprocess.run(make_video, check=True, timeout=scaled(60), stdin=subprocess.DEVNULL)
    serve = shell_line(text, "VANTOR_FFMPEG_PROTOCOL_WHITELIST=file .venv/bin/python examples/text_model.py")
    setting, _, script, *options = on_local_api(serve, local_api_process).split()
    name, value = setting.split("=")
    runner = subprocess.Popen([sys.executable, script, *options], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, cwd=ROOT, env=dict(os.environ, **{name: value}))
    annotate = tmp_path / "annotate.py"
    annotate.write_text(on_local_api(python_block_after(text, "save this as `annotate.py`"), local_api_process,
                                     video))
    try:
        printed = run([str(annotate)])
    finally:
        status = stop(runner)
        log = runner.stderr.read()
    assert printed.returncode == 0, printed.stderr + log[-3000:]
    assert printed.stdout.splitlines() == [
        "Auto-annotation task started.",
        "notice task-active []",
        *(f"frame [{ms}] [('test-pattern', 1.0)]" for ms in (0, 500, 1000, 1500, 2000)),
        "notice task-completed []",
    ]
    assert status == 0, log[-3000:]
