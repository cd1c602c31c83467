"""Leak check: every class and function of the module runs a few hundred thousand operations,
error paths included, and the resident size must stop growing once the first rounds have
warmed the allocator and the interpreter's caches. A bound on growth, not a timing."""

import gc
import os
import resource

import pytest

import _quillet
from _quillet import (H1BodyDecoder, H1ClientState, H1Codec, H1ServerState, H2ContentLength,
                      H2DataFrameBudget, H2FlowControl, H2StreamState, HeaderMap, OnceLatch,
                      ProxyMatcher)

if os.environ.get("QUILLET_SANITIZED"):
    pytest.skip("the sanitizer's quarantine keeps freed memory resident", allow_module_level=True)

PAGE = resource.getpagesize()
ROUNDS = 8
WARM_UP = 3
# Growth allowed across the measured rounds; a leak of one small object per operation would
# be several megabytes.
BOUND = 1 << 20


def rss():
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
    b"PUT http://x/p HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
    b"PURGE / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
]
BAD_REQUESTS = [
    b"GET  / HTTP/1.1\r\n\r\n",
    b"GET / HTTP/1.1\r\nX : y\r\n\r\n",
    b"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
    b"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n",
    b"GET / HTTP/1.1\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(101)) + b"\r\n",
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
    codec.receive_request_head(b"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcXY")
    d = H1BodyDecoder("length", 3)
    codec.take_body_into(d)
    d.decode()
    raises(TypeError, codec.take_body_into, b"x")


def body_encoder_ops():
    codec = H1Codec(date_header=False)
    codec.receive_request_head(b"GET / HTTP/1.1\r\nTE: trailers\r\n\r\n")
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
        b"POST /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nab")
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
    _, seq, _ = state.accept_head(b"GET / HTTP/1.1\r\nUpgrade: x\r\n\r\nrest")
    state.respond_head(seq, 101, None, object())
    state.finish_response(seq)
    state = H1ServerState(H1Codec(), Transport())
    _, seq, _ = state.accept_head(b"GET / HTTP/1.1\r\n\r\nmore")
    state.detach(seq)
    raises(_quillet.H1ParseError, H1ServerState(H1Codec(), None).accept_head, b"BAD\r\n\r\n")
    state = H1ServerState(H1Codec(), Transport())
    _, seq, _ = state.accept_head(b"GET / HTTP/1.1\r\n\r\n")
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
}


@pytest.mark.parametrize("name", sorted(WORKLOADS))
def test_resident_size_stops_growing(name):
    fn, per_round = WORKLOADS[name]
    assert_no_growth(fn, per_round)


def test_the_check_sees_a_leak():
    kept = []
    with pytest.raises(AssertionError):
        assert_no_growth(lambda: kept.append(HeaderMap(PAIRS)), 3000)
