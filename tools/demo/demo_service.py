#!/usr/bin/env python3
"""The offline demo: everything the client needs to activate a key and connect, on loopback only.

    python3 tools/demo/demo_service.py --state-dir DIR [--emulator-port 18443] [--servers 3]
                                       [--target-port 0] [--check-names NAME,...]
                                       [--core build/tools/xray.exe] [--v2ray /usr/bin/v2ray]

In DIR it brings up, in this order:
  certs/       the test certificates (tools/service_emulator/make_certs.sh): one authority, trusted
               by the client (TAVRIX_SERVICE_CA) and by the cores (SSL_CERT_FILE), and one
               certificate for the service's names and the demo servers' names (demo-a.test, ...)
  servers      two or three real v2ray servers, VLESS over TLS, each on its own loopback port with
               its own server name. Each maps the target's name (demo.test) and the names of the
               local build's connectivity checks (cp.probe.test, gstatic.probe.test; see
               --check-names) to 127.0.0.1 in its own "dns" "hosts", so the target is reachable
               only through a server, and sends its traffic from its own loopback address
               (127.0.0.11, .12, ...), so the target can tell which server carried a request. They
               carry traffic to those names and to loopback only; anything else is refused. Logs:
               server-a.log, server-a.access.log, ...
  emulator/    the service emulator (tools/service_emulator) on --emulator-port (0: a free one)
               with the demo subscription: /sub/<user id> lists the servers' share links, with a
               "Subscription-Userinfo" header; /dl/ serves the stand-in core as "xray.exe", routing
               databases (geoip.dat, geosite.dat) made here and a placeholder wintun.dll, so the
               client's core download works offline. Requests: emulator/data/requests.jsonl
  the target   an HTTP server on --target-port (0: a free one): "/" is a page that says which demo
               server carried it (or that it came directly); "/bytes/N" is N bytes for traffic
               counters; "/generate_204" answers 204 with no body, as the connectivity-check
               endpoints the client's tunnel watchdog asks do.
               Requests: target_requests.jsonl, one JSON object a line {"path", "peer", "server"}.

Then it writes the ready file (--ready-file, default DIR/ready.json; written atomically):
  {"pid", "state_dir", "user_id", "key", "ca_file", "cert_dir",
   "emulator_port", "emulator_pid", "emulator_data_dir", "emulator_requests",
   "target_name", "target_port", "target_url", "check_url", "check_names", "target_requests",
   "servers": [{"name", "server_name", "port", "pid", "source_address", "share_link", "log",
                "access_log"}],
   "pids": [every process it started]}
and stays in the foreground until SIGINT or SIGTERM, when it stops every process it started by its
pid. Its children also get SIGTERM should this program die first (Linux parent-death signal).

About the connectivity checks: the local build's profile (src/profile/profile_local.cpp, the one
place they are written) names two check URLs on the target's default port of tools/run-client.sh,
"http://cp.probe.test:18480/generate_204" and "http://gstatic.probe.test:18480/generate_204". By
default the servers take their names from that file; --check-names gives others ("" for none).
The names are served whatever the target's port, but the client asks port 18480: with another
--target-port (TAVRIX_DEMO_TARGET_PORT) its checks fail through every server, so its watchdog
keeps switching servers while connected. "check_url" of the ready file is a check URL for this
target by the name demo.test; "check_names" are the names the servers resolve besides demo.test.

About the share links: the servers speak VLESS over TLS with certificates of the demo authority
for their own names, and the links say so ("security=tls" with that name as "sni"), as a real
subscription's TLS servers do.
"""

import argparse
import ctypes
import datetime
import http.server
import json
import os
import re
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
import urllib.parse

TOOLS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO_DIR = os.path.dirname(TOOLS_DIR)
EMULATOR_DIR = os.path.join(TOOLS_DIR, "service_emulator")

DEMO_USER_ID = "7a3d1e52-0c4b-4f6e-9b8a-2d5c6e7f8a90"
TARGET_NAME = "demo.test"
SERVER_LETTERS = "abc"

GIB = 1024 ** 3
START_PATIENCE_S = 20.0
STOP_PATIENCE_S = 5.0


