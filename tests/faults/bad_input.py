#!/usr/bin/env python3
"""The bad-input campaign: a generator with a fixed seed builds malformed
requests of many kinds and sends each on a connection of its own (then
half-closes, so the server always learns that nothing more comes):

  request-line  broken request lines: garbage, missing parts, bad versions,
                bad methods, control bytes and bad escapes in the target, a
                target over the header limit, bare LF line ends
  headers       header floods (under and over the 1 MiB + 4096 limit), one
                huge field, fields without colon, bad names, control bytes,
                obs-fold, bad and conflicting Content-Length, unknown
                transfer codings, missing or doubled Host
  chunked       bad, signed, hex-prefixed and overflowing chunk sizes, huge
                sizes with a short body, data longer than its size, huge
                chunk extensions, bad trailers, a missing last chunk
  json          bodies to POST /controllers, PUT /devices, PUT /services,
                POST /devices and POST /services: garbage, cut-off values,
                invalid UTF-8 in strings and keys, nesting beyond 10000
                levels (arrays, objects, inside a field), bad escapes, lone
                surrogates, raw control bytes, wrong kinds, bad numbers and
                times, long strings, trailing garbage
  range         absurd Range headers to a file under public/: overflowing
                numbers, inverted and suffix ranges, thousands of ranges,
                bad units and syntax, with garbage conditional headers
  websocket     handshakes to /noti and /discover failing each check in turn,
                wrong method, data sent before the handshake completed
  mutation      valid requests of every kind with 1 to 8 random byte
                mutations (their validity is unknown: any answer but a 5xx)

Every case names the answers it allows: a 4xx (or a 2xx where the input is
actually valid: invalid UTF-8 in a JSON string is replaced, not an error),
505 for a well-formed request line naming HTTP/2 or another major version,
or a closed connection. Several kinds also check the answer's body (the
reader's error texts, U+FFFD in the stored name, the bytes of a range). A
case that gets anything else, garbage, or no answer within 10 s fails.

Afterwards: the server is alive, every registration answered 200 is listed,
static files, ranges, feeds and registrations work, descriptors are back to
their baseline and VmRSS does not grow from pass to pass.

The whole set is sent three times (PASSES). The heap in use (the
allocator's own count, read through gdb) after each pass must be back near
its idle level; without gdb, VmRSS must not grow from the second pass to the
last (the per-thread arenas keep freed memory, so VmRSS itself stays high).

Usage: bad_input.py [CASES] [SEED] [KINDS] [PASSES]   (default 12000, 4242,
every kind and 3; KINDS a comma-separated subset, "" for all)
"""

import base64
import concurrent.futures
import json
import os
import random
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faultlib as fl  # noqa: E402

CASES = int(sys.argv[1]) if len(sys.argv) > 1 else 12000
SEED = int(sys.argv[2]) if len(sys.argv) > 2 else 4242
ONLY = set(sys.argv[3].split(",")) if len(sys.argv) > 3 and sys.argv[3] else None
PASSES = int(sys.argv[4]) if len(sys.argv) > 4 else 3
WORKERS = 16
CASE_TIMEOUT = 10.0
H = "Host: 127.0.0.1:3000\r\n"
FILE_SIZE = 100_000
BAD_UTF8 = [b"\xff", b"\xc3", b"\xe2\x82", b"\xed\xa0\x80", b"\xf8\x88\x80\x80\x80",
            b"\xc0\xaf", b"\x80", b"\xf4\x90\x80\x80", b"\xfe\xfe"]

FOUR = {"4xx"}
FOUR_CLOSED = {"4xx", "closed"}


class Case:
    def __init__(self, kind, data, allowed, check=None, note=""):
        self.kind, self.data, self.allowed, self.check, self.note = kind, data, allowed, check, note


def req(method, target, headers="", body=b"", length=True, version="HTTP/1.1"):
    if isinstance(body, str):
        body = body.encode()
    head = f"{method} {target} {version}\r\n{H}{headers}"
    if length and "Transfer-Encoding" not in headers:
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode("latin-1") + b"\r\n" + body


def body_is(expected):
    def check(status, body):
        return body == expected, f"body {body[:80]!r}, wanted {expected[:80]!r}"
    return check


def body_starts(expected):
    def check(status, body):
        return body.startswith(expected), f"body {body[:80]!r}, wanted {expected[:60]!r}..."
    return check


# ---------------------------------------------------------------- generators

