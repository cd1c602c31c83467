"""uri_parts and http_date against what a Python client would otherwise call.

Each pair is measured in the same run; the result is the ratio of the baseline's time to ours
(above 1 means _quillet is faster). Run: python bench/bench_primitives.py
"""

import email.utils
import timeit
import urllib.parse

import _quillet

URLS = [
    "http://example.com/",
    "https://user:secret@api.example.com:8443/v1/items?limit=10&offset=20",
    "https://[2001:db8::1]/index.html",
    "ws://127.0.0.1:8080/socket",
]
DEFAULT_PORTS = {"http": 80, "ws": 80, "https": 443, "wss": 443}


def stdlib_uri_parts(url):
    parts = urllib.parse.urlsplit(url)
    scheme = parts.scheme or None
    host = parts.hostname
    explicit = parts.port
    port = explicit if explicit is not None else DEFAULT_PORTS.get(scheme)
    authority = None
    if host is not None and port is not None:
        written = parts.netloc.rpartition("@")[2]
        if explicit is not None:
            written = written.rpartition(":")[0]
        authority = f"{written}:{port}"
    return scheme, host, port, authority


def best_of(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    uri_parts = _quillet.uri_parts
    ours = best_of(lambda: [uri_parts(u) for u in URLS], 20000)
    theirs = best_of(lambda: [stdlib_uri_parts(u) for u in URLS], 20000)
    print(f"uri_parts  {ours * 1e9 / len(URLS):8.0f} ns/url   urllib.parse "
          f"{theirs * 1e9 / len(URLS):8.0f} ns/url   ratio {theirs / ours:5.1f}x")

    http_date = _quillet.http_date
    ours = best_of(http_date, 200000)
    theirs = best_of(lambda: email.utils.formatdate(usegmt=True), 200000)
    print(f"http_date  {ours * 1e9:8.0f} ns/call  email.utils  "
          f"{theirs * 1e9:8.0f} ns/call  ratio {theirs / ours:5.1f}x")


if __name__ == "__main__":
    main()
