#!/usr/bin/env python3
"""The Tavrix service on loopback: an HTTPS server for the local build and the tests.

It serves the service's endpoints from a data folder:
  /sub/<id>, /json/<id>   subscription bodies: DATA/sub/<id>, DATA/json/<id>; the optional file
                          <id>.userinfo next to a body holds its "Subscription-Userinfo" header
  /dl/<file>              files of DATA/dl (version.json among them; a default one that offers
                          no update and lists the SHA-256 of the core files of DATA/dl under
                          "core_files" is served when the folder has none)
  /dl/<file>.sig          the detached signature of what /dl/<file> serves, made with the local
                          build's test key (tools/update_signing), unless DATA/dl/<file>.sig exists,
                          which is then served as it is
  /api/ping               an empty answer with a "Date" header (HEAD or GET)
  /api/stats/ping         the install ping; answered "ok"

and, under any of its names, the three outside sources of the client's public-address check,
which all report the same caller (see "ip_echo" below):
  /?lang=ru               IP-echo A: {"success", "ip", "country" (in Russian), "city", "connection": {"isp"}}
  /json                   IP-echo B: {"ip", "city", "country" (two-letter code), "org"}
  /cdn-cgi/trace          the trace page: "name=value" lines with "ip=" and "loc=" (the code)

Every request is appended to a log (one JSON object per line) so tests can see what arrived,
including the TLS server name the client asked for.

Scenarios change answers while it runs. The scenario file (JSON) is re-read whenever it
changes; write it atomically (a temporary file renamed into place):
  {
    "paths": {                        exact path, or a prefix ending in "*"
      "/sub/a":  {"delay_headers_ms": 500},          wait before the status line
      "/dl/b":   {"delay_body_ms": 500},              headers first, then wait before the body
      "/dl/c":   {"chunk_delay_ms": 50},              the body in small pieces, waiting between them
      "/sub/d":  {"status": 503, "body": "down"},     another status (and body)
      "/dl/e":   {"oversize_bytes": 2000000, "content_length": false},
                                                      a generated body; false: chunked, no length
      "/dl/f":   {"redirect": "https://app.tavrix.test/dl/g", "redirect_status": 301},
      "/dl/h":   {"redirect_chain": 5},               5 redirects to itself, then the real answer
      "/dl/i":   {"malformed": "garbage"},            also "empty", "truncated", "bad_status"
      "/sub/j":  {"truncate_body_bytes": 10},         the real headers and length, then 10 bytes and close
      "/api/ping": {"date_offset_s": -120},           or {"date": "<HTTP date text>"}
      "/x":      {"headers": {"Name": "value"}, "body": "text" or "body_base64": "..."}
    },
    "tls": {"certificate": "wrong-name", "handshake_delay_ms": 300},
    "ip_echo": {"ip": "198.51.100.7", "country_code": "RU", "city": "Москва", "isp": "Rostelecom"},
                                      the caller the sources report (each key optional; the default
                                      is 203.0.113.77 in Frankfurt, DE, at Hetzner); "success": false
                                      makes IP-echo A refuse, as it does for an address it cannot place
    "ip_echo_a": {...}, "ip_echo_b": {...}, "ip_echo_trace": {...}
                                      the same keys for one source only, over "ip_echo"
  }
Failure and slowness of a source are path scenarios like any other: {"paths": {"/json":
{"status": 503}}}, {"paths": {"/": {"delay_headers_ms": 5000}}}.

New endpoints are one decorated function each (see @route below).
"""

import argparse
import base64
import hashlib
import email.utils
import json
import os
import re
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_VERSION_MANIFEST = {
    "pc": {
        "version": "1.0.185",
        "version_code": 185,
        "download_url": "",
        "changelog": "",
        "sha256": "",
    }
}

CHUNK = 64 * 1024

CORE_FILES = ("xray.exe", "wintun.dll", "tavrix.zip", "geoip.dat", "geosite.dat")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "update_signing"))
import update_signing  # noqa: E402


class Answer:
    """What an endpoint answers, before scenarios and the wire."""

    def __init__(self, status=200, body=b"", headers=None, content_type="application/octet-stream"):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.headers = dict(headers or {})
        self.headers.setdefault("Content-Type", content_type)


# ---- endpoints -------------------------------------------------------------------------------

ROUTES = []


def route(pattern, methods=("GET", "HEAD")):
    """Registers an endpoint: fn(service, request, *groups) -> Answer."""

    def register(fn):
        ROUTES.append((re.compile(pattern), set(methods), fn))
        return fn

    return register


def safe_name(name):
    return name and not name.startswith(".") and "/" not in name and "\\" not in name


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