def log(message):
    print(f"demo: {message}", file=sys.stderr, flush=True)


# ---- child processes ------------------------------------------------------------------------

PR_SET_PDEATHSIG = 1


def die_with_parent():
    """Runs in the child before exec: SIGTERM when this program ends first."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    except (OSError, AttributeError):
        pass


class Children:
    """The processes this program started, stopped by their pids."""

    def __init__(self):
        self.procs = []  # (label, Popen)

    def start(self, label, argv, log_path, env=None):
        with open(log_path, "ab") as out:
            # The children stay in this program's process group, so whoever started it can end
            # the whole group; they start before any thread of this program exists.
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                    env=env, preexec_fn=die_with_parent, close_fds=True)
        self.procs.append((label, proc))
        return proc

    def exited(self):
        return [(label, proc.returncode) for label, proc in self.procs if proc.poll() is not None]

    def stop_all(self):
        for label, proc in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + STOP_PATIENCE_S
        for label, proc in self.procs:
            try:
                proc.wait(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                log(f"{label} (pid {proc.pid}) did not stop on SIGTERM; killing it")
                proc.kill()
                proc.wait()
        self.procs = []


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_until_listening(proc, port, what, log_path):
    deadline = time.monotonic() + START_PATIENCE_S
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited at start (code {proc.returncode}):\n{tail(log_path)}")
        if listening(port):
            return
        time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on 127.0.0.1:{port} within {START_PATIENCE_S:.0f} s:\n{tail(log_path)}")


def tail(path, lines=20):
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def write_json_atomically(path, data):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False, indent=2)
    os.replace(temporary, path)


# ---- certificates ---------------------------------------------------------------------------


def make_certificates(cert_dir, server_names):
    result = subprocess.run(["bash", os.path.join(EMULATOR_DIR, "make_certs.sh"), cert_dir, "--add", *server_names],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"make_certs.sh failed:\n{result.stderr}")


# ---- VPN servers ----------------------------------------------------------------------------


class DemoServer:
    def __init__(self, index, letter, known_names):
        self.letter = letter
        self.known_names = known_names  # the names only the servers resolve, all to 127.0.0.1
        self.name = f"Демо {letter.upper()}"
        self.server_name = f"demo-{letter}.test"
        self.source_address = f"127.0.0.{11 + index}"
        self.port = 0
        self.proc = None
        self.log = ""
        self.access_log = ""

    def document(self, user_id, cert_dir):
        return {
            "log": {"loglevel": "warning", "access": self.access_log},
            # Only the servers know the target's names.
            "dns": {"hosts": {name: "127.0.0.1" for name in self.known_names}},
            "inbounds": [{
                "tag": "vless-in",
                "listen": "127.0.0.1",
                "port": self.port,
                "protocol": "vless",
                "settings": {"clients": [{"id": user_id}], "decryption": "none"},
                "streamSettings": {
                    "network": "tcp",
                    "security": "tls",
                    "tlsSettings": {"certificates": [{
                        "certificateFile": os.path.join(cert_dir, "server.pem"),
                        "keyFile": os.path.join(cert_dir, "server.key"),
                    }]},
                },
            }],
            # IPv4 only (the name could otherwise become "::1", where nothing listens), sent from
            # this server's own loopback address.
            "outbounds": [
                {"tag": "out", "protocol": "freedom", "sendThrough": self.source_address,
                 "settings": {"domainStrategy": "UseIPv4"}},
                {"tag": "refused", "protocol": "blackhole", "settings": {}},
            ],
            # The target's names and loopback only: nothing a demo user sends through a server leaves
            # the machine, and no other name is looked up.
            "routing": {"domainStrategy": "AsIs", "rules": [
                {"type": "field", "domain": [f"full:{name}" for name in self.known_names], "outboundTag": "out"},
                {"type": "field", "ip": ["127.0.0.0/8"], "outboundTag": "out"},
                {"type": "field", "network": "tcp,udp", "outboundTag": "refused"},
            ]},
        }

    def share_link(self, user_id):
        query = urllib.parse.urlencode([
            ("encryption", "none"), ("security", "tls"), ("sni", self.server_name), ("fp", "chrome"),
            ("type", "tcp"),
        ])
        return f"vless://{user_id}@127.0.0.1:{self.port}?{query}#{urllib.parse.quote(self.name)}"

    def start(self, children, state_dir, user_id, cert_dir, v2ray, wanted_port):
        self.log = os.path.join(state_dir, f"server-{self.letter}.log")
        self.access_log = os.path.join(state_dir, f"server-{self.letter}.access.log")
        # A free port can be taken by someone else before v2ray binds it; then another one.
        attempts = 1 if wanted_port else 3
        for attempt in range(attempts):
            self.port = wanted_port or free_port()
            config = os.path.join(state_dir, f"server-{self.letter}.json")
            write_json_atomically(config, self.document(user_id, cert_dir))
            self.proc = children.start(f"server {self.server_name}", [v2ray, "-config", config], self.log)
            try:
                wait_until_listening(self.proc, self.port, f"v2ray for {self.server_name}", self.log)
                return
            except RuntimeError:
                if attempt + 1 == attempts:
                    raise
                if self.proc.poll() is None:
                    self.proc.kill()
                self.proc.wait()


# ---- connectivity checks -------------------------------------------------------------------
#
# The client's tunnel watchdog asks the profile's two check URLs through the core and expects 204.
# The local profile's URLs are read from its source, so their names are written in one place.

LOCAL_PROFILE = os.path.join(REPO_DIR, "src", "profile", "profile_local.cpp")
CHECK_PATH = "/generate_204"


def profile_check_urls():
    """The URLs of ".connectivityCheckUrls = {...}" in the local profile."""
    try:
        with open(LOCAL_PROFILE, "r", encoding="utf-8") as f:
            match = re.search(r"\.connectivityCheckUrls\s*=\s*\{([^}]*)\}", f.read())
    except OSError as e:
        raise RuntimeError(f"cannot read the connectivity checks of the local build: {e}") from e
    urls = re.findall(r'"([^"]+)"', match.group(1)) if match else []
    if not urls:
        raise RuntimeError(f"no connectivityCheckUrls in {LOCAL_PROFILE}; give the names with --check-names")
    return urls


def check_names_and_ports(option):
    """The check names the servers resolve, and the ports the profile's URLs name (empty when the
    names come from --check-names)."""
    if option is not None:
        return [name.strip().lower() for name in option.split(",") if name.strip()], set()
    urls = [urllib.parse.urlsplit(url) for url in profile_check_urls()]
    return [url.hostname for url in urls], {url.port or 80 for url in urls}


# ---- routing databases ----------------------------------------------------------------------
#
# geoip.dat and geosite.dat are protobuf lists (v2ray's GeoIPList and GeoSiteList): records of
# field 1, each a category with a code (field 1) and its CIDRs or domains (field 2). The demo's
# lists name every category the client's documents use; their entries are test names and
# documentation addresses that never match real traffic, except "private", which holds the real
# private and loopback ranges. Both are padded to the sizes the client accepts as real databases.

MIN_GEOIP_BYTES = 102_400 + 4096
MIN_GEOSITE_BYTES = 512_000 + 4096

KNOWN_GEOIP = {"private", "ru"}
KNOWN_GEOSITE = {"private", "category-ads-all", "category-ru", "category-gov-ru"}

PRIVATE_RANGES = ["0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                  "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4", "::1/128", "fc00::/7", "fe80::/10"]


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field_bytes(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def cidr(text):
    address, prefix = text.split("/")
    packed = socket.inet_pton(socket.AF_INET6 if ":" in address else socket.AF_INET, address)
    return field_bytes(1, packed) + field_varint(2, int(prefix))


def geoip_entry(code, ranges):
    return field_bytes(1, field_bytes(1, code.upper().encode()) + b"".join(field_bytes(2, cidr(r)) for r in ranges))


DOMAIN_PLAIN, DOMAIN_SUFFIX, DOMAIN_FULL = 0, 2, 3


def geosite_entry(code, domains):
    body = field_bytes(1, code.upper().encode())
    for kind, value in domains:
        body += field_bytes(2, field_varint(1, kind) + field_bytes(2, value.encode()))
    return field_bytes(1, body)


def categories_in_sources():
    """Every "geoip:NAME" and "geosite:NAME" the client's sources name."""
    geoip, geosite = set(KNOWN_GEOIP), set(KNOWN_GEOSITE)
    pattern = re.compile(r'"(geoip|geosite):([A-Za-z0-9!._-]+)')
    source_dir = os.path.join(REPO_DIR, "src")
    for folder, _, files in os.walk(source_dir):
        for name in files:
            if not name.endswith((".cpp", ".h", ".html", ".js")):
                continue
            with open(os.path.join(folder, name), "r", encoding="utf-8", errors="replace") as f:
                for kind, category in pattern.findall(f.read()):
                    (geoip if kind == "geoip" else geosite).add(category.lower().lstrip("!"))
    return sorted(geoip), sorted(geosite)


