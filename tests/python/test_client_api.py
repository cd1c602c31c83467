"""quillet.AsyncClient as a user calls it, against real servers on loopback: ours over
HTTP/1.1 and h2c, and uvicorn and hypercorn as black boxes. Each helper sends its method,
each kind of body arrives as sent, responses decode as their heads say, and a large streamed
body is read in bounded memory."""

import asyncio
import email.parser
import json
import tracemalloc

import pytest

import client_app
import e2e_app
import quillet
from _quillet import HeaderMap
from client_peers import PeerProcess, ServerThread

PEERS = ["quillet", "quillet-h2c", "uvicorn", "hypercorn"]


@pytest.fixture(scope="module", params=PEERS)
def peer(request):
    """(base URL, the client's http2 option) for each server and protocol."""
    if request.param.startswith("quillet"):
        server = ServerThread(client_app.app, access_log=False)
        yield server.url(""), request.param == "quillet-h2c"
        server.stop()
    else:
        process = PeerProcess(request.param)
        yield process.url(""), None
        process.stop()


def client_for(peer, **options) -> quillet.AsyncClient:
    base, http2 = peer
    return quillet.AsyncClient(base_url=base, http2=http2, timeout=20, **options)


def run(coro):
    return asyncio.run(coro)


def test_every_method_helper_sends_its_method(peer):
    async def main():
        async with client_for(peer) as client:
            out = {}
            for name in ("get", "options", "delete", "post", "put", "patch"):
                response = await getattr(client, name)("/inspect")
                out[name] = (response.status_code, response.json()["method"])
            head = await client.head("/inspect")
            generic = await client.request("get", "/inspect")
            return out, head, generic.json()["method"]

    out, head, generic = run(main())
    assert out == {name: (200, name.upper())
                   for name in ("get", "options", "delete", "post", "put", "patch")}
    assert head.status_code == 200 and head.content == b""
    assert head.headers["content-length"] != b"0"  # the GET's length, without the body
    assert generic == "GET"


def test_params_headers_and_defaults_merge(peer):
    async def main():
        async with client_for(peer, headers={"x-default": "d", "x-both": "client"},
                              params={"fixed": "1"}) as client:
            response = await client.get(
                "/inspect?in=url", params={"a": "x y", "b": ["1", "2"]},
                headers=[("x-both", "request"), ("x-multi", "1"), ("x-multi", "2")])
            return response.json(), response

    seen, response = run(main())
    assert seen["query"] == "in=url&fixed=1&a=x+y&b=1&b=2"
    fields = {}
    for name, value in seen["headers"]:
        fields.setdefault(name, []).append(value)
    assert fields["x-default"] == ["d"] and fields["x-both"] == ["request"]
    assert fields["x-multi"] == ["1", "2"]
    assert fields["user-agent"] == [f"quillet/{quillet.__version__}"]
    host = peer[0].split("://")[1]
    assert fields.get("host", [host]) == [host]  # over HTTP/2 it is :authority
    assert str(response.url) == peer[0] + "/inspect?in=url&fixed=1&a=x+y&b=1&b=2"
    assert response.url.path == "/inspect" and response.request.method == "GET"


def test_each_request_gets_its_own_copy_of_the_default_fields():
    client = quillet.AsyncClient(headers={"x-default": "d"})
    first = client.build_request("GET", "http://a.example/")
    first.headers["x-default"] = "changed"
    first.headers["x-extra"] = "1"
    hosts = [f"h{k}.example:{8000 + k}" for k in range(100)] + ["a.example"]
    built = [client.build_request("GET", f"http://{host}/") for host in hosts]
    for host, request in zip(hosts, built):
        assert list(request.headers.items())[0] == ("host", host.encode())
        assert request.headers["x-default"] == b"d" and "x-extra" not in request.headers
    assert client.headers.get("host") is None and client.headers["x-default"] == b"d"


async def _chunks(*parts, pause=0.0):
    for part in parts:
        await asyncio.sleep(pause)
        yield part


