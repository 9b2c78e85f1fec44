"""Base class of the platform's API clients."""

import os

from vantor.client.auth import ClientAuthHelper
from vantor_grpc.grpc.api import resources_pb2

DEFAULT_BASE_URL = "https://api.vantor.com"


def default_base_url():
    """The API base URL used when none is given: VANTOR_API_BASE, else the public API."""
    return os.environ.get("VANTOR_API_BASE") or DEFAULT_BASE_URL


class BaseClient:
    """Holds a client's credentials, its user and app, and the API base URL.

    Sets `auth_helper` (channels, stubs and call metadata), `user_app_id`
    (a UserAppIDSet) and `base` (the API base URL).
    """

    def __init__(self, user_id=None, app_id=None, base=None, pat=None, token=None,
                 root_certificates_path=None):
        # No super().__init__(): subclasses combine this class with others
        # whose constructors take arguments of their own.
        if user_id is None:
            user_id = os.environ.get("VANTOR_USER_ID", "")
        if not isinstance(user_id, str):
            raise TypeError("user_id must be a text, got %s" % type(user_id).__name__)
        if app_id is None:
            app_id = ""
        if not isinstance(app_id, str):
            raise TypeError("app_id must be a text, got %s" % type(app_id).__name__)
        if base is None:
            base = default_base_url()
        self.auth_helper = ClientAuthHelper(
            user_id, app_id, base, pat=pat, token=token, root_certificates_path=root_certificates_path
        )
        self.user_app_id = resources_pb2.UserAppIDSet(user_id=user_id, app_id=app_id)
        self.base = base
