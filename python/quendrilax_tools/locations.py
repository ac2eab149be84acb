"""OUTDIR as an address: a folder, file://, or an object store (s3://, gs://, az://, abfs://).

A Delta table and the attachment files beside it are written through two
libraries (deltalake for the tables, obstore for the files). Both build their
store from the same environment variables that each cloud's own tools read;
storage_options() gathers the ones we document, so that one set of credentials
serves the tables and the files, and a caller may hand them to a process whose
environment lacks them. Variables not listed here (profiles, web identity,
instance metadata, ...) still reach both libraries through the environment.

Nothing heavy is imported here: parsing an address needs neither library.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, Mapping, Optional, Tuple
from urllib.parse import unquote, urlsplit

# The variables each store's own tools read, passed on as they are: deltalake
# takes these names as storage options, obstore as configuration keys.
STORE_VARIABLES: Dict[str, Tuple[str, ...]] = {
    "s3": ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
           "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL", "AWS_ENDPOINT"),
    "gs": ("GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_SERVICE_ACCOUNT",
           "GOOGLE_SERVICE_ACCOUNT_PATH", "GOOGLE_SERVICE_ACCOUNT_KEY"),
    "az": ("AZURE_STORAGE_ACCOUNT_NAME", "AZURE_STORAGE_ACCOUNT_KEY", "AZURE_STORAGE_SAS_TOKEN",
           "AZURE_STORAGE_CLIENT_ID", "AZURE_STORAGE_CLIENT_SECRET", "AZURE_STORAGE_TENANT_ID",
           "AZURE_STORAGE_USE_EMULATOR", "AZURE_STORAGE_ENDPOINT"),
}
# Plain HTTP to a local endpoint (a test server, MinIO on the same machine):
# deltalake reads it as a storage option, obstore as a client option.
ALLOW_HTTP_VARIABLES: Dict[str, str] = {"s3": "AWS_ALLOW_HTTP", "az": "AZURE_ALLOW_HTTP"}
# The variables that name another endpoint than the cloud's own.
_ENDPOINT_VARIABLES: Dict[str, Tuple[str, ...]] = {
    "s3": ("AWS_ENDPOINT_URL", "AWS_ENDPOINT"), "az": ("AZURE_STORAGE_ENDPOINT",)}

SCHEMES = ("s3", "gs", "az", "abfs", "abfss", "file")
_URL = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*)://(.*)", re.DOTALL)
# Bucket and container names as the stores accept them (lower case, 3 to 63 characters).
_BUCKET = {
    "s3": re.compile(r"[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]"),
    "gs": re.compile(r"[a-z0-9][a-z0-9._-]{1,61}[a-z0-9]"),
    "az": re.compile(r"[a-z0-9](?:[a-z0-9]|-(?=[a-z0-9])){2,62}"),
}
_AZURE_HOST = re.compile(r"([a-z0-9]{3,24})\.(?:dfs|blob)\.core\.windows\.net")
_TRUE = {"1", "true", "yes", "on"}


class LocationError(ValueError):
    """An OUTDIR that is no folder and no address we can write to; one line."""


@dataclass(frozen=True)
class Location:
    """Where a run's output lives.

    store    "file", "s3", "gs" or "az" (abfs and abfss are Azure)
    url      the address the libraries take: an absolute path for a folder,
             otherwise scheme://bucket/prefix without a trailing slash
    bucket   the bucket or container ("" for a folder)
    prefix   the key prefix inside the bucket ("" at its top)
    path     the folder, for a local location
    given    OUTDIR as it was given, which messages name
    """

    store: str
    url: str
    bucket: str = ""
    prefix: str = ""
    path: Optional[Path] = None
    given: str = field(default="", compare=False)

    @property
    def is_local(self) -> bool:
        return self.store == "file"

    @property
    def is_folder(self) -> bool:
        """Whether OUTDIR named a folder rather than an address: a file:// address is
        local too, but written to as a store is."""
        return self.path is not None and not is_address(self.given)

    def child(self, name: str) -> str:
        """The address of `name` (a table, the files folder) under this location."""
        if self.path is not None:
            return str(self.path / name)
        return f"{self.url}/{name}"

    def storage_options(self, environ: Optional[Mapping[str, str]] = None) -> Dict[str, str]:
        """Options for deltalake: the documented variables of this store that are set."""
        env = os.environ if environ is None else environ
        options = {k: env[k] for k in STORE_VARIABLES.get(self.store, ()) if env.get(k)}
        allow_http = ALLOW_HTTP_VARIABLES.get(self.store)
        if allow_http and env.get(allow_http, "").strip().lower() in _TRUE:
            options[allow_http] = "true"
        return options

    def object_store_arguments(self, environ: Optional[Mapping[str, str]] = None
                               ) -> Tuple[Dict[str, str], Dict[str, Any]]:
        """(config, client_options) for obstore, from the same variables."""
        options = self.storage_options(environ)
        allow_http = ALLOW_HTTP_VARIABLES.get(self.store)
        client: Dict[str, Any] = {}
        if allow_http and options.pop(allow_http, None):
            client["allow_http"] = True
        return options, client

    def check_endpoint(self, environ: Optional[Mapping[str, str]] = None) -> None:
        """LocationError when an endpoint variable of this store is not an http(s)
        address with a host (a password holding '/' cuts it short, say): deltalake
        fails on one with a panic that names nothing. The value is not shown, as it
        may hold a key."""
        env = os.environ if environ is None else environ
        for name in _ENDPOINT_VARIABLES.get(self.store, ()):
            value = env.get(name, "")
            if not value:
                continue
            try:
                parts = urlsplit(value)
                ok = parts.scheme in ("http", "https") and bool(parts.hostname)
                parts.port  # noqa: B018 - raises ValueError for a port that is no number
            except ValueError:
                ok = False
            if not ok:
                raise LocationError(f"{name} is not an http:// or https:// address with a "
                                    "host and port (a key or password in it must be "
                                    "%-encoded); give the store's address, or leave it unset")

    def __str__(self) -> str:
        return printable_address(self.given or self.url)


def printable_address(text: str) -> str:
    """`text` as a message may show it: the user part of an address (an access key, a
    password, a token) as `***`, and a query (a signature) as `?***`. Every line, summary
    and exception that names an OUTDIR shows it through here. A folder path is shown as
    it is.

    A secret may hold '/' or '@', so an address is not split the way a URL would be:
    everything up to its last '@' is the user part when it holds a ':' or no '/' (a
    path with an '@' and no ':' is shown whole). The one user part kept is Azure's
    container, in abfs[s]://container@ACCOUNT.dfs.core.windows.net/..."""
    if not isinstance(text, str):
        return text
    m = _URL.match(text)
    if m is None:
        return text
    scheme, rest = m.group(1), m.group(2)
    for mark in ("?", "#"):
        if mark in rest:
            rest = rest[:rest.index(mark)] + mark + "***"
    user, at, after = rest.rpartition("@")
    if at and (":" in user or "/" not in user) and not _azure_container(scheme, user, after):
        rest = "***@" + after
    return f"{scheme}://{rest}"