def gen_request_line(rng):
    v = rng.randrange(14)
    if v == 0:
        junk = "".join(rng.choice("abcdefghijklmnop0123456789!#$%&'*+-.^_`|~") for _ in
                       range(rng.randrange(1, 200)))
        return Case("request-line", (junk + "\r\n\r\n").encode(), FOUR_CLOSED, note="one token")
    if v == 1:
        junk = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300)))
        # Never a method, a target and a version by accident: a control byte first.
        return Case("request-line", b"\x01" + junk + b"\r\n\r\n", FOUR_CLOSED, note="random bytes")
    if v == 2:
        line = rng.choice(["GET", "GET /controllers", "GET /controllers HTTP/1.1 extra",
                           "/controllers HTTP/1.1", " /controllers HTTP/1.1", "GET  HTTP/1.1",
                           "GET /controllers  HTTP/1.1", "GET\t/controllers\tHTTP/1.1",
                           "GET /controllers HTTP/1.1 ", "  ", "HTTP/1.1 200 OK"])
        return Case("request-line", f"{line}\r\n{H}\r\n".encode(), FOUR_CLOSED, note="parts")
    if v == 3:
        ver = rng.choice(["HTTP/1.x", "HTTP/1.", "HTTP/", "HTTP", "http/1.1", "HTTP/1.1.1",
                          "HTTP/11", "HTTP/1.10", "HTTP/-1.1", "HTTP/1,1", "HTTPS/1.1",
                          "HTTP/A.B"])
        return Case("request-line", f"GET /controllers {ver}\r\n{H}\r\n".encode(), FOUR_CLOSED,
                    note="bad version")
    if v == 4:
        ver = f"HTTP/{rng.choice('023456789')}.{rng.randrange(10)}"
        return Case("request-line", f"GET /controllers {ver}\r\n{H}\r\n".encode(),
                    FOUR_CLOSED | {"505"}, note="other major version")
    if v == 5:
        m = rng.choice(["GE T", "G\x01T", "GET\x00", "GE\x7fT", "G(T", "G\"T", "GE{}T", "\x80GET",
                        "G/T", "GET:", "G@T"])
        return Case("request-line", f"{m} /controllers HTTP/1.1\r\n{H}\r\n".encode("latin-1"),
                    FOUR_CLOSED, note="bad method")
    if v == 6:
        bad = rng.choice(["\x01", "\x7f", "\x00", " x", "\t", "\x1b[31m", "\r", "\x0b"])
        return Case("request-line",
                    f"GET /contr{bad}ollers HTTP/1.1\r\n{H}\r\n".encode("latin-1"),
                    FOUR_CLOSED, note="control byte in target")
    if v == 7:
        t = rng.choice(["/%zz", "/%", "/%0", "/controllers%2", "/%g0", "/%%", "/%u0041",
                        "/a%2", "/services/%zz/x"])
        return Case("request-line", f"GET {t} HTTP/1.1\r\n{H}\r\n".encode(), FOUR_CLOSED,
                    note="bad escape")
    if v == 8:
        m = rng.choice(["get", "Get", "BREW", "PATCH", "DELETE", "CONNECT", "TRACE", "M" * 200])
        return Case("request-line", f"{m} /controllers HTTP/1.1\r\n{H}\r\n".encode(),
                    FOUR_CLOSED, note="method without route")
    if v == 9:
        n = rng.randrange(1024 * 1024 + 4096, 2 * 1024 * 1024)
        return Case("request-line", b"GET /" + b"a" * n + b" HTTP/1.1\r\n" + H.encode() +
                    b"\r\n", FOUR_CLOSED, note="target over the header limit")
    if v == 10:
        t = "/" + "".join(rng.choice("abc\x80\xff\xfe") for _ in range(rng.randrange(1, 50)))
        return Case("request-line", f"GET {t} HTTP/1.1\r\n{H}\r\n".encode("latin-1"),
                    FOUR_CLOSED, note="non-ASCII target")
    if v == 11:
        return Case("request-line", b"GET /controllers HTTP/1.1\n" + H.encode()[:-2] + b"\n\n",
                    FOUR_CLOSED | {"2xx"}, note="bare LF line ends")
    if v == 12:
        return Case("request-line", b"\r\n" * rng.randrange(1, 50) + b"\x00\x00\r\n\r\n",
                    FOUR_CLOSED, note="empty lines, then NULs")
    t = rng.choice(["*", "controllers", "?x", "#frag"])
    return Case("request-line", f"GET {t} HTTP/1.1\r\n{H}\r\n".encode(),
                FOUR_CLOSED | {"3xx"}, note="target not in origin form")


