"""Client for inputs and their annotations."""

from vantor.client.base import BaseClient
from vantor.errors import ApiError
from vantor.utils.logging import logger as _shared_logger
from vantor_grpc.grpc.api import service_pb2
from vantor_grpc.grpc.api.status import status_code_pb2

# Time limit of one annotation upload call, in seconds.
UPLOAD_TIMEOUT = 60.0


class Inputs(BaseClient):
    """Inputs of one app: annotation upload."""

    def __init__(self, user_id=None, app_id=None, pat=None, base_url=None, token=None, **kwargs):
        BaseClient.__init__(self, user_id=user_id, app_id=app_id, base=base_url, pat=pat, token=token, **kwargs)
        self.STUB, self._channel = self.auth_helper.get_stub_and_channel()
        self.logger = _shared_logger

    def upload_annotations(self, annotations, show_log=False):
        """Upload a batch of annotations.

        Returns the annotations that the API did not accept (empty when all
        went up); raises when the upload fails as a whole.
        """
        annotations = list(annotations)
        if not annotations:
            return []
        request = service_pb2.PostAnnotationsRequest(user_app_id=self.user_app_id, annotations=annotations)
        response = self.STUB.PostAnnotations(request, timeout=UPLOAD_TIMEOUT)
        code = response.status.code
        if code == status_code_pb2.SUCCESS:
            if show_log:
                self.logger.info("Uploaded %d annotations", len(annotations))
            return []
        if code == status_code_pb2.MIXED_STATUS and len(response.annotations) == len(annotations):
            failed = [
                original
                for original, stored in zip(annotations, response.annotations)
                if stored.status.code == status_code_pb2.FAILURE
            ]
            if show_log:
                self.logger.warning(
                    "Uploaded %d annotations, %d failed", len(annotations) - len(failed), len(failed)
                )
            return failed
        raise ApiError(
            "Failed to upload annotations: %s (%s)"
            % (status_code_pb2.StatusCode.Name(code) if code in status_code_pb2.StatusCode.values() else code,
               response.status.description),
            status=response.status,
        )