@route(r"^/(sub|json)/([^/]+)$")
def subscription(service, request, kind, sub_id):
    if not safe_name(sub_id):
        return Answer(404, "not found\n", content_type="text/plain")
    folder = os.path.join(service.data_dir, kind)
    body = read_file(os.path.join(folder, sub_id))
    if body is None:
        return Answer(404, "subscription not found\n", content_type="text/plain")
    headers = {}
    userinfo = read_file(os.path.join(folder, sub_id + ".userinfo"))
    if userinfo is not None:
        headers["Subscription-Userinfo"] = userinfo.decode("utf-8").strip()
    kind_type = "application/json" if kind == "json" else "text/plain; charset=utf-8"
    return Answer(200, body, headers, content_type=kind_type)


def default_version_manifest(dl_dir):
    manifest = dict(DEFAULT_VERSION_MANIFEST)
    files = {}
    for name in CORE_FILES:
        data = read_file(os.path.join(dl_dir, name))
        if data is not None:
            files[name] = hashlib.sha256(data).hexdigest()
    manifest["core_files"] = files
    return json.dumps(manifest, sort_keys=True).encode("utf-8")


def download_body(service, name):
    dl_dir = os.path.join(service.data_dir, "dl")
    body = read_file(os.path.join(dl_dir, name))
    if body is None and name == "version.json":
        body = default_version_manifest(dl_dir)
    return body


@route(r"^/dl/([^/]+)$")
def download(service, request, name):
    if not safe_name(name):
        return Answer(404, "not found\n", content_type="text/plain")
    body = download_body(service, name)
    if body is None and name.endswith(".sig"):
        signed = download_body(service, name[: -len(".sig")])
        if signed is not None:
            body = update_signing.sign_bytes(signed).encode("ascii")
    if body is None:
        return Answer(404, "file not found\n", content_type="text/plain")
    kind = "application/json" if name.endswith(".json") else "application/octet-stream"
    return Answer(200, body, content_type=kind)


@route(r"^/api/ping$")
def clock_ping(service, request):
    return Answer(200, b"", content_type="text/plain")


@route(r"^/api/stats/ping$")
def install_ping(service, request):
    return Answer(200, "ok", content_type="text/plain")


DEFAULT_IP_ECHO = {
    "success": True,
    "ip": "203.0.113.77",
    "country_code": "DE",
    "city": "Франкфурт-на-Майне",
    "isp": "Hetzner Online GmbH",
}

# Country names as IP-echo A gives them for "lang=ru".
RUSSIAN_COUNTRY_NAMES = {"DE": "Германия", "NL": "Нидерланды", "RU": "Россия", "US": "США", "FI": "Финляндия"}


def ip_echo_caller(service, source):
    """The caller as one source reports it: the defaults, then "ip_echo", then "ip_echo_<source>"."""
    scenarios = service.scenarios.current()
    caller = dict(DEFAULT_IP_ECHO)
    caller.update(scenarios.get("ip_echo", {}))
    caller.update(scenarios.get("ip_echo_" + source, {}))
    return caller


@route(r"^/$", methods=("GET",))
def ip_echo_a(service, request):
    caller = ip_echo_caller(service, "a")
    if not caller["success"]:
        body = {"success": False, "message": "Reserved range"}
    else:
        code = caller["country_code"]
        body = {
            "ip": caller["ip"],
            "success": True,
            "type": "IPv4",
            "country": caller.get("country", RUSSIAN_COUNTRY_NAMES.get(code, code)),
            "country_code": code,
            "city": caller["city"],
            "connection": {"asn": 24940, "org": caller["isp"], "isp": caller["isp"]},
        }
    return Answer(200, json.dumps(body, ensure_ascii=False), content_type="application/json; charset=utf-8")


@route(r"^/json$", methods=("GET",))
def ip_echo_b(service, request):
    caller = ip_echo_caller(service, "b")
    body = {
        "ip": caller["ip"],
        "city": caller["city"],
        "country": caller["country_code"],
        "org": "AS24940 " + caller["isp"],
        "timezone": "Europe/Berlin",
    }
    return Answer(200, json.dumps(body, ensure_ascii=False), content_type="application/json; charset=utf-8")


@route(r"^/cdn-cgi/trace$", methods=("GET",))
def ip_trace(service, request):
    caller = ip_echo_caller(service, "trace")
    host = request.headers.get("Host", "")
    lines = ["fl=29f1", "h=" + host, "ip=" + caller["ip"], "ts=%.3f" % time.time(), "visit_scheme=https",
             "uag=" + request.headers.get("User-Agent", ""), "colo=FRA", "sliver=none", "http=http/1.1",
             "loc=" + caller["country_code"], "tls=TLSv1.3", "sni=plaintext", "warp=off", "gateway=off"]
    return Answer(200, "\n".join(lines) + "\n", content_type="text/plain")


