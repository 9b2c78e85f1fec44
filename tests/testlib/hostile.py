"""Errors that are hard to print, as models raise them: a `__str__` that raises,
a `__repr__` that raises, a `__str__` that gives something that is not text."""


class BadStr(RuntimeError):
    def __str__(self):
        raise ValueError("no text")


class BadRepr(RuntimeError):
    def __repr__(self):
        raise ValueError("no repr")


class NotText(RuntimeError):
    def __str__(self):
        return 42


__all__ = ["BadRepr", "BadStr", "NotText"]