def gen_headers(rng):
    v = rng.randrange(15)
    # A listing that stays small: the campaign registers controllers with
    # long names, and the answers to valid cases should not grow with them.
    line = b"GET /devices HTTP/1.1\r\n" + H.encode()
    if v == 0:
        n = rng.randrange(1000, 30000)
        fields = b"".join(b"X-F%d: v\r\n" % i for i in range(n))
        return Case("headers", line + fields + b"\r\n", {"2xx"}, note="flood under the limit")
    if v == 1:
        # Over the limit: at least 180,000 fields of 6 bytes.
        n = rng.randrange(180000, 250000)
        return Case("headers", line + b"X: v\r\n" * n + b"\r\n", FOUR_CLOSED,
                    note="flood over the limit")
    if v == 2:
        n = rng.randrange(1024 * 1024 + 4096, 2 * 1024 * 1024)
        return Case("headers", line + b"X-Big: " + b"b" * n + b"\r\n\r\n", FOUR_CLOSED,
                    note="one field over the limit")
    if v == 3:
        bad = rng.choice([b"NoColon", b"No Colon Here", b": empty name", b"X Y: z", b"X(a): b",
                          b"X\"q: v", b"[x]: y", b"X:\x00v", b"X: a\rb", b"\x01X: v"])
        return Case("headers", line + bad + b"\r\n\r\n", FOUR_CLOSED, note="malformed field")
    if v == 4:
        ctl = bytes([rng.choice([0, 1, 2, 8, 0x0b, 0x0c, 0x1f, 0x7f])])
        return Case("headers", line + b"X-Ctl: a" + ctl + b"b\r\n\r\n", FOUR_CLOSED,
                    note="control byte in a value")
    if v == 5:
        return Case("headers", line + b"X-Fold: a\r\n  folded\r\n\r\n", FOUR_CLOSED | {"2xx"},
                    note="obs-fold")
    if v == 6:
        cl = rng.choice(["abc", "-1", "1 2", "99999999999999999999999", "+5", "0x10", "", "5,6",
                         "1e3", " "])
        return Case("headers", req("POST", "/controllers", f"Content-Length: {cl}\r\n",
                                   b'{"cname":"x"}', length=False),
                    FOUR_CLOSED, note="bad Content-Length")
    if v == 7:
        return Case("headers", req("POST", "/controllers",
                                   "Content-Length: 5\r\nContent-Length: 6\r\n", b'{"a":1',
                                   length=False), FOUR_CLOSED, note="conflicting Content-Length")
    if v == 8:
        body = b'c\r\n{"cname":"x"}\r\n0\r\n\r\n'
        return Case("headers", req("POST", "/controllers",
                                   "Content-Length: 19\r\nTransfer-Encoding: chunked\r\n", body,
                                   length=False), FOUR_CLOSED, note="Content-Length and chunked")
    if v == 9:
        te = rng.choice(["gzip", "identity", "chunked, gzip", "chunkedx", "x-custom", "chunked;q=1",
                         "deflate, chunked, br"])
        return Case("headers", req("POST", "/controllers", f"Transfer-Encoding: {te}\r\n",
                                   b'{"cname":"x"}', length=False),
                    FOUR_CLOSED, note="transfer coding other than chunked last")
    if v == 10:
        return Case("headers", b"GET /devices HTTP/1.1\r\n\r\n", FOUR_CLOSED | {"2xx"},
                    note="no Host")
    if v == 11:
        return Case("headers", line + b"Host: other\r\n\r\n", FOUR_CLOSED | {"2xx"},
                    note="two Host fields")
    if v == 12:
        n = rng.randrange(1, 100)
        return Case("headers", line + b"X: " + b"\xff\xfe" * n + b"\r\n\r\n",
                    FOUR_CLOSED | {"2xx"}, note="obs-text value")
    if v == 13:
        return Case("headers", line + b"Expect: 100-continue\r\nContent-Length: 99999999\r\n\r\n",
                    FOUR_CLOSED | {"2xx"}, note="continue for a body never sent")
    # Right after a field, this is obs-fold: the value is folded into it.
    return Case("headers", line + b" X: leading space\r\n\r\n", FOUR_CLOSED | {"2xx"},
                note="field starting with a space")


JSON_TARGETS = ["POST /controllers", "PUT /devices", "PUT /services", "POST /devices",
                "POST /services"]


def gen_chunked(rng):
    method, path = rng.choice(JSON_TARGETS[:3]).split()
    head = f"{method} {path} HTTP/1.1\r\n{H}Transfer-Encoding: chunked\r\n\r\n".encode()
    payload = b'{"cname":"c","name":"n","did":"d"}'
    # Where the framing breaks: inside the JSON value (the body cannot be
    # read: 4xx or a close), or after it, which the reader never looks at
    # (the value counts: a 2xx is the designed answer there).
    inside = rng.random() < 0.5
    part = payload[:rng.randrange(1, len(payload))] if inside else payload
    after = FOUR_CLOSED if inside else FOUR_CLOSED | {"2xx"}
    where = "inside the value" if inside else "after the value"
    v = rng.randrange(10)
    if v == 0:
        size = rng.choice([b"zz", b"-1", b"0x22", b" 22", b"g", b"+22", b"2 2", b"", b"22\x00"])
        return Case("chunked", head + size + b"\r\n" + payload + b"\r\n0\r\n\r\n", FOUR_CLOSED,
                    note="bad chunk size")
    if v == 1:
        size = b"f" * rng.randrange(17, 80)
        return Case("chunked", head + size + b"\r\n" + payload + b"\r\n0\r\n\r\n", FOUR_CLOSED,
                    note="chunk size overflowing 64 bits")
    if v == 2:
        size = rng.choice([b"7fffffffffffffff", b"ffffffffffffffff", b"100000000", b"ffffffff"])
        return Case("chunked", head + size + b"\r\n" + part, after,
                    note=f"huge chunk size, the body ends {where}")
    if v == 3:
        return Case("chunked", head + b"5\r\n" + payload + b"\r\n0\r\n\r\n", FOUR_CLOSED,
                    note="data longer than its size")
    if v == 4:
        ext = b"e" * rng.randrange(1, 70000)
        return Case("chunked", head + b"%x;" % len(payload) + ext + b"\r\n" + payload +
                    b"\r\n0\r\n\r\n", FOUR_CLOSED | {"2xx"}, note="long chunk extension")
    if v == 5:
        return Case("chunked", head + b"%x\r\n" % len(payload) + payload + b"\r\n0\r\n" +
                    rng.choice([b"bad trailer", b": x", b"X: \x00"]) + b"\r\n\r\n",
                    FOUR_CLOSED | {"2xx"}, note="malformed trailer (after the value)")
    if v == 6:
        return Case("chunked", head + b"%x\r\n" % len(part) + part + b"\r\n", after,
                    note=f"last chunk missing, the body ends {where}")
    if v == 7:
        return Case("chunked", head + b"%x\r\n" % len(part) + part + b"XX0\r\n\r\n", after,
                    note=f"no line end after the data, {where}")
    if v == 8:
        pieces = b"".join(b"1\r\n" + bytes([c]) + b"\r\n" for c in payload)
        return Case("chunked", head + pieces + b"0\r\n\r\n", {"2xx", "4xx"},
                    note="one byte per chunk (valid)")
    return Case("chunked", head + b"%x\r\n" % len(part) + part + b"\n0\n\n", after,
                note=f"bare LF in chunk framing, {where}")