# ---- scenarios -------------------------------------------------------------------------------


class Scenarios:
    """The scenario file, re-read whenever it changes; a file that does not parse keeps the last
    good scenarios (and says so on standard error)."""

    def __init__(self, path):
        self.path = path
        self._lock = threading.Lock()
        self._stamp = None
        self._data = {}

    def current(self):
        with self._lock:
            try:
                st = os.stat(self.path) if self.path else None
                stamp = (st.st_ino, st.st_mtime_ns, st.st_size) if st else None
            except FileNotFoundError:
                stamp = None
            if stamp != self._stamp:
                self._stamp = stamp
                self._data = self._load() if stamp else {}
            return self._data

    def _load(self):
        try:
            with open(self.path, "r", encoding="utf-8") as f:
                data = json.load(f)
            if not isinstance(data, dict):
                raise ValueError("the scenario file must hold a JSON object")
            return data
        except (OSError, ValueError) as e:
            print(f"emulator: scenario file {self.path} ignored: {e}", file=sys.stderr, flush=True)
            return self._data

    def for_path(self, path):
        paths = self.current().get("paths", {})
        if path in paths:
            return paths[path]
        best = None
        for key in paths:
            if key.endswith("*") and path.startswith(key[:-1]):
                if best is None or len(key) > len(best):
                    best = key
        return paths[best] if best else {}

    def tls(self):
        return self.current().get("tls", {})


# ---- the server ------------------------------------------------------------------------------


