"""Python client library of the Vantor platform (local stand-in)."""

__version__ = "0.1.0"