def test_request_bodies_arrive_as_sent(peer):
    async def main():
        async with client_for(peer) as client:
            sent = {
                "json": await client.post("/inspect", json={"a": [1, "\u00e9"]}),
                "form": await client.post("/inspect", data={"k": "v w", "list": ["1", "2"]}),
                "bytes": await client.put("/inspect", content=b"\x00\xffraw"),
                "empty": await client.post("/inspect"),
                "aiter": await client.post("/inspect", content=_chunks(b"ab", b"", b"cd")),
                "aiter-length": await client.post(
                    "/inspect", content=_chunks(b"abc", b"de", pause=0.01),
                    headers={"content-length": "5"}),
                "iter": await client.patch("/inspect", content=iter([b"x", b"yz"])),
                "files": await client.post(
                    "/inspect", data={"field": "value"},
                    files={"upload": ("notes.txt", b"file\r\ncontent"),
                           "raw": ("blob.bin", b"\x00\x01", "application/x-test")}),
            }
            return {name: r.json() for name, r in sent.items()}

    seen = run(main())
    fields = {name: dict(report["headers"]) for name, report in seen.items()}
    h2 = seen["json"]["http_version"] == "2"
    assert json.loads(seen["json"]["body"].encode("latin-1")) == {"a": [1, "\u00e9"]}
    assert fields["json"]["content-type"] == "application/json"
    assert seen["form"]["body"] == "k=v+w&list=1&list=2"
    assert fields["form"]["content-type"] == "application/x-www-form-urlencoded"
    assert seen["bytes"]["body"] == "\x00\xffraw" and fields["bytes"]["content-length"] == "5"
    assert seen["empty"]["body"] == "" and fields["empty"].get("content-length", "0") == "0"
    for name, body in (("aiter", "abcd"), ("aiter-length", "abcde"), ("iter", "xyz")):
        assert seen[name]["body"] == body
    assert fields["aiter-length"]["content-length"] == "5"
    if not h2:  # HTTP/2 frames its bodies itself
        assert fields["aiter"]["transfer-encoding"] == "chunked"
        assert "transfer-encoding" not in fields["aiter-length"]
    content_type = fields["files"]["content-type"]
    assert content_type.startswith("multipart/form-data; boundary=")
    message = email.parser.BytesParser().parsebytes(
        f"content-type: {content_type}\r\n\r\n".encode() + seen["files"]["body"].encode("latin-1"))
    parts = {part.get_param("name", header="content-disposition"): part
             for part in message.get_payload()}
    assert parts["field"].get_payload(decode=True) == b"value"
    assert parts["upload"].get_filename() == "notes.txt"
    assert parts["upload"].get_content_type() == "text/plain"
    assert parts["upload"].get_payload(decode=True) == b"file\r\ncontent"
    assert parts["raw"].get_content_type() == "application/x-test"
    assert parts["raw"].get_payload(decode=True) == b"\x00\x01"


@pytest.mark.parametrize("charset, expected", [
    ("utf-8", "h\u00e9llo w\u00f6rld \u20ac"), ("utf-16", "h\u00e9llo w\u00f6rld \u20ac"),
    ("latin-1", "h\u00e9llo"), ("none", "h\u00e9llo")])
def test_text_decodes_with_the_charset_of_the_content_type(peer, charset, expected):
    async def main():
        async with client_for(peer) as client:
            response = await client.get("/text", params={"charset": charset})
            lines = [line async for line in response.aiter_lines()]
            return response, lines

    response, lines = run(main())
    assert response.text == expected and lines == [expected]
    assert response.encoding == {"none": "utf-8", "latin-1": "iso8859-1"}.get(charset, charset)


def test_raise_for_status_and_the_response_head(peer):
    async def main():
        async with client_for(peer) as client:
            return [await client.get(f"/status/{code}") for code in (200, 404, 503)]

    ok, missing, unavailable = run(main())
    assert ok.raise_for_status() is ok and ok.is_success and not ok.is_error
    with pytest.raises(quillet.HTTPStatusError) as info:
        missing.raise_for_status()
    assert str(info.value) == f"Client error '404 Not Found' for url '{missing.url}'"
    assert info.value.response is missing and info.value.request is missing.request
    with pytest.raises(quillet.HTTPStatusError, match=r"^Server error '503 Service Unavailable'"):
        unavailable.raise_for_status()
    for response in (ok, missing, unavailable):
        assert isinstance(response.headers, HeaderMap)
        assert response.http_version in ("HTTP/1.1", "HTTP/2")
        assert response.elapsed.total_seconds() > 0 and response.history == []
        assert response.content == b"status body" and response.is_closed


