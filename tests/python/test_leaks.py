"""Leak check: every class and function of the module runs a few hundred thousand operations,
error paths included, and the resident size must stop growing once the first rounds have
warmed the allocator and the interpreter's caches. A bound on growth, not a timing."""

import ctypes
import gc
import os
import resource

import pytest

import _quillet
from _quillet import (H2_PREFACE, H1BodyDecoder, H1ClientState, H1Codec, H1ServerState, H2Codec,
                      H2ContentLength, H2DataFrameBudget, H2FlowControl, H2FrameData,
                      H2FrameHeaders, H2FramePing, H2FrameRstStream, H2FrameSettings,
                      H2FrameWindowUpdate, H2StreamState, H2Streams, HeaderMap, OnceLatch,
                      ProxyMatcher)

if os.environ.get("QUILLET_SANITIZED"):
    pytest.skip("the sanitizer's quarantine keeps freed memory resident", allow_module_level=True)

PAGE = resource.getpagesize()
ROUNDS = 8
WARM_UP = 3
# Growth allowed across the measured rounds; a leak of one small object per operation would
# be several megabytes.
BOUND = 1 << 20


try:
    _malloc_trim = ctypes.CDLL(None).malloc_trim  # glibc
except (OSError, AttributeError):
    _malloc_trim = None