def make_geodata(folder):
    geoip_codes, geosite_codes = categories_in_sources()
    entries = []
    for i, code in enumerate(geoip_codes):
        # One TEST-NET-2 address a category.
        entries.append(geoip_entry(code, PRIVATE_RANGES if code == "private" else [f"198.51.100.{1 + i % 250}/32"]))
    filler = [f"198.18.{i // 256}.{i % 256}/32" for i in range(256 * 128)]
    data = b"".join(entries)
    while len(data) < MIN_GEOIP_BYTES:
        data += geoip_entry(f"demo-filler-{len(data)}", filler[:8192])
    with open(os.path.join(folder, "geoip.dat"), "wb") as f:
        f.write(data)

    entries = []
    for code in geosite_codes:
        if code == "private":
            domains = [(DOMAIN_FULL, "localhost"), (DOMAIN_SUFFIX, "local"), (DOMAIN_SUFFIX, "lan")]
        else:
            domains = [(DOMAIN_SUFFIX, f"{code}.geodata.invalid")]
        entries.append(geosite_entry(code, domains))
    data = b"".join(entries)
    n = 0
    while len(data) < MIN_GEOSITE_BYTES:
        domains = [(DOMAIN_FULL, f"filler-{n + k:06d}.geodata.invalid") for k in range(4096)]
        data += geosite_entry(f"demo-filler-{n}", domains)
        n += 4096
    with open(os.path.join(folder, "geosite.dat"), "wb") as f:
        f.write(data)