def json_case(rng, target, body, valid, note, check=None):
    """A JSON body for `target`. `valid`: what a well-formed object of texts
    yields there. Invalid bodies are refused with 400."""
    method, path = target.split()
    if valid:
        allowed = {"2xx"} if target in ("POST /controllers", "PUT /services") else FOUR
    else:
        allowed = FOUR
    return Case("json", req(method, path, "", body), allowed, check, note=f"{target}: {note}")


def error_text_check(target, text):
    """The body a JSON reader error gives at `target`."""
    if target in ("PUT /services", "POST /devices"):
        return body_is(b"")
    return body_is(text)


def nested(rng, depth):
    kind = rng.randrange(3)
    if kind == 0:
        return b"[" * depth + b"]" * depth
    if kind == 1:
        return b'{"a":' * depth + b"1" + b"}" * depth
    return b'{"cname":' + b"[" * depth + b"]" * depth + b"}"


def gen_json(rng):
    target = rng.choice(JSON_TARGETS)
    v = rng.randrange(14)
    if v == 0:
        junk = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 400)))
        return json_case(rng, target, b"#" + junk, False, "garbage",
                         error_text_check(target, b"invalid character '#' looking for "
                                                  b"beginning of value"))
    if v == 1:
        whole = json.dumps({"cname": "x" * rng.randrange(50), "name": "n", "did": "d",
                            "addr": "a"}).encode()
        cut = whole[:rng.randrange(1, len(whole) - 1)]
        return json_case(rng, target, cut, False, "cut short",
                         error_text_check(target, b"unexpected EOF"))
    if v == 2:
        bad = rng.choice(BAD_UTF8)
        key = "cname" if target == "POST /controllers" else "name"
        body = b'{"' + key.encode() + b'":"a' + bad + b'b","did":"x' + bad + b'"}'
        check = None
        if target == "POST /controllers":
            def check(status, reply, bad=bad):
                try:
                    cname = json.loads(reply)["cname"]
                except Exception as e:
                    return False, f"reply {reply[:80]!r}: {e}"
                ok = cname.startswith("a\ufffd") and cname.endswith("b") and \
                    set(cname[1:-1]) == {"\ufffd"}
                return ok, f"stored name {cname!r}"
        elif target == "PUT /devices":
            check = body_is(b"Wrong Device ID is Sended")
        return json_case(rng, target, body, True, "invalid UTF-8 in strings", check)
    if v == 3:
        bad = rng.choice(BAD_UTF8)
        body = b'{"k' + bad + b'":"v","cname":"u"}'
        return json_case(rng, target, body, True, "invalid UTF-8 in a key")
    if v == 4:
        depth = rng.randrange(10001, 200000)
        return json_case(rng, target, nested(rng, depth), False, f"nesting {depth} deep",
                         error_text_check(target, b"exceeded max depth"))
    if v == 5:
        depth = rng.randrange(1000, 10000)
        return json_case(rng, target, b"[" * depth + b"]" * depth, False,
                         f"array {depth} deep (within the limit)",
                         error_text_check(target, b"json: cannot unmarshal array into value of "
                                          b"type " + {"POST /controllers": b"Controller",
                                                      "PUT /devices": b"string map",
                                                      "POST /services": b"string map"}
                                          .get(target, b"")))
    if v == 6:
        esc = rng.choice([b"\\u12x", b"\\q", b"\\u", b"\\x41", b"\\U0041", b"\\'"])
        return json_case(rng, target, b'{"cname":"a' + esc + b'"}', False, "bad escape",
                         None if target in ("PUT /services", "POST /devices") else
                         body_starts(b"invalid character"))
    if v == 7:
        sur = rng.choice([b"\\ud800", b"\\udfff", b"\\ud800\\ud800", b"\\udc00\\ud800"])
        check = None
        if target == "POST /controllers":
            def check(status, reply):
                name = json.loads(reply).get("cname", "") if status == 200 else ""
                return set(name) == {"\ufffd"}, f"stored name {name!r}"
        return json_case(rng, target, b'{"cname":"' + sur + b'","name":"' + sur + b'"}', True,
                         "lone surrogate escapes", check)
    if v == 8:
        ctl = bytes([rng.randrange(0, 32)])
        return json_case(rng, target, b'{"cname":"a' + ctl + b'"}', False, "raw control byte",
                         None if target in ("PUT /services", "POST /devices") else
                         body_starts(b"invalid character"))
    if v == 9:
        field, value = rng.choice([("cname", "5"), ("cname", "true"), ("cname", "[]"),
                                   ("name", "{}"), ("did", "1.5"), ("addr", "null"),
                                   ("ID", "-1"), ("ID", "1.0"), ("ID", "1e3"),
                                   ("ID", "99999999999999999999999"), ("ID", '"1"'),
                                   ("CreatedAt", '"yesterday"'), ("CreatedAt", "0"),
                                   ("UpdatedAt", '"2021-13-45T99:99:99Z"')])
        body = ('{"%s":%s,"name":1}' % (field, value)).encode()
        # A key that is no field of a controller is ignored there.
        ignored = target == "POST /controllers" and field in ("name", "did", "addr")
        return json_case(rng, target, body, ignored, f"wrong kind {field}={value}")
    if v == 10:
        # Long names are stored by a registration: kept shorter there, so
        # that the store's page caches do not grow with every pass.
        n = rng.randrange(1_000, 8_000) if target == "POST /controllers" else \
            rng.randrange(10_000, 100_000)
        return json_case(rng, target, json.dumps({"cname": "L" * n, "name": "n" * n}).encode(),
                         True, "long strings")
    if v == 11:
        return json_case(rng, target, b'{"cname":"t","name":"t"}' + bytes(
            rng.randrange(256) for _ in range(rng.randrange(1, 100))), True, "trailing garbage")
    if v == 12:
        num = rng.choice([b"1e999999", b"-" + b"9" * 5000, b"0." + b"0" * 5000 + b"1",
                          b"1" * 20000, b"-", b"01", b"1.", b".5", b"1e", b"--1", b"NaN",
                          b"Infinity"])
        return json_case(rng, target, b'{"ID":' + num + b"}", False, "bad or huge number")
    n = rng.randrange(1000, 50000)
    body = b"{" + b",".join(b'"k%d":"v"' % i for i in range(n)) + b"}"
    return json_case(rng, target, body, True, f"{n} keys")