@pytest.mark.parametrize("http2", [False, True], ids=["http/1.1", "h2c"])
def test_streaming_a_large_body_keeps_memory_bounded(http2):
    size = 64 << 20
    server = ServerThread(client_app.app, access_log=False)

    async def main():
        async with quillet.AsyncClient(http2=http2, timeout=30) as client:
            async with client.stream("GET", server.url(f"/bytes?{size}")) as response:
                with pytest.raises(quillet.ResponseNotRead):
                    response.content
                tracemalloc.start()
                try:
                    total = 0
                    async for chunk in response.aiter_bytes():
                        total += len(chunk)
                    peak = tracemalloc.get_traced_memory()[1]
                finally:
                    tracemalloc.stop()
            # a small one read whole from a stream
            async with client.stream("GET", server.url("/bytes?1000")) as small:
                content = await small.aread()
            return total, peak, response, content

    try:
        total, peak, response, content = run(main())
    finally:
        server.stop()
    assert total == size and response.is_closed
    assert peak < 16 << 20, f"reading the stream held {peak} bytes at its peak"
    assert content == b"q" * 1000


def test_chunk_sizes_trailers_and_text_iteration():
    server = ServerThread(e2e_app.app, access_log=False)

    async def main():
        async with quillet.AsyncClient(http2=True) as client:
            async with client.stream("GET", server.url("/stream")) as response:
                pieces = [chunk async for chunk in response.aiter_bytes(chunk_size=7)]
            trailed = await client.get(server.url("/trailers"))
            return pieces, trailed

    try:
        pieces, trailed = run(main())
    finally:
        server.stop()
    body = b"".join(b"line %d of 10\n" % i for i in range(1, 11))
    assert b"".join(pieces) == body
    assert {len(p) for p in pieces[:-1]} == {7} and 0 < len(pieces[-1]) <= 7
    assert trailed.content == b"body" and trailed.trailers["x-t"] == b"done"


@pytest.mark.parametrize("url, error, text", [
    ("not a url", quillet.InvalidURL, "invalid uri character"),
    ("/relative", quillet.InvalidURL, "not an absolute URL"),
    ("ftp://example.com/", quillet.UnsupportedProtocol, "is not http or https"),
    ("http://h:99999/", quillet.InvalidURL, "invalid port"),
])
def test_unusable_urls_are_refused_before_any_connection(url, error, text):
    async def main():
        async with quillet.AsyncClient() as client:
            with pytest.raises(error, match=text):
                await client.get(url)
            return client.connections_opened

    assert run(main()) == 0


def test_urls_are_split_and_escaped_as_sent():
    url = quillet.URL("HTTP://user:p%40ss@Example.com:80/a b/\u00e9?q=1 2#frag")
    assert (url.scheme, url.host, url.port, url.host_header) == ("http", "Example.com", 80,
                                                                  "Example.com")
    assert url.target == "/a%20b/%C3%A9?q=1%202" and url.fragment == "frag"
    assert url.userinfo == "user:p%40ss" and url.origin == ("http", "example.com", 80)
    assert str(url) == "http://Example.com/a%20b/%C3%A9?q=1%202#frag"
    assert quillet.URL("https://[::1]:8443").host_header == "[::1]:8443"
    client = quillet.AsyncClient(base_url="http://h/api/")
    request = client.build_request("GET", "items", params={"x": "1"})
    assert str(request.url) == "http://h/api/items?x=1"
    request = client.build_request("GET", "http://user:p%40ss@other/")
    assert request.headers["authorization"] == b"Basic dXNlcjpwQHNz"  # user:p@ss
    assert request.headers["host"] == b"other"


def test_timeout_objects():
    assert quillet.Timeout(3) == quillet.Timeout(connect=3, read=3, write=3, pool=3)
    partial = quillet.Timeout(10, connect=1, pool=None)
    assert (partial.connect, partial.read, partial.write, partial.pool) == (1, 10, 10, None)
    assert quillet.Timeout.of((1, 2, 3, 4)).write == 3
    assert quillet.Timeout.of(None).read is None
    with pytest.raises(ValueError, match="the read timeout must not be negative"):
        quillet.Timeout(read=-1)


def test_a_request_that_cannot_be_encoded_is_a_local_error_and_the_client_goes_on(peer):
    async def main():
        async with client_for(peer) as client:
            with pytest.raises(quillet.LocalProtocolError, match="the request cannot be sent"):
                await client.get("/inspect", headers={"x-bad": "line\r\nbreak"})
            # a request made by hand gets its Host from its URL
            request = quillet.Request("GET", peer[0] + "/inspect")
            return (await client.send(request)).json()

    seen = run(main())
    assert seen["method"] == "GET"