# ---- the emulator and the subscription ------------------------------------------------------


def prepare_emulator_data(data_dir, user_id, servers, core):
    for sub in ("sub", "dl"):
        os.makedirs(os.path.join(data_dir, sub), exist_ok=True)
    body = "".join(server.share_link(user_id) + "\n" for server in servers)
    with open(os.path.join(data_dir, "sub", user_id), "w", encoding="utf-8") as f:
        f.write(body)
    expire = int((datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=30)).timestamp())
    with open(os.path.join(data_dir, "sub", user_id + ".userinfo"), "w", encoding="utf-8") as f:
        f.write(f"upload={GIB // 4}; download={3 * GIB // 2}; total={50 * GIB}; expire={expire}\n")

    dl = os.path.join(data_dir, "dl")
    if core and os.path.isfile(core):
        shutil.copyfile(core, os.path.join(dl, "xray.exe"))
    else:
        log(f"no stand-in core at {core!r}: /dl/xray.exe is not served (build the target tavrix_standin_core)")
    make_geodata(dl)
    with open(os.path.join(dl, "wintun.dll"), "wb") as f:
        f.write(b"placeholder wintun.dll: the simulated host has no TUN adapter\n")


def start_emulator(children, state_dir, port, cert_dir, data_dir):
    ready_file = os.path.join(state_dir, "emulator.ready.json")
    if os.path.exists(ready_file):
        os.remove(ready_file)
    log_path = os.path.join(state_dir, "emulator.log")
    proc = children.start("service emulator", [
        sys.executable, os.path.join(EMULATOR_DIR, "emulator.py"), "--port", str(port), "--data-dir", data_dir,
        "--cert-dir", cert_dir, "--ready-file", ready_file,
    ], log_path)
    deadline = time.monotonic() + START_PATIENCE_S
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            hint = f" (is port {port} taken? --emulator-port chooses another)" if port else ""
            raise RuntimeError(f"the service emulator exited at start{hint}:\n{tail(log_path)}")
        try:
            with open(ready_file, "r", encoding="utf-8") as f:
                return proc, int(json.load(f)["port"])
        except (OSError, ValueError, KeyError):
            time.sleep(0.05)
    raise RuntimeError(f"the service emulator did not start:\n{tail(log_path)}")