def range_check(data):
    def check(status, body, headers):
        if status != 206:
            return True, ""
        ctype = headers.get("content-type", "")
        if ctype.startswith("multipart/byteranges"):
            return b"Content-Range: bytes" in body, f"multipart, {len(body)} bytes"
        cr = headers.get("content-range", "")
        try:
            unit, range_spec = cr.split(" ", 1)
            span, total = range_spec.split("/")
            first, last = (int(x) for x in span.split("-"))
        except ValueError:
            return False, f"Content-Range {cr!r}"
        ok = total == str(FILE_SIZE) and body == data[first:last + 1]
        return ok, f"Content-Range {cr}, {len(body)} bytes"
    return check


def gen_range(rng, data):
    v = rng.randrange(10)
    big = lambda: rng.choice([10 ** rng.randrange(6, 40), 2 ** 63, 2 ** 63 - 1, 2 ** 64,  # noqa
                              FILE_SIZE, FILE_SIZE - 1, FILE_SIZE + 1])
    if v == 0:
        r = f"bytes={big()}-"
    elif v == 1:
        r = f"bytes={rng.randrange(FILE_SIZE)}-{big()}"
    elif v == 2:
        a = rng.randrange(1, FILE_SIZE)
        r = f"bytes={a}-{rng.randrange(a)}"
    elif v == 3:
        r = f"bytes=-{rng.choice([0, 1, big()])}"
    elif v == 4:
        n = rng.randrange(100, 20000)
        r = "bytes=" + ",".join(f"{i}-{i}" for i in range(n))
    elif v == 5:
        n = rng.randrange(100, 5000)
        r = "bytes=" + ",".join("0-" for _ in range(n))
    elif v == 6:
        r = rng.choice(["bits=0-1", "bytes 0-1", "bytes=--1", "bytes=0-1-2", "bytes=,,,,",
                        "bytes=a-b", "bytes=", "bytes=1", "=0-1", "bytes=0-1;x", "bytes=\x01",
                        "bytes=0x10-0x20", "bytes=+1-2", "bytes= 1 - 2 ", "BYTES=0-1",
                        "bytes=0-1,", "bytes=-", "bytes=99-1,0-0"])
    elif v == 7:
        n = rng.randrange(100_000, 1_000_000)
        r = "bytes=" + "9" * n + "-"
    elif v == 8:
        a = rng.randrange(FILE_SIZE)
        r = f"bytes={a}-{rng.randrange(a, FILE_SIZE + 10)}"
    else:
        r = f"bytes={rng.randrange(FILE_SIZE)}-{rng.randrange(FILE_SIZE)}," \
            f"{rng.randrange(FILE_SIZE)}-"
    extra = ""
    if rng.random() < 0.3:
        extra = rng.choice(["If-Range: garbage\r\n", "If-Range: \"etag\"\r\n",
                            "If-Modified-Since: not a date\r\n",
                            "If-Unmodified-Since: Mon, 99 Foo 9999 99:99:99 GMT\r\n",
                            "If-None-Match: ,,,\r\n", "If-Match: *\r\n",
                            "If-Range: Thu, 01 Jan 1970 00:00:00 GMT\r\n"])
    method = rng.choice(["GET", "GET", "HEAD"])
    c = Case("range", f"{method} /data.bin HTTP/1.1\r\n{H}Range: {r}\r\n{extra}\r\n"
             .encode("latin-1"), {"2xx", "304", "412", "416", "4xx"},
             range_check(data) if method == "GET" else None, note=f"range kind {v}")
    c.head = method == "HEAD"
    return c