class Service:
    def __init__(self, data_dir, scenarios, log_path):
        self.data_dir = data_dir
        self.scenarios = scenarios
        self.log_path = log_path
        self._log_lock = threading.Lock()

    def log_request(self, entry):
        if not self.log_path:
            return
        line = json.dumps(entry, ensure_ascii=False)
        with self._log_lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(line + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TavrixServiceEmulator/1.0"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            super().log_message(fmt, *args)

    def do_GET(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def dispatch(self):
        self.close_connection = True
        parsed = urllib.parse.urlsplit(self.path)
        path, query = parsed.path, parsed.query
        service = self.server.service
        service.log_request({
            "method": self.command,
            "path": path,
            "query": query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "sni": getattr(self.connection, "tavrix_sni", None),
            "time": time.time(),
        })
        scenario = service.scenarios.for_path(path)
        try:
            self.answer(service, scenario, path, query)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            pass  # the client went away, as clients that refuse an answer do

    def answer(self, service, scenario, path, query):
        delay = scenario.get("delay_headers_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        malformed = scenario.get("malformed")
        if malformed:
            self.write_malformed(malformed)
            return
        answer = self.scenario_answer(scenario, path, query) or self.endpoint_answer(service, path)
        answer.headers.update(scenario.get("headers", {}))
        if "oversize_bytes" in scenario:
            self.write_generated(answer, scenario)
        else:
            self.write_answer(answer, scenario)

    def scenario_answer(self, scenario, path, query):
        hops = scenario.get("redirect_chain", 0)
        if hops:
            hop = int(urllib.parse.parse_qs(query).get("hop", ["0"])[0])
            if hop < hops:
                return redirect_answer(scenario, f"{path}?hop={hop + 1}")
        elif "redirect" in scenario:
            return redirect_answer(scenario, scenario["redirect"])
        body = scenario_body(scenario)
        if "status" in scenario or body is not None:
            return Answer(scenario.get("status", 200), body or b"", content_type="text/plain")
        return None

    def endpoint_answer(self, service, path):
        for pattern, methods, fn in ROUTES:
            match = pattern.match(path)
            if match:
                if self.command not in methods:
                    return Answer(405, "method not allowed\n", content_type="text/plain")
                return fn(service, self, *match.groups())
        return Answer(404, "not found\n", content_type="text/plain")

    def start_answer(self, answer, scenario, length):
        self.send_response_only(answer.status)
        self.send_header("Server", self.server_version)
        self.send_header("Date", answer_date(scenario))
        for name, value in answer.headers.items():
            self.send_header(name, value)
        if length is None:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()

    def write_answer(self, answer, scenario):
        chunked = scenario.get("content_length", True) is False
        self.start_answer(answer, scenario, None if chunked else len(answer.body))
        if self.command == "HEAD":
            return
        self.pause(scenario.get("delay_body_ms", 0))
        if "truncate_body_bytes" in scenario:
            # The announced length, then only part of the body and the connection closed.
            self.wfile.write(answer.body[:int(scenario["truncate_body_bytes"])])
            self.wfile.flush()
            self.close_connection = True
            return
        piece = CHUNK
        if scenario.get("chunk_delay_ms"):
            piece = max(1, int(scenario.get("chunk_size", 16)))
        for start in range(0, len(answer.body), piece):
            if start:
                self.pause(scenario.get("chunk_delay_ms", 0))
            self.write_piece(answer.body[start:start + piece], chunked)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def write_generated(self, answer, scenario):
        """A body of the given size made of one repeated byte, streamed, with or without length."""
        total = int(scenario["oversize_bytes"])
        chunked = scenario.get("content_length", True) is False
        self.start_answer(answer, scenario, None if chunked else total)
        if self.command == "HEAD":
            return
        block = b"x" * CHUNK
        sent = 0
        while sent < total:
            piece = block[:min(CHUNK, total - sent)]
            self.write_piece(piece, chunked)
            sent += len(piece)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def write_piece(self, piece, chunked):
        if chunked:
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
        else:
            self.wfile.write(piece)
        self.wfile.flush()

    def write_malformed(self, kind):
        if kind == "garbage":
            self.wfile.write(b"\x00\x01 this is not HTTP \xff\xfe\r\n\r\n")
        elif kind == "bad_status":
            self.wfile.write(b"HTTP/1.1 abc Nonsense\r\nContent-Length: 0\r\n\r\n")
        elif kind == "truncated":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nonly a little")
        # "empty": close without a word
        self.wfile.flush()

    def pause(self, ms):
        if ms:
            time.sleep(ms / 1000.0)


def redirect_answer(scenario, location):
    return Answer(scenario.get("redirect_status", 302), b"", {"Location": location}, content_type="text/plain")


def scenario_body(scenario):
    if "body_base64" in scenario:
        return base64.b64decode(scenario["body_base64"])
    if "body" in scenario:
        return scenario["body"].encode("utf-8")
    return None


def answer_date(scenario):
    if "date" in scenario:
        return scenario["date"]
    return email.utils.formatdate(time.time() + scenario.get("date_offset_s", 0), usegmt=True)


class TlsServer(ThreadingHTTPServer):
    """HTTPS with the handshake done on each connection's own thread, so a slow or silent client
    never holds up the others. The certificate is chosen per handshake from the scenarios."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, service, cert_dir, verbose):
        self.service = service
        self.verbose = verbose
        self.contexts = {
            "default": tls_context(cert_dir, "server"),
            "wrong-name": tls_context(cert_dir, "wrong"),
        }
        for context in self.contexts.values():
            context.sni_callback = self.choose_certificate
        super().__init__(address, Handler)

    def server_bind(self):
        # HTTPServer.server_bind would look the bound address up by name; nothing here may send
        # a name query.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def get_request(self):
        sock, address = self.socket.accept()
        tls = self.contexts["default"].wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return tls, address

    def finish_request(self, request, client_address):
        settings = self.service.scenarios.tls()
        delay = settings.get("handshake_delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        try:
            request.settimeout(30)
            request.do_handshake()
        except (OSError, ssl.SSLError):
            return
        super().finish_request(request, client_address)

    def choose_certificate(self, ssl_socket, server_name, _context):
        ssl_socket.tavrix_sni = server_name
        wanted = self.service.scenarios.tls().get("certificate", "default")
        ssl_socket.context = self.contexts.get(wanted, self.contexts["default"])

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def tls_context(cert_dir, base):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(os.path.join(cert_dir, base + ".pem"), os.path.join(cert_dir, base + ".key"))
    return context


def write_ready_file(path, port):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump({"port": port, "pid": os.getpid()}, f)
    os.replace(temporary, path)


def main():
    parser = argparse.ArgumentParser(description="The Tavrix service on loopback (HTTPS).")
    parser.add_argument("--port", type=int, default=18443, help="0 picks a free port (see --ready-file)")
    parser.add_argument("--bind", default="127.0.0.1", help="a loopback address")
    parser.add_argument("--data-dir", required=True)
    parser.add_argument("--cert-dir", required=True, help="the folder make_certs.sh filled")
    parser.add_argument("--scenario-file", default="")
    parser.add_argument("--log-file", default="", help="default: DATA/requests.jsonl")
    parser.add_argument("--ready-file", default="", help="written with the port once it listens")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    if not args.bind.startswith("127.") and args.bind != "::1":
        parser.error("the emulator only listens on loopback")
    log_path = args.log_file or os.path.join(args.data_dir, "requests.jsonl")
    service = Service(args.data_dir, Scenarios(args.scenario_file), log_path)
    server = TlsServer((args.bind, args.port), service, args.cert_dir, args.verbose)
    port = server.server_address[1]
    if args.ready_file:
        write_ready_file(args.ready_file, port)
    print(f"emulator: listening on https://{args.bind}:{port}", file=sys.stderr, flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
