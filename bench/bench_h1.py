"""The HTTP/1 core against httptools and h11, in one run, with the ratios.

Run it with scripts/bench (which installs the baselines and builds the module first), or
directly in the virtual environment: python bench/bench_h1.py [--markdown]

A ratio is the baseline's time divided by ours: above 1 means _quillet is faster. The timing
method (rounds, medians, warm-up, GC off) is in bench/harness.py. Every contender of a case is
handed the very same input objects and must produce the same result, checked once before timing.
"""

import argparse
import os
import platform
import subprocess
import sys

import _quillet
import h11
import httptools

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Report, measure  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
HAS_SERVER_STATE = hasattr(_quillet, "H1ServerState")
NOT_AVAILABLE = "not available in this build (_quillet has no H1ServerState)"

# -- inputs -----------------------------------------------------------------------------------

CURL_GET = (
    b"GET /index.html HTTP/1.1\r\n"
    b"Host: example.com\r\n"
    b"User-Agent: curl/8.5.0\r\n"
    b"Accept: */*\r\n"
    b"\r\n"
)

BROWSER_GET = (
    b"GET /static/app/main.css?v=3f9a2c HTTP/1.1\r\n"
    b"Host: www.example.com\r\n"
    b"Connection: keep-alive\r\n"
    b"sec-ch-ua: \"Chromium\";v=\"124\", \"Google Chrome\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
    b"sec-ch-ua-mobile: ?0\r\n"
    b"User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    b"Chrome/124.0.0.0 Safari/537.36\r\n"
    b"sec-ch-ua-platform: \"Linux\"\r\n"
    b"Accept: text/css,*/*;q=0.1\r\n"
    b"Sec-Fetch-Site: same-origin\r\n"
    b"Sec-Fetch-Mode: no-cors\r\n"
    b"Referer: https://www.example.com/account/settings\r\n"
    b"Accept-Encoding: gzip, deflate, br, zstd\r\n"
    b"Accept-Language: en-GB,en-US;q=0.9,en;q=0.8\r\n"
    b"\r\n"
)

API_BODY = b'{"name":"widget","count":3,"tags":["a","b"]}'
API_POST = (
    b"POST /api/v1/items HTTP/1.1\r\n"
    b"Host: api.example.com\r\n"
    b"User-Agent: python-client/2.1\r\n"
    b"Accept: application/json\r\n"
    b"Content-Type: application/json\r\n"
    b"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl\r\n"
    b"Content-Length: " + str(len(API_BODY)).encode() + b"\r\n"
    b"\r\n" + API_BODY
)

HEADS = [("curl GET", CURL_GET), ("browser GET", BROWSER_GET), ("API POST", API_POST)]

DATE = _quillet.http_date()
RESPONSE_HEADERS = [
    (b"content-type", b"application/json"),
    (b"server", b"quillet"),
    (b"date", DATE),
    (b"cache-control", b"no-store"),
    (b"x-request-id", b"7f3c9e2a-51b4-4d0e-9a63-0c2f8e1d4b57"),
]
RESPONSE_LENGTH = 1234

MIB = 1 << 20
CHUNKED_HEAD = b"POST /upload HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: chunked\r\n\r\n"
READ_SIZE = 65536  # the size of one transport read that delivers the body