def rss():
    # Free heap left by earlier tests in this process would otherwise absorb a leak's growth:
    # handed back to the system first, any reuse of it counts again.
    if _malloc_trim is not None:
        _malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def assert_no_growth(round_fn, per_round):
    samples = []
    for i in range(ROUNDS):
        for _ in range(per_round):
            round_fn()
        gc.collect()
        samples.append(rss())
    growth = samples[-1] - samples[WARM_UP - 1]
    assert growth <= BOUND, [s // 1024 for s in samples]


def raises(exc, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc:
        return
    raise AssertionError(f"{fn} did not raise {exc}")


PAIRS = [("Host", "example.com"), ("Accept", b"*/*"), ("X-A", "1"), ("x-a", "2")]


def header_map_ops():
    m = HeaderMap(PAIRS)
    m.add("cookie", b"a=1")
    m.add(b"Cookie", "b=2")
    m["x-new"] = b"v"
    m.setdefault("accept", "ignored")
    m.get("x-a"), m.get("absent", None), m.get_all("cookie")
    m.keys(), m.values(), m.items(), m.raw_items(), list(m)
    assert m == HeaderMap(m) and "host" in m and len(m) == 7
    del m["host"]
    raises(KeyError, m.__getitem__, "absent")
    raises(KeyError, m.__delitem__, "absent")
    raises(ValueError, m.add, "bad name", "v")
    raises(ValueError, m.add, "ok", "bad\r\nvalue")
    raises(TypeError, m.add, 1, "v")
    raises(IndexError, HeaderMap, [("a",)])
    raises(TypeError, HeaderMap, 5)


MAX_NAMES = 32768 // 4 * 3
FULL = HeaderMap((f"h{i}", "") for i in range(MAX_NAMES))


def full_map_ops():
    m = HeaderMap(FULL)  # a copy of a full map
    raises(ValueError, m.add, "new", "v")
    raises(ValueError, m.__setitem__, "h1", "v")


REQUESTS = [
    b"GET /a?b=c HTTP/1.1\r\nHost: x\r\nAccept: */*\r\nTE: trailers\r\n\r\n",
    b"POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello",
    b"PUT http://x/p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    b"PURGE / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
]
BAD_REQUESTS = [
    b"GET  / HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nX : y\r\n\r\n",
    b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
    b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
    b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
    b"GET / HTTP/1.1\r\n\r\n",
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(101)) + b"\r\n",
]
RESPONSES = [
    b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
    b"HTTP/1.0 204 No Content\r\n\r\n",
]
BAD_RESPONSES = [b"HTTP/1.1 099 X\r\n\r\n", b"HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\n"]


def server_codec_ops():
    codec = H1Codec(max_headers=20)
    for raw in REQUESTS:
        head = codec.receive_request_head(raw)
        head.method, head.target, head.headers, head.body_kind, head.content_length, repr(head)
        codec.take_body()
        codec.serialize_response(200, {"content-type": "text/plain"}, content_length=3)
        codec.reset()
    for raw in BAD_REQUESTS:
        raises(_quillet.H1ParseError, H1Codec().receive_request_head, raw)
    assert codec.receive_request_head(b"GET / HT") is None
    raises(TypeError, codec.receive_request_head, "text")
    raises(_quillet.H1UserError, H1Codec().serialize_response, 200, {"content-length": "x"},
           content_length=5)


def client_codec_ops():
    for raw in RESPONSES:
        codec = H1Codec()
        codec.serialize_request("GET", "http://example.com/x", {"accept": "*/*"})
        head = codec.receive_head(raw)
        head.status, head.headers, head.body_kind, head.keep_alive, repr(head)
    for raw in BAD_RESPONSES:
        codec = H1Codec()
        codec.serialize_request("GET", "http://example.com/", None)
        raises(_quillet.H1ParseError, codec.receive_head, raw)
    raises(Exception, H1Codec().serialize_request, "GET", "not a url")


def latch_ops():
    latch = OnceLatch()
    assert latch.try_acquire() and not latch.try_acquire() and latch.is_set


def h2_stream_ops():
    s = H2StreamState()
    s.send_open(False)
    s.recv_open(False, True)
    raises(_quillet.H2UserError, s.send_open, False)
    repr(s), s.is_recv_headers(), s.ensure_recv_open()
    s.recv_reset(1, 8, False)
    raises(_quillet.H2StreamError, s.ensure_recv_open)
    raises(ValueError, s.set_reset, 1, 8, "peer\n")
    s = H2StreamState()
    s.set_scheduled_reset(99)
    raises(_quillet.H2ProtocolError, s.ensure_recv_open)
    s = H2StreamState()
    s.recv_eof()
    raises(_quillet.ConnectionClosedError, s.ensure_recv_open)
    raises(_quillet.H2ProtocolError, s.recv_close)
    f = H2FlowControl()
    f.inc_window(65535), f.assign_capacity(65535), f.dec_recv_window(40000)
    f.unclaimed_capacity(), repr(f)
    raises(ValueError, f.inc_window, 2**31)
    raises(_quillet.H2FlowControlError, f.send_data, 2**31 - 1)
    c = H2ContentLength()
    c.set(10), c.dec(4), c.dec(7), c.is_satisfied()
    b = H2DataFrameBudget(300)
    b.release(b.record(1))
    b.record(1), b.available, b.empty_frames
    raises(_quillet.H2ProtocolError, b.record, 1)


def proxy_ops():
    m = ProxyMatcher.from_parts(all="http://John%20Doe:secret@proxy:3128",
                                https="socks5h://u%C3%A9:pw@s:1080", no="localhost, 10.0.0.0/8, ::1")
    p = m.intercept("http://example.com/")
    p.uri, p.basic_auth(), p.raw_auth(), repr(p)
    m.intercept("https://example.com/").raw_auth()
    assert m.intercept("http://10.1.2.3/") is None
    assert m.intercept("not a url") is None
    bad = ProxyMatcher.from_parts(all="http://[::1", https="ftp://x", no=",,, /99, [")
    assert bad.intercept("http://example.com/") is None
    raises(TypeError, ProxyMatcher.from_parts, all=5)
    ProxyMatcher.from_env()


def function_ops():
    _quillet.uri_parts("https://[::1]:8443/x")
    _quillet.uri_parts("/only/a/path")
    raises(ValueError, _quillet.uri_parts, "http://h:99999/")
    raises(ValueError, _quillet.uri_parts, "")
    _quillet.http_date()


CHUNKED = b"5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 1\r\n\r\nNEXT"
BIG_READ = b"1000\r\n" + b"x" * 4096 + b"\r\n" + b"8\r\n12345678"


def body_decoder_ops():
    d = H1BodyDecoder("chunked")
    d.feed(CHUNKED)
    while d.decode() is not None:
        pass
    d.take_trailers(), d.buffered, d.is_complete
    d = H1BodyDecoder("chunked")
    d.feed(BIG_READ)  # decoded in place
    d.decode(), d.decode()
    d.feed(b"\r\n0\r\n\r\n")  # the lent leftover is kept first
    d.decode()
    d = H1BodyDecoder("length", 5)
    d.feed(b"abc")
    d.decode()
    d.mark_eof()
    raises(_quillet.H1BodyError, d.decode)
    d = H1BodyDecoder("chunked")
    d.feed(b"zz\r\n")
    raises(_quillet.H1BodyError, d.decode)
    codec = H1Codec()
    codec.receive_request_head(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcXY")
    d = H1BodyDecoder("length", 3)
    codec.take_body_into(d)
    d.decode()
    raises(TypeError, codec.take_body_into, b"x")


def body_encoder_ops():
    codec = H1Codec(date_header=False)
    codec.receive_request_head(b"GET / HTTP/1.1\r\nHost: x\r\nTE: trailers\r\n\r\n")
    head = codec.serialize_response(200, {"trailer": "x-sum"}, chunked=True)
    codec.serialize_data(b"hello"), codec.serialize_data(b"")
    codec.serialize_trailers(HeaderMap({"x-sum": "1", "content-type": "x"}))
    codec.serialize_response(200, content_length=5)
    codec.serialize_data(b"abc")
    raises(_quillet.H1UserError, codec.serialize_end)
    raises(ValueError, codec.serialize_data, b"x")
    head = codec.serialize_response(200, chunked=True)
    codec.serialize_head_and_body(head, b"data", HeaderMap())
    codec.body_is_eof()


class Transport:
    pass


def server_state_ops():
    state = H1ServerState(H1Codec(date_header=False), Transport())
    state.begin_read()
    state.unpark_idle_read()
    head, seq, decoder = state.accept_head(
        b"POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nab")
    state.try_send_continue(seq)
    state.begin_body_read(seq)
    decoder.feed(b"c")
    decoder.decode()
    state.end_body_read(seq, True)
    state.respond_head(seq, 200, None, object())
    code, out, armed = state.respond_head(seq, 200, HeaderMap({"x": "1"}), object(), want=True,
                                          chunked=True)
    state.store_watcher_handle(object())
    state.watcher_completed(b"")
    state.close_window(seq), state.peer_closed_now(seq)
    state.finish_response(seq)
    state.take_watcher_handle(), state.take_watcher_result()
    state.mark_closed()
    repr(state)
    state = H1ServerState(H1Codec(), Transport())
    _, seq, _ = state.accept_head(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: x\r\n\r\nrest")
    state.respond_head(seq, 101, None, object())
    state.finish_response(seq)
    state = H1ServerState(H1Codec(), Transport())
    _, seq, _ = state.accept_head(b"GET / HTTP/1.1\r\nHost: x\r\n\r\nmore")
    state.detach(seq)
    raises(_quillet.H1ParseError, H1ServerState(H1Codec(), None).accept_head, b"BAD\r\n\r\n")
    state = H1ServerState(H1Codec(), Transport())
    _, seq, _ = state.accept_head(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    raises(_quillet.H1UserError, state.respond_head, seq, 100, None, object())
    state.fail_response(seq)


class ClientConnection(H1ClientState):
    pass


def client_state_ops():
    transport = Transport()
    conn = ClientConnection(transport)
    transport.conn = conn  # a cycle for the collector
    conn.try_begin_exchange()
    conn.exchange_started()
    conn.store_writer(object())
    conn.take_writer()
    conn.end_exchange()
    conn.arm_watcher(object())
    conn.store_watcher_handle(object())
    conn.watcher_completed(b"x")
    conn.fail(RuntimeError("boom"))
    conn.mark_closed()
    conn.take_watcher_handle(), conn.take_watcher_result()
    repr(conn)


H2_FIELDS = HeaderMap([("accept", "*/*"), ("x-request-id", "abc"), ("cookie", "a=1")])
H2_BAD = [
    b"\x00\x00\x01\x01\x04\x00\x00\x00\x01\xbf",  # an index past the table
    b"\x00\x00\x00\x09\x04\x00\x00\x00\x01",  # CONTINUATION out of place
    b"\x00\x00\x03\x06\x00\x00\x00\x00\x00abc",  # a short PING
]


def h2_event_fields(events):
    for e in events:
        repr(e)
        if isinstance(e, H2FrameHeaders):
            e.headers.items(), e.method, e.path, e.status, e.content_length
        elif isinstance(e, H2FrameData):
            e.data, e.flow_controlled_len


def h2_codec_ops():
    client = H2Codec("client")
    server = H2Codec("server")
    server.receive(H2_PREFACE)
    wire = (client.serialize_settings(initial_window_size=1 << 20, header_table_size=0)
            + client.serialize_request_headers(1, "POST", "/x?y", H2_FIELDS, scheme="https",
                                               authority="h")
            + client.serialize_data(1, b"body" * 50) + client.serialize_trailers(1, H2_FIELDS)
            + client.serialize_window_update(0, 1000) + client.serialize_ping(b"12345678")
            + client.serialize_rst_stream(3, 8) + client.serialize_go_away(1, 0, b"bye"))
    h2_event_fields(server.receive(wire[:50]) + server.receive(wire[50:]))
    h2_event_fields(client.receive(server.serialize_response_headers(1, 200, H2_FIELDS, True)))
    for bad in H2_BAD:
        raises(_quillet.H2ProtocolError, H2Codec().receive, bad)
    raises(_quillet.H2ProtocolError, H2Codec("server").receive, b"GET / HTTP/1.1\r\nHost: x\r\n")
    raises(ValueError, client.serialize_ping, b"short")
    raises(ValueError, client.serialize_request_headers, 1, "G T", "/", None, scheme="h",
           authority="a")
    raises(_quillet.H2UserError, H2Codec.check_send_headers, HeaderMap([("connection", "x")]))
    raises(TypeError, client.receive, bytearray(b"x"))


H2_LIMITS = dict(initial_window_size=65535, connection_window=65535, max_frame_size=16384,
                 max_header_list_size=65536, max_send_buf_size=1 << 20)


class H2Handle:
    pass


class H2Driver(H2Streams):
    pass


def h2_taken(conn):
    view, _ = conn.take_pending()
    data = bytes(view)
    view.release()
    conn.credit_written()
    return data


def h2_dispatch(conn, data, spare=None):
    """Every frame to its method, a stream error answered with a reset; the verdicts' fields
    read."""
    out = []
    for f in conn.receive(data):
        try:
            if isinstance(f, H2FrameSettings):
                out.append(conn.recv_settings(f))
            elif isinstance(f, H2FramePing):
                out.append(conn.recv_ping(f))
            elif isinstance(f, H2FrameHeaders):
                v = conn.recv_headers(f, spare() if spare else None)
                out.append((v.kind, v.handle, v.stream_id, v.eof, v.flags, f.headers.items()))
            elif isinstance(f, H2FrameData):
                v = conn.recv_data(f)
                out.append((v.handle, v.payload, v.budgeted, v.eof, v.flags))
                conn.release_capacity(f.stream_id, len(f.data))
            elif isinstance(f, H2FrameWindowUpdate):
                out.append(conn.recv_window_update(f))
            elif isinstance(f, H2FrameRstStream):
                out.append(conn.recv_reset(f))
        except _quillet.H2StreamError as exc:
            v = conn.reset_on_error(exc.args[0], exc.args[1])
            out.append((v.handle, v.stop, v.flags))
    conn.maybe_goaway_reply()
    return out


def h2_request(client, end_stream, headers=None):
    assert client.try_claim_slot()
    handle = H2Handle()
    handle.conn = client  # a cycle through the subclass, for the collector
    return client.open_stream("POST", "/up", headers, end_stream, False, handle, scheme="https",
                              authority="h")


def h2_streams_ops():
    """One client/server exchange: the handshake, a request with a body and trailers and its
    response, a stream reset by the client, one the server refuses, a write batch kept past
    the next take, the graceful shutdown, a failure and a refused argument."""
    client = H2Driver("client", **H2_LIMITS)
    server = H2Streams("server", **H2_LIMITS, max_concurrent_streams=1)
    client.begin()
    server.begin()
    h2_dispatch(server, h2_taken(client), H2Handle)
    h2_dispatch(client, h2_taken(server))
    client.apply_stream_limit(None)  # so that it opens streams past the server's limit
    client.store_task_handles(H2Handle(), H2Handle())
    sid = h2_request(client, False, H2_FIELDS)
    v = client.send_data(sid, b"x" * 3000, 0, False)
    v.sent, v.done, v.stopped, v.handle, v.reader_stop, v.flags
    kept, _ = client.take_pending()
    client.send_trailers(sid, H2_FIELDS)
    h2_dispatch(server, bytes(kept) + h2_taken(client), H2Handle)
    kept.release()
    server.send_response_head(sid, 200, H2_FIELDS, False)
    server.send_data(sid, b"y" * 2000, 0, True)
    h2_dispatch(client, h2_taken(server))
    client.reset_stream(h2_request(client, True), 8)
    h2_request(client, True)
    refused = h2_request(client, True)
    h2_dispatch(server, h2_taken(client), H2Handle)
    server.send_response_head(refused - 2, 204, None, True)
    h2_dispatch(client, h2_taken(server))
    repr(client), client.num_streams, client.stream_state(sid), client.goaway_info()
    server.begin_graceful_shutdown()
    h2_dispatch(client, h2_taken(server))
    h2_dispatch(server, h2_taken(client))
    h2_dispatch(client, h2_taken(server))
    for handle, stop in client.fail(OSError("gone")):
        repr(stop)
    client.conn_error(), client.take_read_handle(), client.take_pump_handle()
    raises(ValueError, server.send_data, sid, b"abc", 4, False)


class _Transport:
    def __init__(self):
        self.out = []

    def write(self, data):
        self.out.append(data)
        if len(self.out) > 8:
            del self.out[:]

    def close(self):
        pass


class _Server:
    default_headers = [(b"server", b"quillet")]
    root_path = ""
    state: dict = {}
    _log_access = False

    def request_done(self, scope, target, status, sent, began):
        pass


class _NativeConn(H1ServerState):
    """What the native exchange reads of an HTTP/1 connection, over the real native state."""
    exchange = None


class _Refused(Exception):
    pass


async def _answers(scope, receive, send):
    await receive()
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"text/plain"), (b"content-length", b"2")]})
    await send({"type": "http.response.body", "body": b"ok"})


