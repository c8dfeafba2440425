"""Package URLs (purl, github.com/package-url/purl-spec) in their canonical
form, and the check of one:

    pkg:TYPE/NAMESPACE/NAME@VERSION?KEY=VALUE&...#SUBPATH

The type and the qualifier keys are lower case, the qualifiers sorted by key,
each key once with a value that is not empty; the name and version are
percent-encoded where they hold other than unreserved characters, and so
are the values, but for ":" and "/" (as purls commonly carry them:
checksum=sha256:..., download_url=https://...).
"""
from __future__ import annotations

import re
import urllib.parse

_TYPE = re.compile(r"[a-z][a-z0-9.+-]*")
_KEY = re.compile(r"[a-z][a-z0-9._-]*")
# Characters left as they are in a segment, a version or a value.
_PLAIN = re.compile(r"(?:[A-Za-z0-9._~:-]|%[0-9A-F]{2})+")
_VALUE = re.compile(r"(?:[A-Za-z0-9._~:/-]|%[0-9A-F]{2})+")


def _quote(text: str, safe: str = "") -> str:
    return urllib.parse.quote(text, safe=safe)


def make(kind: str, namespace: str, name: str, version: str, qualifiers: dict[str, str]) -> str:
    """The canonical purl; empty qualifiers are left out."""
    path = "/".join(_quote(s) for s in namespace.split("/") if s) + "/" if namespace else ""
    text = f"pkg:{kind}/{path}{_quote(name)}"
    if version:
        text += "@" + _quote(version)
    pairs = [f"{k}={_quote(v, safe=':/')}" for k, v in sorted(qualifiers.items()) if v]
    return text + ("?" + "&".join(pairs) if pairs else "")


def problem(text: str) -> str:
    """"" when TEXT is a canonical purl, else what is wrong with it."""
    if not isinstance(text, str) or not text.startswith("pkg:"):
        return "does not start with pkg:"
    rest = text[4:]
    rest, _, subpath = rest.partition("#")
    rest, _, query = rest.partition("?")
    rest, at, version = rest.partition("@")
    parts = rest.split("/")
    if len(parts) < 2 or not _TYPE.fullmatch(parts[0]):
        return "has no lower-case type"
    if not all(p and _PLAIN.fullmatch(p) for p in parts[1:]):
        return "has an empty or not percent-encoded namespace or name"
    if parts[0] in ("deb", "rpm", "apk", "github") and len(parts) < 3:
        return f"a {parts[0]} purl needs a namespace"
    if at and not _PLAIN.fullmatch(version):
        return "has an empty or not percent-encoded version"
    if query:
        keys = []
        for pair in query.split("&"):
            key, eq, value = pair.partition("=")
            if not _KEY.fullmatch(key) or not eq or not _VALUE.fullmatch(value):
                return f"has a malformed qualifier {pair!r}"
            keys.append(key)
        if keys != sorted(keys) or len(set(keys)) != len(keys):
            return "has qualifiers that are not sorted by key, or a key twice"
    if subpath and not all(s and _PLAIN.fullmatch(s) for s in subpath.split("/")):
        return "has a malformed subpath"
    return ""