def chunked_reads(chunk_size):
    """A 1 MiB body in the chunked coding with chunks of `chunk_size`, cut into reads."""
    payload = bytes(range(256)) * (MIB // 256)
    pieces = []
    for at in range(0, MIB, chunk_size):
        chunk = payload[at : at + chunk_size]
        pieces.append(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
    wire = b"".join(pieces) + b"0\r\n\r\n"
    return [wire[at : at + READ_SIZE] for at in range(0, len(wire), READ_SIZE)]


SMALL_READ = 16  # the read size of the head-in-small-reads case
LARGE_HEAD_SIZES = [("4 KiB", 4096), ("32 KiB", 32768), ("128 KiB", 131072), ("400 KB", 400000)]


def large_head(size):
    """A request head of about `size` bytes: many fields of 60 to 150 bytes, as a head grown by
    cookies and tracing fields looks."""
    lines = [b"GET /search?q=large HTTP/1.1\r\n", b"Host: example.com\r\n"]
    total = sum(map(len, lines)) + 2
    k = 0
    while True:
        line = b"x-field-%05d: %s\r\n" % (k, b"abcdefghij" * (4 + k % 10))
        if total + len(line) > size:
            break
        lines.append(line)
        total += len(line)
        k += 1
    lines.append(b"\r\n")
    return b"".join(lines)


EXCHANGE_GET = CURL_GET
EXCHANGE_BODY = b"Hello, world!"
EXCHANGE_HEADERS = [(b"content-type", b"text/plain")]

# -- head parse -------------------------------------------------------------------------------


def head_parse_contenders(data):
    """One connection's parser, reused for request after request, as a server does."""
    codec = _quillet.H1Codec()
    has_body = b"Content-Length" in data

    def ours():
        head = codec.receive_request_head(data)
        result = (head.method, head.target, head.headers.raw_items(), head.body_kind,
                  head.content_length)
        if has_body:
            codec.take_body()
        codec.reset()
        return result

    class Collector:
        def __init__(self):
            self.headers = []

        def on_url(self, url):
            self.url = url

        def on_header(self, name, value):
            self.headers.append((name.lower(), value))

        def on_headers_complete(self):
            self.method = parser.get_method()

    collector = Collector()
    parser = httptools.HttpRequestParser(collector)

    def with_httptools():
        collector.headers = []
        parser.feed_data(data)
        return collector.method, collector.url, collector.headers

    server = h11.SERVER

    def with_h11():
        # A new Connection per request: h11 reads a second head on a connection only after a
        # response has been sent, which is not part of this case.
        conn = h11.Connection(server)
        conn.receive_data(data)
        event = conn.next_event()
        return event.method, event.target, event.headers

    def check():
        method, target, headers, _, _ = ours()
        assert (method.encode(), target.encode(), headers) == with_httptools()
        h11_method, h11_target, h11_headers = with_h11()
        assert (h11_method, h11_target, list(h11_headers)) == (
            method.encode(), target.encode(), headers)

    return {"quillet": ours, "httptools": with_httptools, "h11": with_h11}, check


# -- head in small reads ---------------------------------------------------------------------


def small_reads_contenders(head):
    """A head that arrives SMALL_READ bytes at a time, on a new connection each time."""
    reads = [head[at : at + SMALL_READ] for at in range(0, len(head), SMALL_READ)]
    fields = head.count(b"\r\n") - 2
    codec_type = _quillet.H1Codec

    def ours():
        receive = codec_type(max_headers=fields).receive_request_head
        for piece in reads:
            parsed = receive(piece)
        return parsed.headers.raw_items()

    class Collector:
        def on_header(self, name, value):
            self.headers.append((name.lower(), value))

        def on_headers_complete(self):
            self.complete = True

    def with_httptools():
        collector = Collector()
        collector.headers = []
        collector.complete = False
        feed = httptools.HttpRequestParser(collector).feed_data
        for piece in reads:
            feed(piece)
        assert collector.complete
        return collector.headers

    def check():
        headers = ours()
        assert len(headers) == fields and headers == with_httptools()

    return {"quillet": ours, "httptools": with_httptools}, check


# -- response head encode ---------------------------------------------------------------------


def encode_contenders():
    codec = _quillet.H1Codec(date_header=False)  # the Date value is one of the five headers

    def ours():
        return codec.serialize_response(200, RESPONSE_HEADERS, content_length=RESPONSE_LENGTH)

    def by_join():
        parts = [b"HTTP/1.1 200 OK\r\n"]
        for name, value in RESPONSE_HEADERS:
            parts.append(name + b": " + value + b"\r\n")
        parts.append(b"content-length: %d\r\n\r\n" % RESPONSE_LENGTH)
        return b"".join(parts)

    server = h11.SERVER

    def h11_ready():
        conn = h11.Connection(server)
        conn.receive_data(CURL_GET)
        conn.next_event()
        return conn

    def h11_ready_and_send():
        conn = h11_ready()
        return conn.send(h11.Response(
            status_code=200,
            headers=RESPONSE_HEADERS + [(b"content-length", b"%d" % RESPONSE_LENGTH)]))

    def check():
        assert ours() == by_join()
        assert h11_ready_and_send().startswith(b"HTTP/1.1 200 ")

    return ours, by_join, h11_ready, h11_ready_and_send, check


# -- chunked body decode ----------------------------------------------------------------------


def chunked_contenders(reads):
    head_type = _quillet.H1Codec
    decoder_type = _quillet.H1BodyDecoder

    def ours():
        codec = head_type()
        head = codec.receive_request_head(CHUNKED_HEAD)
        decoder = decoder_type(head.body_kind, head.content_length or 0)
        codec.take_body_into(decoder)
        total = 0
        decode = decoder.decode
        for piece in reads:
            decoder.feed(piece)
            while (chunk := decode()) is not None:
                total += len(chunk)
        assert decoder.is_complete
        return total

    class Collector:
        def on_body(self, body):
            self.total += len(body)

        def on_message_complete(self):
            self.complete = True

    def with_httptools():
        collector = Collector()
        collector.total = 0
        collector.complete = False
        parser = httptools.HttpRequestParser(collector)
        parser.feed_data(CHUNKED_HEAD)
        for piece in reads:
            parser.feed_data(piece)
        assert collector.complete
        return collector.total

    server, need_data, data_type, end_type = h11.SERVER, h11.NEED_DATA, h11.Data, h11.EndOfMessage

    def with_h11():
        conn = h11.Connection(server)
        conn.receive_data(CHUNKED_HEAD)
        conn.next_event()
        total = 0
        complete = False
        for piece in reads:
            conn.receive_data(piece)
            while True:
                event = conn.next_event()
                if event is need_data:
                    break
                if type(event) is data_type:
                    total += len(event.data)
                elif type(event) is end_type:
                    complete = True
                    break
        assert complete
        return total

    # The floor of any decoder that hands out each chunk's data as a new bytes: one slice (one
    # copy) per piece of chunk data, the pieces found in advance, with the same Python loop.
    spans = chunk_data_spans(reads)

    def one_copy():
        total = 0
        for piece, start, end in spans:
            total += len(piece[start:end])
        return total

    def check():
        assert ours() == with_httptools() == with_h11() == one_copy() == MIB

    return {"quillet": ours, "httptools": with_httptools, "h11": with_h11,
            "one copy": one_copy}, check


def chunk_data_spans(reads):
    """(read, start, end) for every run of chunk data within the reads, in order: what a
    decoder that never joins two chunks or two reads hands out."""
    spans = []
    remaining = 0  # data bytes left in the current chunk
    pending = b""  # a size line cut by the end of a read
    for piece in reads:
        at = 0
        while at < len(piece):
            if remaining:
                end = min(len(piece), at + remaining)
                spans.append((piece, at, end))
                remaining -= end - at
                at = end
                continue
            line_end = piece.find(b"\n", at)
            if line_end < 0:
                pending += piece[at:]
                break
            line = (pending + piece[at:line_end]).strip()  # empty: the CR LF after data
            pending = b""
            at = line_end + 1
            if line:
                remaining = int(line, 16)
                if not remaining:
                    return spans
    return spans


# -- keep-alive server exchange ---------------------------------------------------------------


class Sink:
    """The transport: write() keeps only the byte count."""

    def __init__(self):
        self.written = 0

    def write(self, data):
        self.written += len(data)


def exchange_contenders():
    """GET in, a 13-byte response out, finished, positioned at the next head."""
    ours_sink = Sink()
    codec = _quillet.H1Codec()
    state = _quillet.H1ServerState(codec, ours_sink)
    header_map = _quillet.HeaderMap
    read_transport = _quillet.H1_READ_TRANSPORT
    write = ours_sink.write

    def ours():
        code, _ = state.begin_read()
        assert code == read_transport
        head, seq, _ = state.accept_head(EXCHANGE_GET)
        head.method, head.target, head.headers.raw_items()
        _, head_bytes, _ = state.respond_head(
            seq, 200, header_map(EXCHANGE_HEADERS), None, content_length=len(EXCHANGE_BODY))
        write(head_bytes)
        write(codec.serialize_data(EXCHANGE_BODY))
        write(codec.serialize_end())
        _, close, _, _ = state.finish_response(seq)
        return close

    h11_sink = Sink()
    conn = h11.Connection(h11.SERVER)
    h11_write = h11_sink.write
    response_headers = EXCHANGE_HEADERS + [
        (b"content-length", b"%d" % len(EXCHANGE_BODY)), (b"date", DATE)]
    response, data, end = h11.Response, h11.Data, h11.EndOfMessage

    def with_h11():
        conn.receive_data(EXCHANGE_GET)
        request = conn.next_event()
        request.method, request.target, request.headers
        conn.next_event()  # EndOfMessage
        h11_write(conn.send(response(status_code=200, headers=response_headers)))
        h11_write(conn.send(data(data=EXCHANGE_BODY)))
        h11_write(conn.send(end()))
        conn.start_next_cycle()
        return False

    def check():
        assert ours() is False and with_h11() is False
        assert ours_sink.written > 0 and h11_sink.written > 0

    return {"quillet": ours, "h11": with_h11}, check


# -- idle connection memory -------------------------------------------------------------------


def idle_bytes(contender, count=100_000):
    out = subprocess.run(
        [sys.executable, os.path.join(HERE, "idle_memory.py"), contender, str(count)],
        check=True, capture_output=True, text=True)
    return float(out.stdout)


# -- report -----------------------------------------------------------------------------------

# (case prefix, baseline, factor): ours must be at least `factor` times faster (smaller).
GOALS = [
    ("head parse", "httptools", 2.0),
    ("head parse", "h11", 20.0),
    ("response head encode", "h11", 10.0),
    ("response head encode", "bytes join", 1.0),
    # small chunks: the cost per call and per chunk; large ones: nothing beyond the one copy
    # into each result
    ("chunked decode 1 MiB, 64 B", "httptools", 1.5),
    ("chunked decode 1 MiB, 16 KiB", "one copy", 1.0),
    ("server exchange", "h11", 10.0),
    ("idle connection", "h11", 1.0),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--markdown", action="store_true", help="print a Markdown table")
    parser.add_argument("--only", default="", help="run only cases whose name contains this")
    args = parser.parse_args()

    print(f"# {platform.node()} {platform.machine()} {platform.processor() or ''} "
          f"Python {platform.python_version()}, _quillet {_quillet.__version__}, "
          f"httptools {httptools.__version__}, h11 {h11.__version__}")
    report = Report(args.markdown, GOALS)
    report.header()

    def wanted(case):
        return args.only in case

    for label, data in HEADS:
        case = f"head parse: {label} ({len(data)} B)"
        if not wanted(case):
            continue
        contenders, check = head_parse_contenders(data)
        check()
        t = measure(contenders)
        report.add(case, t["quillet"], {"httptools": t["httptools"], "h11": t["h11"]},
                   note="one codec reused; h11: new Connection per request")

    first_per_byte = None
    for label, size in LARGE_HEAD_SIZES:
        head = large_head(size)
        case = f"head in {SMALL_READ} B reads: {label} ({len(head)} B)"
        if not wanted(case):
            continue
        contenders, check = small_reads_contenders(head)
        check()
        t = measure(contenders)
        per_byte = {name: v / len(head) for name, v in t.items()}
        if first_per_byte is None:
            first_per_byte = per_byte
        flat = "; ".join(f"{name} {per_byte[name] * 1e9:.2f} ns/B "
                         f"({per_byte[name] / first_per_byte[name]:.2f}x the first size's)"
                         for name in per_byte)
        report.add(case, t["quillet"], {"httptools": t["httptools"]},
                   note=f"per byte: {flat}; new connection per head")

    case = "response head encode (200, 5 headers + length)"
    if wanted(case):
        ours, by_join, h11_ready, h11_ready_and_send, check = encode_contenders()
        check()
        t = measure({"quillet": ours, "join": by_join, "h11 setup": h11_ready,
                     "h11 setup+send": h11_ready_and_send})
        h11_send = t["h11 setup+send"] - t["h11 setup"]
        report.add(case, t["quillet"], {"h11": h11_send, "bytes join": t["join"]},
                   note="h11: (new Connection, request, send) minus (new Connection, request)")

    for label, size in [("16 KiB chunks", 16384), ("64 B chunks", 64)]:
        case = f"chunked decode 1 MiB, {label}"
        if not wanted(case):
            continue
        contenders, check = chunked_contenders(chunked_reads(size))
        check()
        t = measure(contenders, rounds=7, round_seconds=0.3)
        rates = ", ".join(f"{name} {MIB / v / 1e6:.0f} MB/s" for name, v in t.items())
        report.add(case, t["quillet"],
                   {"httptools": t["httptools"], "h11": t["h11"], "one copy": t["one copy"]},
                   note=f"{rates}; 64 KiB reads; one copy: a slice per piece of chunk data")

    case = "server exchange (GET, 13 B body, keep-alive)"
    if wanted(case):
        if HAS_SERVER_STATE:
            contenders, check = exchange_contenders()
            check()
            t = measure(contenders)
            report.add(case, t["quillet"], {"h11": t["h11"]},
                       note="one connection each; h11: start_next_cycle")
        else:
            report.skip(case, NOT_AVAILABLE)

    case = "idle connection (bytes per object)"
    if wanted(case):
        h11_bytes = idle_bytes("h11")
        if HAS_SERVER_STATE:
            report.add(case, idle_bytes("quillet"), {"h11": h11_bytes}, unit="bytes",
                       note="H1Codec + H1ServerState vs h11.Connection, 100000 objects")
        else:
            report.skip(case, NOT_AVAILABLE)
        report.add("idle codec alone (bytes per object)", idle_bytes("quillet-codec"),
                   {"h11": h11_bytes}, unit="bytes",
                   note="H1Codec only (no connection state), for reference")


if __name__ == "__main__":
    main()