async def _falls_back(scope, receive, send):
    await send({"type": "http.response.start", "status": 200, "headers": [("x-str", "v")]})
    await send({"type": "http.response.body", "body": b"ab"})


async def _raises(scope, receive, send):
    await send({"type": "http.response.start", "status": 200, "headers": [(b"x", b"a\r\nb")]})
    await send({"type": "http.response.body", "body": b"never"})


async def _waits(scope, receive, send):
    await _Pause()
    await _answers(scope, receive, send)


class _Pause:
    def __await__(self):
        yield None


def native_serve_ops():
    """Requests through the native exchange, scope and run on a real H1ServerState: answered at
    once, handed to the Python exchange (a str field name), refused by the header map (a bad
    field value: the application fails, answered with a 500), and one whose application waits (its AppRun driven by
    hand)."""
    import logging

    from quillet._h1exchange import PythonExchange
    from quillet._native import H1Exchange, asgi_scope, ready, run_app
    from quillet._stream import Stream

    logging.getLogger("quillet.server").disabled = True
    transport = _Transport()
    conn = _NativeConn(H1Codec(), transport)
    conn.server, conn.stream = _Server(), Stream(loop=object())
    conn.stream.connection_made(transport)
    template = {"type": "http", "asgi": {}, "http_version": None, "method": None, "scheme": "http",
                "path": None, "raw_path": None, "query_string": None, "root_path": "",
                "headers": None, "client": None, "server": None, "state": {"k": 1}}
    for app in (_answers, _falls_back, _raises, _waits):
        code, _ = conn.begin_read()
        head, seq, decoder = conn.accept_head(b"GET /a%20b?q=1 HTTP/1.1\r\nHost: h\r\n\r\n")
        exchange = conn.exchange = H1Exchange(conn, seq, head, decoder, PythonExchange)
        scope = asgi_scope(template, "1.1", head.method, head.target, head.headers.raw_items())
        wait = run_app(conn.server, app, scope, exchange, head.target)
        if wait is not None:
            for _ in wait.__await__():
                pass
        conn.exchange = None
        exchange._resolve()
    ready({"a": 1}), ready()
    logging.getLogger("quillet.server").disabled = False


# (workload, calls per round): each workload does 8 to 40 operations per call.
WORKLOADS = {
    "header_map": (header_map_ops, 4000),
    "header_map_full": (full_map_ops, 3),
    "server_codec": (server_codec_ops, 1500),
    "client_codec": (client_codec_ops, 3000),
    "once_latch": (latch_ops, 20000),
    "proxy": (proxy_ops, 3000),
    "h2_stream_primitives": (h2_stream_ops, 3000),
    "functions": (function_ops, 10000),
    "body_decoder": (body_decoder_ops, 3000),
    "body_encoder": (body_encoder_ops, 3000),
    "server_state": (server_state_ops, 1500),
    "client_state": (client_state_ops, 3000),
    "h2_codec": (h2_codec_ops, 1500),
    "h2_streams": (h2_streams_ops, 800),
    "native_serve": (native_serve_ops, 400),
}


@pytest.mark.parametrize("name", sorted(WORKLOADS))
def test_resident_size_stops_growing(name):
    fn, per_round = WORKLOADS[name]
    assert_no_growth(fn, per_round)


def test_the_check_sees_a_leak():
    kept = []
    with pytest.raises(AssertionError):
        assert_no_growth(lambda: kept.append(HeaderMap(PAIRS)), 3000)