# ---- the target -----------------------------------------------------------------------------

FILLER_LINES = 600
MAX_BYTES = 64 * 1024 * 1024


class TargetHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TavrixDemoTarget/1.0"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.answer(with_body=True)

    def do_HEAD(self):
        self.answer(with_body=False)

    def answer(self, with_body):
        path = urllib.parse.urlsplit(self.path).path
        peer = self.client_address[0]
        server = self.server.by_source.get(peer)
        self.server.record({"path": path, "peer": peer, "server": server.server_name if server else None,
                            "host": self.headers.get("Host", ""), "time": time.time()})
        status, body, kind = target_answer(path, server)
        self.send_response(status)
        # A 204 has no body and, by HTTP's rules, no Content-Length.
        if status != 204:
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Tavrix-Demo-Server", server.server_name if server else "direct")
        self.end_headers()
        if with_body and body:
            self.wfile.write(body)


def target_answer(path, server):
    """(status, body, content type) of the target for a path."""
    if path == "/":
        return 200, page(server).encode("utf-8"), "text/html; charset=utf-8"
    if path == CHECK_PATH:
        return 204, b"", ""
    match = re.fullmatch(r"/bytes/(\d+)", path)
    if match and int(match.group(1)) <= MAX_BYTES:
        return 200, b"x" * int(match.group(1)), "application/octet-stream"
    return 404, "не найдено\n".encode("utf-8"), "text/plain; charset=utf-8"


def page(server):
    if server:
        heading = "Туннель работает"
        where = (f"Эта страница пришла через демо-сервер «{server.name}» ({server.server_name}, "
                 f"порт {server.port}).")
    else:
        heading = "Страница открыта напрямую"
        where = "Запрос пришёл не через демо-сервер: туннель в нём не участвовал."
    filler = "\n".join(f"строка {i:03d}: немного данных, чтобы счётчики трафика сдвинулись"
                       for i in range(FILLER_LINES))
    return f"""<!doctype html>
<html lang="ru">
<head><meta charset="utf-8"><title>Tavrix VPN — демо-страница</title></head>
<body>
<h1>{heading}</h1>
<p>{where}</p>
<p>Имя {TARGET_NAME} знают только демо-серверы, поэтому без туннеля эта страница не открывается.</p>
<details><summary>Данные для счётчиков</summary><pre>
{filler}
</pre></details>
</body>
</html>
"""


class TargetServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, servers, log_path):
        self.by_source = {server.source_address: server for server in servers}
        self.log_path = log_path
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", port), TargetHandler)

    def server_bind(self):
        # HTTPServer.server_bind would look the address up by name; no name query leaves here.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def record(self, entry):
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")


# ---- main -----------------------------------------------------------------------------------


def parse_ports(text, count):
    if not text:
        return [0] * count
    ports = [int(p) for p in text.split(",")]
    if len(ports) != count:
        raise SystemExit(f"--server-ports needs {count} ports")
    return ports