def gen_websocket(rng):
    path = rng.choice(["/noti", "/discover"])
    good = {"Upgrade": "websocket", "Connection": "Upgrade",
            "Sec-WebSocket-Key": base64.b64encode(os.urandom(16)).decode(),
            "Sec-WebSocket-Version": "13"}
    v = rng.randrange(9)
    status = 400
    reason = b""
    if v == 0:
        good["Connection"] = rng.choice(["keep-alive", "upgrad", "", "close"])
        reason = b"websocket: the client is not using the websocket protocol: 'upgrade' token"
    elif v == 1:
        good["Upgrade"] = rng.choice(["websockets", "web socket", "h2c", "", "websocket;x"])
        reason = b"websocket: the client is not using the websocket protocol: 'websocket' token"
    elif v == 2:
        good["Sec-WebSocket-Version"] = rng.choice(["8", "12", "", "013", "13;x", "1 3", "14"])
        reason = b"websocket: unsupported version: 13 not found"
    elif v == 3:
        good["Origin"] = rng.choice(["http://evil.example", "http://127.0.0.1:3001", "::",
                                     "http://[::1", "null", "http://127.0.0.1:3000@evil"])
        status, reason = 403, b"websocket: request origin not allowed by "
    elif v == 4:
        good["Sec-WebSocket-Key"] = ""
        reason = b"websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing"
    elif v == 5:
        del good[rng.choice(list(good))]
        reason = b"websocket: "
    elif v == 6:
        head = f"POST {path} HTTP/1.1\r\n{H}" + "".join(f"{k}: {val}\r\n" for k, val in
                                                       good.items())
        return Case("websocket", (head + "Content-Length: 0\r\n\r\n").encode(), {"4xx"},
                    body_is(b""), note="POST to a feed")
    elif v == 7:
        head = f"GET {path} HTTP/1.1\r\n{H}" + "".join(f"{k}: {val}\r\n" for k, val in
                                                      good.items())
        frame = bytes([0x81, 0x85]) + os.urandom(4) + b"hello"
        # Sent before the 101 arrived: refused by closing (the server reads
        # the handshake and the frame together). Should the frame come in
        # separately, after the upgrade, the upgrade stands.
        return Case("websocket", head.encode() + b"\r\n" + frame, {"closed", "101"},
                    note="data before the handshake completed")
    elif v == 8 and rng.random() < 0.5:
        # A Connection value that is no clean token list: the token that
        # is followed by junk does not count.
        good["Connection"] = rng.choice(["Upgrade;x", "up grade", "Upgrade x", "\"Upgrade\""])
        reason = b"websocket: the client is not using the websocket protocol: 'upgrade' token"
    else:
        good["Sec-WebSocket-Version"] = "8"
        good["Connection"] = "close"
        reason = b"websocket: the client is not using the websocket protocol"
    head = f"GET {path} HTTP/1.1\r\n{H}" + "".join(f"{k}: {val}\r\n" for k, val in
                                                  good.items())
    phrase = {400: b"Bad Request\n", 403: b"Forbidden\n"}[status]

    def check(st, body):
        ok = st == status and body.startswith(phrase + reason)
        return ok, f"{st} {body[:120]!r}"
    return Case("websocket", (head + "\r\n").encode(), FOUR, check, note=f"check {v}")


