"""Errors raised by the client library."""


class ApiError(Exception):
    """The API answered a request with a status other than success."""

    def __init__(self, message, status=None):
        super().__init__(message)
        self.status = status