def main():
    parser = argparse.ArgumentParser(description="The offline demo of the Tavrix client, on loopback.")
    parser.add_argument("--state-dir", required=True, help="certificates, logs and the ready file go here")
    parser.add_argument("--ready-file", default="", help="default: STATE/ready.json")
    parser.add_argument("--emulator-port", type=int, default=18443, help="0 picks a free port")
    parser.add_argument("--servers", type=int, default=3, choices=range(1, len(SERVER_LETTERS) + 1))
    parser.add_argument("--server-ports", default="", help="comma-separated; default: free ports")
    parser.add_argument("--target-port", type=int, default=0,
                        help="0 picks a free port; the local build's connectivity checks ask 18480, so with "
                             "another port they fail through every server (the demo still works, but the "
                             "client's watchdog keeps switching servers)")
    parser.add_argument("--check-names", default=None,
                        help="comma-separated names the servers resolve to the target besides demo.test; "
                             "default: the names of the local build's connectivity checks "
                             "(connectivityCheckUrls in src/profile/profile_local.cpp); \"\" for none")
    parser.add_argument("--user-id", default=DEMO_USER_ID)
    parser.add_argument("--core", default=os.path.join(REPO_DIR, "build", "tools", "xray.exe"),
                        help="the stand-in core served as xray.exe")
    parser.add_argument("--v2ray", default=os.environ.get("TAVRIX_V2RAY") or "/usr/bin/v2ray")
    args = parser.parse_args()

    state_dir = os.path.abspath(args.state_dir)
    os.makedirs(state_dir, exist_ok=True)
    ready_path = os.path.abspath(args.ready_file) if args.ready_file else os.path.join(state_dir, "ready.json")
    if os.path.exists(ready_path):
        os.remove(ready_path)
    cert_dir = os.path.join(state_dir, "certs")
    data_dir = os.path.join(state_dir, "emulator", "data")
    target_log = os.path.join(state_dir, "target_requests.jsonl")

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    children = Children()
    target = None
    try:
        check_names, check_ports = check_names_and_ports(args.check_names)
        servers = [DemoServer(i, SERVER_LETTERS[i], [TARGET_NAME, *check_names]) for i in range(args.servers)]
        make_certificates(cert_dir, [s.server_name for s in servers])
        for server, port in zip(servers, parse_ports(args.server_ports, len(servers))):
            server.start(children, state_dir, args.user_id, cert_dir, args.v2ray, port)
        prepare_emulator_data(data_dir, args.user_id, servers, args.core)
        emulator, emulator_port = start_emulator(children, state_dir, args.emulator_port, cert_dir, data_dir)

        # Threads only now: the children above are started with a pre-exec hook.
        target = TargetServer(args.target_port, servers, target_log)
        threading.Thread(target=target.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
        target_port = target.server_address[1]
        if check_ports and check_ports != {target_port}:
            log(f"the client's connectivity checks ask port {', '.join(map(str, sorted(check_ports)))}, the target "
                f"listens on {target_port}: they will fail while connected")

        ready = {
            "pid": os.getpid(),
            "state_dir": state_dir,
            "user_id": args.user_id,
            "key": args.user_id,
            "ca_file": os.path.join(cert_dir, "ca.pem"),
            "cert_dir": cert_dir,
            "emulator_port": emulator_port,
            "emulator_pid": emulator.pid,
            "emulator_data_dir": data_dir,
            "emulator_requests": os.path.join(data_dir, "requests.jsonl"),
            "target_name": TARGET_NAME,
            "target_port": target_port,
            "target_url": f"http://{TARGET_NAME}:{target_port}/",
            "check_url": f"http://{TARGET_NAME}:{target_port}{CHECK_PATH}",
            "check_names": check_names,
            "target_requests": target_log,
            "servers": [{"name": s.name, "server_name": s.server_name, "port": s.port, "pid": s.proc.pid,
                         "source_address": s.source_address, "share_link": s.share_link(args.user_id),
                         "log": s.log, "access_log": s.access_log} for s in servers],
            "pids": [proc.pid for _, proc in children.procs],
        }
        write_json_atomically(ready_path, ready)
        log(f"ready: key {args.user_id}, service on 127.0.0.1:{emulator_port}, "
            f"servers on {', '.join(str(s.port) for s in servers)}, page {ready['target_url']}")

        reported = set()
        while not stop.wait(0.5):
            for label, code in children.exited():
                if label not in reported:
                    reported.add(label)
                    log(f"{label} ended by itself (code {code}); the rest keeps running")
        return 0
    except RuntimeError as e:
        log(str(e))
        return 1
    finally:
        if target:
            target.shutdown()
            target.server_close()
        children.stop_all()
        try:
            os.remove(ready_path)
        except OSError:
            pass
        log("stopped")


if __name__ == "__main__":
    sys.exit(main())