TEMPLATES = [
    req("GET", "/devices"),
    req("POST", "/controllers", "", b'{"cname":"mut"}'),
    req("PUT", "/devices", "", b'{"did":"x"}'),
    req("PUT", "/services", "", b'{"name":"m","addr":"127.0.0.1:1"}'),
    req("POST", "/devices", "", b'{"cid":"nope","sname":"s"}'),
    req("GET", "/data.bin", "Range: bytes=0-99\r\n", b"", length=False),
    req("GET", "/services"),
    req("GET", "/devices"),
    req("POST", "/controllers", "Transfer-Encoding: chunked\r\n", b'5\r\n{"cna\r\n6\r\nme":1}\r\n0\r\n\r\n'),
    (f"GET /noti HTTP/1.1\r\n{H}Upgrade: websocket\r\nConnection: Upgrade\r\n"
     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode(),
]


def gen_mutation(rng):
    data = bytearray(rng.choice(TEMPLATES))
    for _ in range(rng.randrange(1, 9)):
        op = rng.randrange(3)
        i = rng.randrange(len(data))
        if op == 0:
            data[i] = rng.randrange(256)
        elif op == 1:
            data.insert(i, rng.randrange(256))
        elif len(data) > 1:
            del data[i]
    return Case("mutation", bytes(data), {"2xx", "3xx", "4xx", "505", "101", "closed", "304",
                                          "412", "416"}, note="mutated")


KINDS = [("request-line", 0.13), ("headers", 0.13), ("chunked", 0.12), ("json", 0.30),
         ("range", 0.12), ("websocket", 0.08), ("mutation", 0.12)]


def generate(count, seed, data):
    rng = random.Random(seed)
    cases = []
    for _ in range(count):
        x = rng.random()
        for kind, weight in KINDS:
            x -= weight
            if x < 0:
                break
        if kind == "request-line":
            cases.append(gen_request_line(rng))
        elif kind == "headers":
            cases.append(gen_headers(rng))
        elif kind == "chunked":
            cases.append(gen_chunked(rng))
        elif kind == "json":
            cases.append(gen_json(rng))
        elif kind == "range":
            cases.append(gen_range(rng, data))
        elif kind == "websocket":
            cases.append(gen_websocket(rng))
        else:
            cases.append(gen_mutation(rng))
    return cases


# ---------------------------------------------------------------- running a case

def parse_answer(data, head_only=False):
    """(status, headers, body) of the first answer in `data`, or None."""
    if not data.startswith(b"HTTP/1.1 ") or b"\r\n\r\n" not in data:
        return None
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    try:
        status = int(lines[0][9:12])
    except ValueError:
        return None
    headers = {}
    for line in lines[1:]:
        k, _, val = line.partition(b":")
        headers[k.strip().lower().decode("latin-1")] = val.strip().decode("latin-1")
    if head_only or status in (101, 204, 304):
        return status, headers, b""
    if "content-length" in headers:
        n = int(headers["content-length"])
        return (status, headers, rest[:n]) if len(rest) >= n else None
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            line, sep, rest = rest.partition(b"\r\n")
            if not sep:
                return None
            size = int(line.split(b";")[0], 16)
            if size == 0:
                return status, headers, body
            body += rest[:size]
            rest = rest[size + 2:]
    return status, headers, rest


def classify(status):
    if status in (101, 304, 412, 416, 505):
        return str(status)
    return f"{status // 100}xx"


def run_case(case):
    """Sends one case; (outcome, detail)."""
    s = socket.socket()
    s.settimeout(CASE_TIMEOUT)
    data = b""
    reset = False
    try:
        s.connect((fl.HOST, fl.PORT))
        try:
            s.sendall(case.data)
            s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server answered and closed before taking everything
        deadline = time.monotonic() + CASE_TIMEOUT
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(1 << 20)
            except ConnectionResetError:
                reset = True
                break
            if not chunk:
                break
            data += chunk
            if data.startswith(b"HTTP/1.1 101 "):
                break  # an upgrade: the feed stays open; nothing more to see
        else:
            return "hang", f"no end within {CASE_TIMEOUT} s, {len(data)} bytes"
    except socket.timeout:
        return "hang", f"no answer within {CASE_TIMEOUT} s, {len(data)} bytes"
    finally:
        s.close()
    if not data:
        return "closed", "reset" if reset else "eof"
    parsed = parse_answer(data, getattr(case, "head", False))
    if parsed is None:
        return "garbage", repr(data[:120])
    status, headers, body = parsed
    case.status = status
    case.body = body
    outcome = classify(status)
    if outcome not in case.allowed and not (outcome == "4xx" and "4xx" in case.allowed):
        return outcome, f"status {status}: {body[:120]!r}"
    if case.check:
        try:
            if case.kind == "range":
                ok, detail = case.check(status, body, headers)
            else:
                ok, detail = case.check(status, body)
        except Exception as e:
            ok, detail = False, f"check raised {e!r}"
        if not ok:
            return "wrong body", f"status {status}: {detail}"
    case.status = status
    case.body = body
    return outcome, str(status)


def registered_cid(case):
    """The cid of a registration answered 200, or None."""
    if getattr(case, "status", 0) != 200 or not case.body.startswith(b'{"ID":'):
        return None
    try:
        reply = json.loads(case.body)
    except ValueError:
        return None
    if "cid" in reply and reply.get("key") == reply["cid"]:
        return reply["cid"]
    return None


def main():
    fl.raise_nofile()
    res = fl.Results(f"bad-input campaign: {CASES} cases, seed {SEED}, {PASSES} passes")
    workdir = tempfile.mkdtemp(prefix="ym-faults-bad-")
    os.mkdir(os.path.join(workdir, "public"))
    data = random.Random(SEED).randbytes(FILE_SIZE)
    with open(os.path.join(workdir, "public", "data.bin"), "wb") as f:
        f.write(data)
    with open(os.path.join(workdir, "public", "index.html"), "w") as f:
        f.write("<!doctype html><title>console</title>\n")
    # A docker that lists no containers and refuses every launch.
    bindir = os.path.join(workdir, "bin")
    os.mkdir(bindir)
    with open(os.path.join(bindir, "docker"), "w") as f:
        f.write('#!/bin/sh\n[ "$2" = ls ] && exit 0\necho refused >&2\nexit 1\n')
    os.chmod(os.path.join(bindir, "docker"), 0o755)

    cases = generate(CASES, SEED, data)
    if ONLY:
        cases = [c for c in cases if c.kind in ONLY]
    sizes = sum(len(c.data) for c in cases)
    res.note(f"{len(cases)} cases generated, {sizes / 1e6:.1f} MB in all")
    server = fl.Server(directory=workdir, path_prefix=bindir)
    server.start()
    try:
        time.sleep(0.2)
        idle_fds = server.fds_without_store()
        idle_rss = server.rss_kib()
        idle_heap = server.heap_in_use_kib()
        outcomes = {}
        failures = []
        registered = set()
        stats_lock = threading.Lock()
        alive_checks = []
        passes = []

        def one(i):
            case = cases[i]
            outcome, detail = run_case(case)
            ok = outcome in case.allowed or (outcome == "4xx" and "4xx" in case.allowed)
            cid = registered_cid(case)
            with stats_lock:
                per = outcomes.setdefault(case.kind, {})
                per[outcome] = per.get(outcome, 0) + 1
                if not ok:
                    failures.append((i, case.kind, case.note, outcome, detail))
                if cid:
                    registered.add(cid)

        for n in range(PASSES):
            t0 = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
                for start in range(0, len(cases), 1000):
                    list(pool.map(one, range(start, min(start + 1000, len(cases)))))
                    r, t = fl.timed_http("GET", "/devices", timeout=30)
                    alive_checks.append((r.status, t))
            took = time.monotonic() - t0
            rss = server.rss_kib()
            passes.append((took, rss, server.heap_in_use_kib()))
            res.note(f"pass {n + 1}: {took:.1f} s, VmRSS {rss} KiB, heap in use "
                     f"{passes[-1][2]} KiB")

        for kind, _ in KINDS:
            per = outcomes.get(kind, {})
            res.note(f"{kind:12} {sum(per.values()):6} cases: " +
                     ", ".join(f"{k} {v}" for k, v in sorted(per.items())))
        for i, kind, note, outcome, detail in failures[:40]:
            res.note(f"FAILED case {i} ({kind}, {note}): {outcome}: {detail}")
        total = len(cases) * PASSES
        res.check("every case answered as allowed (4xx, a 2xx for valid input, 505 for another "
                  "major version, or a closed connection)", not failures,
                  f"{total - len(failures)} of {total} in "
                  f"{sum(p[0] for p in passes):.1f} s, {len(failures)} failed")
        res.check("the server stayed up", server.alive() and
                  all(s == 200 for s, _ in alive_checks),
                  f"{len(alive_checks)} liveness probes between batches of 1000, slowest "
                  f"{max(t for _, t in alive_checks) * 1000:.0f} ms")

        # Answering correctly afterwards.
        r = fl.http("GET", "/controllers", timeout=30)
        listed = {c["cid"] for c in json.loads(r.body)} if r.status == 200 else set()
        res.check("every registration answered 200 is listed, and nothing else",
                  listed == registered,
                  f"{len(registered)} registrations answered 200, {len(listed)} listed, "
                  f"{len(registered - listed)} missing")
        # Two broadcasts: the feeds that mutated handshakes opened, and that
        # were dropped, end at their first or second write.
        feed = fl.Feed("/noti")
        msgs = []
        for _ in range(2):
            fl.register_controller("after the campaign")
            msgs.append(json.loads(feed.message(5)))
        res.check("registration and broadcast work afterwards",
                  msgs == [{"Msg": "Added Controller"}] * 2, f"feed got {msgs}")
        r = fl.http("GET", "/data.bin")
        res.check("a static file is served whole", r.status == 200 and r.body == data,
                  f"{r.status}, {len(r.body)} bytes")
        r = fl.http("GET", "/data.bin", headers=[("Range", "bytes=1000-1999")])
        res.check("a range is served exactly", r.status == 206 and r.body == data[1000:2000],
                  f"{r.status}, {r.header('Content-Range')}")
        r = fl.http("PUT", "/devices", b'{"did":"none"}')
        res.check("an approval is refused as usual", r.status == 400 and
                  r.body == b"Wrong Device ID is Sended", f"{r.status} {r.body!r}")
        # The one feed open now is counted; a dropped feed is noticed only
        # at its next write.
        fds = fl.settle_fds(server, idle_fds + 1, timeout=5)
        res.check("descriptors back to the baseline (the store's pooled database handles "
                  "left out)", fds <= idle_fds + 1,
                  f"{idle_fds} before the campaign, {fds} after with one feed open; "
                  f"database handles {server.fd_total() - fds}")
        feed.close()
        hwm = server.status_kib("VmHWM")
        in_use = [t for _, _, t in passes]
        if idle_heap is not None and None not in in_use:
            # The heap in use, by the allocator's count: a leak of 1 KiB per
            # case would leave 12 MiB per pass behind; caches (the store's
            # page caches) may hold a few MiB more than on an idle server.
            limit = 8192
            res.check("memory in use back near its idle level after each pass",
                      max(in_use) - idle_heap <= limit,
                      f"heap in use {idle_heap} KiB idle, {in_use} KiB after each pass "
                      f"(limit +{limit} KiB); VmRSS {idle_rss} KiB idle, "
                      f"{[r for _, r, _ in passes]} KiB after each pass, peak {hwm} KiB: "
                      f"the arenas keep freed memory for reuse")
        else:
            # Without gdb: the first pass brings the allocator to the size it
            # keeps for reuse; growth over the later passes is a leak.
            first, last = passes[min(1, len(passes) - 1)][1], passes[-1][1]
            limit = max(8192, first // 10)
            res.check("memory does not grow from pass to pass (no growth per case)",
                      last - first <= limit,
                      f"VmRSS {idle_rss} KiB idle, after each pass "
                      f"{[r for _, r, _ in passes]} KiB (peak {hwm} KiB, limit +{limit} KiB)")
    finally:
        server.kill()
        shutil.rmtree(workdir, ignore_errors=True)
    res.finish()


if __name__ == "__main__":
    main()