def _azure_container(scheme: str, user: str, after: str) -> bool:
    return (scheme.lower() in ("abfs", "abfss") and _BUCKET["az"].fullmatch(user) is not None
            and _AZURE_HOST.fullmatch(after.partition("/")[0]) is not None)


def is_address(text: str) -> bool:
    """Whether OUTDIR is an address (`scheme://...`) rather than a folder path."""
    return _URL.match(text) is not None


def parse_location(text: str) -> Location:
    """OUTDIR as given on the command line; LocationError with one line otherwise (which
    names OUTDIR by its printable form)."""
    if not isinstance(text, str) or not text.strip():
        raise LocationError("OUTDIR is empty")
    shown = printable_address(text)
    m = _URL.fullmatch(text)
    # A folder's name may hold a line break; no path holds a NUL.
    if any(ch in text for ch in ("\0" if m is None else "\0\n\r")):
        raise LocationError("OUTDIR holds a control character")
    if m is None:
        folder = Path(text).absolute()
        return Location("file", str(folder), path=folder, given=text)
    scheme, rest = m.group(1).lower(), m.group(2)
    if scheme not in SCHEMES:
        raise LocationError(f"OUTDIR {shown!r}: unsupported address {scheme}://; use s3://, gs://, "
                            "az:// or abfs://, file://, or a folder path")
    if "?" in rest or "#" in rest:
        raise LocationError(f"OUTDIR {shown!r}: an address takes no query or fragment "
                            "(credentials and options come from the environment)")
    if scheme == "file":
        return _file_location(text, rest, shown)
    host, _, key = rest.partition("/")
    store = "az" if scheme in ("az", "abfs", "abfss") else scheme
    bucket = host
    if store == "az" and "@" in host:
        # abfs[s]://container@account.dfs.core.windows.net/prefix
        bucket, _, domain = host.partition("@")
        if _AZURE_HOST.fullmatch(domain) is None:
            raise LocationError(f"OUTDIR {shown!r}: expected container@ACCOUNT.dfs.core.windows.net")
    elif "@" in host or ":" in host:
        raise LocationError(f"OUTDIR {shown!r}: an address carries no user, password or port "
                            "(credentials and endpoint come from the environment)")
    if not _BUCKET[store].fullmatch(bucket):
        what = "container" if store == "az" else "bucket"
        # A user part in the container's place is not named: it may be a secret.
        named = f"{bucket!r}" if shown == text else f"the {what}"
        raise LocationError(f"OUTDIR {shown!r}: {named} is not a valid {what} name "
                            "(3 to 63 lower-case letters, digits, '-' or '.')")
    prefix = _clean_prefix(shown, key)
    url = f"{scheme}://{host}" + (f"/{prefix}" if prefix else "")
    return Location(store, url, bucket=bucket, prefix=prefix, given=text)


def _clean_prefix(shown: str, key: str) -> str:
    """The key prefix without its trailing slash; empty, '.' and '..' segments refused
    (a store keeps them as names, so they would not mean what they look like)."""
    key = key.rstrip("/")
    if not key:
        return ""
    for segment in key.split("/"):
        if segment in ("", ".", ".."):
            raise LocationError(f"OUTDIR {shown!r}: the path holds an empty, '.' or '..' part")
    return key


def _file_location(text: str, rest: str, shown: str) -> Location:
    host, slash, path = rest.partition("/")
    if host not in ("", "localhost") or not slash:
        raise LocationError(f"OUTDIR {shown!r}: a file:// address names an absolute path "
                            "on this machine (file:///path)")
    folder = Path("/" + unquote(path))
    return Location("file", str(folder), path=folder, given=text)
