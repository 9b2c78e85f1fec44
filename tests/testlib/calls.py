"""Real calls with a hook on their reads, for tests of the runner's receive side.

    stub = runner.stub = HookedStub(runner.stub, hook)   # hook(call_number, read_number)

Each ProcessRunnerItems call of the wrapped stub is a real call whose reads
first run `hook` with the call's number and the read's number (both from 1);
the hook may block, or raise to make that read fail. Everything else goes to
the real call.
"""


class HookedCall:
    def __init__(self, call, number, hook):
        self._call = call
        self._number = number
        self._hook = hook
        self._reads = 0

    def __iter__(self):
        return self

    def __next__(self):
        self._reads += 1
        self._hook(self._number, self._reads)
        return next(self._call)

    def __getattr__(self, name):
        return getattr(self._call, name)


class HookedStub:
    def __init__(self, stub, hook):
        self._stub = stub
        self._hook = hook
        self._calls = 0

    def ProcessRunnerItems(self, *args, **kwargs):
        self._calls += 1
        return HookedCall(self._stub.ProcessRunnerItems(*args, **kwargs), self._calls, self._hook)
