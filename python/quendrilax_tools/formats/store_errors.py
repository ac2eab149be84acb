"""An object store's failure as one line that names its cause.

deltalake and obstore report every store failure as a chain of texts (deltalake's
first line is only "Generic S3 error", its cause several lines down, with colour
codes; obstore's ends in a debug dump). What the operator needs is the cause: a
store that did not answer within the bounds (and which bounds), a connection
refused, a host not known, a missing bucket, credentials refused. Those are
recognised from the codes and words both libraries pass on from the HTTP client
and the store's own error document; anything else is the chain itself, on one
line. Addresses in it lose their user part and query (a key, a signature).
"""

from __future__ import annotations

import re
from typing import Optional

from quendrilax_tools.formats.store_bounds import StoreBounds, StoreBoundsError, store_bounds
from quendrilax_tools.locations import printable_address

_LONGEST = 400
_COLOUR = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
_ARROW = re.compile(r"\s*\n\s*(?:\u21b3\s*)?")
_URL = re.compile(r"\b[A-Za-z][A-Za-z0-9+.-]*://[^\s'\"<>]+")
_ENDPOINT = re.compile(r"\b(https?)://(?:[^\s/@'\"<>]*@)?([^\s/?#'\"<>]+)")
_CODE = re.compile(r"<Code>([A-Za-z]+)</Code>")
_BUCKET_NAME = re.compile(r"<BucketName>([^<]+)</BucketName>")

_MISSING_BUCKET = ("NoSuchBucket", "ContainerNotFound", "bucket does not exist",
                   "container does not exist")
_BAD_CREDENTIALS = ("InvalidAccessKeyId", "SignatureDoesNotMatch", "ExpiredToken",
                    "InvalidToken", "InvalidClientTokenId", "AuthenticationFailed",
                    "401 Unauthorized", "UnauthenticatedError")
_DENIED = ("AccessDenied", "AuthorizationFailure", "AuthorizationPermissionMismatch",
           "403 Forbidden", "lacked the necessary privileges", "PermissionDeniedError")
_TIMED_OUT = ("timed out", "kind: Timeout", "deadline has elapsed")
_REFUSED = ("Connection refused",)
_UNKNOWN_HOST = ("dns error", "failed to lookup address", "Name or service not known",
                 "nodename nor servname")

# What to check, store by store: the variables of locations.STORE_VARIABLES.
_CREDENTIALS = {"s3": "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN)",
                "gs": "GOOGLE_APPLICATION_CREDENTIALS",
                "az": "AZURE_STORAGE_ACCOUNT_KEY (or AZURE_STORAGE_SAS_TOKEN)"}
_ENDPOINT_VARIABLE = {"s3": "AWS_ENDPOINT_URL", "az": "AZURE_STORAGE_ENDPOINT"}


def chain_text(error: BaseException) -> str:
    """The error's whole chain of causes on one line, addresses made printable."""
    text = str(error).split("\n\nDebug source:", 1)[0]
    text = _COLOUR.sub("", text)
    text = _ARROW.sub(": ", text.strip()).replace(" -> ", ": ")
    text = " ".join(text.split())
    text = _URL.sub(lambda m: printable_address(m.group(0)), text)
    if not text:
        return type(error).__name__
    return text if len(text) <= _LONGEST else text[:_LONGEST - 3] + "..."


def _store_of(url: str, text: str) -> str:
    """"s3", "gs" or "az": from the address asked for, else from the error's words."""
    scheme = url.partition("://")[0].lower() if "://" in url else ""
    if scheme in ("gs", "s3"):
        return scheme
    if scheme in ("az", "abfs", "abfss"):
        return "az"
    lowered = text.lower()
    if "gcs" in lowered or "googleapis" in lowered:
        return "gs"
    if "azure" in lowered or "windows.net" in lowered:
        return "az"
    return "s3"


def missing_bucket(error: BaseException) -> bool:
    """Whether the store said that the bucket (or container) does not exist."""
    text = str(error)
    return any(word in text for word in _MISSING_BUCKET)


def describe(error: BaseException, url: str = "", bounds: Optional[StoreBounds] = None) -> str:
    """One line: the cause of a store library's failure (a call about `url`) and what
    to check."""
    raw = f"{type(error).__name__}: {error}"
    text = chain_text(error)
    endpoint_match = _ENDPOINT.search(_COLOUR.sub("", str(error)))
    endpoint = (f"{endpoint_match.group(1)}://{endpoint_match.group(2)}"
                if endpoint_match else "")
    store = f"the object store at {endpoint}" if endpoint else "the object store"
    code_match = _CODE.search(raw)
    code = f" ({code_match.group(1)})" if code_match else ""
    kind = _store_of(url, raw)
    if any(word in raw for word in _MISSING_BUCKET):
        named = _BUCKET_NAME.search(raw)
        bucket = f"the bucket {named.group(1)!r}" if named else "the bucket"
        at = f" at {endpoint}" if endpoint else ""
        return f"{bucket} does not exist{at}; create it, or check the address"
    if any(word in raw for word in _BAD_CREDENTIALS):
        return f"{store} refused the credentials{code}; check {_CREDENTIALS[kind]}"
    if any(word in raw for word in _DENIED):
        return (f"{store} denied access{code}; check that the credentials "
                f"({_CREDENTIALS[kind]}) may read and write this address")
    if any(word in raw for word in _TIMED_OUT):
        if bounds is None:
            try:
                bounds = store_bounds()
            except StoreBoundsError:
                bounds = StoreBounds()
        return (f"{store} did not answer within the bounds ({bounds.describe()}); check the "
                "address and the network, or raise the bounds, then run again")
    where = _ENDPOINT_VARIABLE.get(kind)
    if any(word in raw for word in _REFUSED):
        check = f"{where} and that the store is running" if where else "the network"
        return f"{store} refused the connection; check {check}"
    if any(word in raw for word in _UNKNOWN_HOST):
        check = f"{where} and the network" if where else "the network"
        return f"the host of {endpoint or 'the object store'} is not known; check {check}"
    return text
