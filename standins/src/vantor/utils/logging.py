"""The library's shared logger and its per-thread logging context.

Every line carries the thread name and, when the thread has set one, its
request context (`set_logger_context`). Credentials that the client was
given are masked in every line the shared logger writes.
"""

import logging
import os
import sys
import threading

LOGGER_NAME = "vantor"
_MASK = "***"
_MIN_SECRET_LENGTH = 4

_context = threading.local()
_secrets_lock = threading.Lock()
_secrets = frozenset()


def set_logger_context(req_id=None, orig_req_id=None):
    """Set the calling thread's logging context; later lines of the thread carry both ids."""
    _context.req_id = req_id
    _context.orig_req_id = orig_req_id


def clear_logger_context():
    """Clear the calling thread's logging context."""
    _context.req_id = None
    _context.orig_req_id = None


def get_logger_context():
    """The calling thread's (req_id, orig_req_id)."""
    return getattr(_context, "req_id", None), getattr(_context, "orig_req_id", None)


def register_secret(value):
    """Mask `value` wherever it would appear in a line of the shared logger."""
    global _secrets
    if isinstance(value, str) and len(value) >= _MIN_SECRET_LENGTH:
        with _secrets_lock:
            _secrets = _secrets | {value}


class ContextFilter(logging.Filter):
    """Adds the thread's context to each record and masks registered credentials."""

    def filter(self, record):
        if not hasattr(record, "log_context"):
            req_id, orig_req_id = get_logger_context()
            record.req_id = req_id
            record.orig_req_id = orig_req_id
            if req_id is None and orig_req_id is None:
                record.log_context = ""
            elif req_id == orig_req_id or orig_req_id is None:
                record.log_context = f" [req_id={req_id}]"
            else:
                record.log_context = f" [req_id={req_id} orig_req_id={orig_req_id}]"
        secrets = _secrets
        if secrets:
            message = record.getMessage()
            masked = message
            for secret in secrets:
                if secret in masked:
                    masked = masked.replace(secret, _MASK)
            if masked != message:
                record.msg = masked
                record.args = None
        return True


class _Formatter(logging.Formatter):
    def formatException(self, ei):
        text = super().formatException(ei)
        for secret in _secrets:
            text = text.replace(secret, _MASK)
        return text


LOG_FORMAT = "%(asctime)s.%(msecs)03d %(levelname)s %(threadName)s%(log_context)s %(name)s: %(message)s"
DATE_FORMAT = "%Y-%m-%d %H:%M:%S"


def _make_logger():
    log = logging.getLogger(LOGGER_NAME)
    level = os.environ.get("LOG_LEVEL", "INFO").strip().upper() or "INFO"
    log.setLevel(level if isinstance(logging.getLevelName(level), int) else "INFO")
    context_filter = ContextFilter()
    log.addFilter(context_filter)
    handler = logging.StreamHandler(sys.stderr)
    handler.addFilter(context_filter)  # for lines of child loggers
    handler.setFormatter(_Formatter(LOG_FORMAT, DATE_FORMAT))
    log.addHandler(handler)
    return log


logger = _make_logger()

__all__ = [
    "logger",
    "set_logger_context",
    "clear_logger_context",
    "get_logger_context",
    "register_secret",
]
