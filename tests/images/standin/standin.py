#!/usr/bin/python3
"""Stand-in for the platform's own images, parameterised by /standin/image.json.

Kinds:
  service     a platform service: describes itself, renders its config, serves health, runs its jobs
  deployer    the plugin engine: serves health and logs a heartbeat
  objectstore an S3-like store on RUSTFS_ADDRESS: buckets as folders under RUSTFS_VOLUMES
  storageinit creates the buckets and user of /workspace/config.yaml in the object store
  identity    the identity server of a hub that runs its own coordination server: describes itself,
              prepares its database, serves health and a discovery document that follows the request
  server      any other long-running companion: serves health on its port and logs a heartbeat
"""
# Most runs of an image only describe it or render one file: the modules that serve HTTP, fetch,
# hash or read YAML are imported where they are used, so that those runs do not load them.
import json
import os
import signal
import sys
import time

IMAGE = json.load(open("/standin/image.json"))
NAME = IMAGE["name"]
VERSION = IMAGE.get("version", "")


def log(text):
    print(f"{NAME} {VERSION}: {text}", flush=True)


def fail(text, code=1):
    print(f"{NAME}: {text}", file=sys.stderr, flush=True)
    sys.exit(code)


def read_yaml(path):
    import yaml

    try:
        with open(path) as f:
            value = yaml.safe_load(f)
    except FileNotFoundError:
        return None
    except yaml.YAMLError as e:
        fail(f"{path} is not YAML: {e}")
    return value


def retry(attempt, seconds=60.0, every=0.1):
    """Calls attempt() until it answers something true or the time is up; the last answer."""
    deadline = time.monotonic() + seconds
    while True:
        answer = attempt()
        if answer or time.monotonic() >= deadline:
            return answer
        time.sleep(every)


def merge(base, top):
    if isinstance(base, dict) and isinstance(top, dict):
        out = dict(base)
        for k, v in top.items():
            out[k] = merge(base.get(k), v)
        return out
    return top


def on_term(*_):
    log("stopping")
    sys.exit(0)


class Handler:
    """What the servers answer; serve() joins it with the standard library's request handler."""
    health_paths = ("/health",)
    health_status = 200

    def log_message(self, fmt, *args):
        log("request " + (fmt % args))

    def reply(self, status, body=b"", kind="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def is_health(self):
        # The gateway passes /<host>/... on unchanged, so the health path may follow one prefix.
        path = self.path.split("?")[0]
        if path in self.health_paths:
            return True
        rest = path[1:].partition("/")[2]
        return bool(rest) and "/" + rest in self.health_paths

    def do_GET(self):
        if self.is_health():
            body = json.dumps({"status": "ok", "name": NAME, "version": VERSION}).encode()
            return self.reply(self.health_status, body)
        self.reply(404, b'{"error":"not found"}')

    do_HEAD = do_GET


def heartbeat(seconds):
    n = 0
    while True:
        time.sleep(seconds)
        n += 1
        log(f"heartbeat {n}")


def serve(port, handler=Handler, tick=None):
    import http.server
    import socketserver
    import threading

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    server = Server(("0.0.0.0", port), type(handler.__name__, (handler, http.server.BaseHTTPRequestHandler), {}))
    log(f"listening on :{port}")
    if tick:
        threading.Thread(target=heartbeat, args=(tick,), daemon=True).start()
    server.serve_forever()


def tick_seconds():
    value = os.environ.get("STANDIN_TICK", str(IMAGE.get("tick", "")))
    return float(value) if value else None


# --- service -----------------------------------------------------------------------------------

def service_config():
    return read_yaml("/workspace/config.yaml") or {}


def service_render():
    import urllib.parse

    import yaml

    facts = read_yaml("/hub/facts.yaml")
    if facts is None:
        fail("no facts at /hub/facts.yaml")
    overrides = read_yaml("/hub/overrides.yaml") or {}
    if not isinstance(overrides, dict):
        fail("/hub/overrides.yaml is not a mapping")
    refusal = overrides.pop("standin_refuse", None)
    if refusal:
        fail(str(refusal), 78)
    if not isinstance(facts, dict):
        fail("/hub/facts.yaml is not a mapping")
    # The port comes from the service's own address in the facts, the database from its main entry.
    port = IMAGE.get("port", 8080)
    me = facts.get("me") if isinstance(facts.get("me"), dict) else {}
    try:
        port = urllib.parse.urlsplit(str(me.get("url", ""))).port or port
    except ValueError:
        fail(f"the facts give a malformed url: {me.get('url')}", 78)
    config = {"service": NAME, "release": VERSION, "port": port}
    config.update(IMAGE.get("settings", {}))
    databases = facts.get("databases") if isinstance(facts.get("databases"), dict) else {}
    db = databases.get("main") or next(iter(databases.values()), None)
    if isinstance(db, dict):
        config["database"] = {"host": db.get("host"), "port": db.get("port") or 5432, "name": db.get("name"),
                              "user": db.get("username"), "password": db.get("password")}
    config["facts"] = facts
    config = merge(config, overrides)
    sys.stdout.write(yaml.safe_dump(config, sort_keys=False))


def service_serve(debug):
    config = service_config()
    port = int(config.get("port", IMAGE.get("port", 8080)))
    # The gateway's own checks ask /ht whatever the contract offers; `health_status` in the
    # configuration (an override) makes the health paths answer badly.
    Handler.health_paths = (IMAGE["description"].get("offers", {}).get("health") or "/health", "/ht")
    Handler.health_status = int(config.get("health_status", 200))
    if debug:
        log("debug mode")
    serve(port, Handler, tick_seconds())


def service_plan():
    print(f"{NAME} {VERSION}")
    print("Planned operations:")
    for m in IMAGE.get("migrations", []):
        print(m)
        print(f"    apply {m}")
    print("")


def psql(db, sql):
    import subprocess

    env = dict(os.environ, PGPASSWORD=str(db.get("password", "")))
    args = ["psql", "-h", str(db["host"]), "-p", str(db.get("port", 5432)), "-U", str(db["user"]),
            "-d", str(db["name"]), "-v", "ON_ERROR_STOP=1", "-qAt", "-c", sql]
    return subprocess.run(args, env=env, capture_output=True, text=True)


def create_table_when_up(db, table):
    """Creates the table once the database answers; ends the run when it never does."""
    tries = []

    def create():
        tries.append(psql(db, f"CREATE TABLE IF NOT EXISTS {table} (name text PRIMARY KEY)"))
        return tries[-1].returncode == 0

    if not retry(create):
        fail(f"the database did not answer: {tries[-1].stderr.strip()}")


def service_migrate():
    db = service_config().get("database")
    migrations = IMAGE.get("migrations", [])
    if isinstance(db, dict) and all(k in db for k in ("host", "user", "name")):
        create_table_when_up(db, "standin_migrations")
        for m in migrations:
            if m == IMAGE.get("failing_migration"):
                # A release whose migration breaks: it asks for a column that is not there.
                r = psql(db, "SELECT applied_by FROM standin_migrations")
                fail(f"migration {m} failed: {r.stderr.strip()}")
            r = psql(db, f"INSERT INTO standin_migrations VALUES ('{m}') ON CONFLICT DO NOTHING")
            if r.returncode != 0:
                fail(f"migration {m} failed: {r.stderr.strip()}")
    log(f"applied {len(migrations)} migrations")


def service_superuser():
    """Makes an admin account from the variables a `superuser` job is given."""
    import hashlib

    user = os.environ.get("DJANGO_SUPERUSER_USERNAME")
    password = os.environ.get("DJANGO_SUPERUSER_PASSWORD")
    if not user or not password:
        fail("DJANGO_SUPERUSER_USERNAME and DJANGO_SUPERUSER_PASSWORD must be set", 2)
    if user == "taken":
        fail("Error: That username is already taken.")
    email = os.environ.get("DJANGO_SUPERUSER_EMAIL", "(unset)")
    digest = hashlib.sha256(password.encode()).hexdigest()[:12]
    print(f"Superuser created: {user} email={email} password-sha256={digest}", flush=True)


def service_verify(args):
    """Prints its arguments, then exits with the status after --exit (0 without it)."""
    print(f"verify {' '.join(args)}", flush=True)
    print("verify: checked the configuration", file=sys.stderr, flush=True)
    code = int(args[args.index("--exit") + 1]) if "--exit" in args else 0
    sys.exit(code)


def service_main(args):
    if not args:
        print(json.dumps(IMAGE["description"], indent=2))
        return
    command = args[0]
    if command == "render":
        service_render()
    elif command == "serve":
        service_serve("--debug" in args[1:])
    elif command == "plan":
        service_plan()
    elif command == "migrate":
        service_migrate()
    elif command == "catalogue":
        log("catalogue refreshed")
    elif command == "version":
        print(VERSION)
    elif command == "superuser":
        service_superuser()
    elif command == "verify":
        service_verify(args[1:])
    else:
        fail(f"unknown command {command}", 64)


# --- object store ------------------------------------------------------------------------------

class StoreHandler(Handler):
    root = "/data"

    def target(self):
        parts = [p for p in self.path.split("?")[0].split("/") if p]
        if any(p in (".", "..") for p in parts):
            return None, None
        bucket = parts[0] if parts else None
        key = "/".join(parts[1:]) if len(parts) > 1 else None
        return bucket, key

    def do_GET(self):
        if self.path.startswith("/health"):
            return self.reply(200, b'{"status":"ok"}')
        bucket, key = self.target()
        if bucket is None:
            names = sorted(os.listdir(self.root)) if os.path.isdir(self.root) else []
            body = "".join(f"<Bucket><Name>{n}</Name></Bucket>" for n in names)
            return self.reply(200, f"<ListAllMyBucketsResult><Buckets>{body}</Buckets>"
                              "</ListAllMyBucketsResult>".encode(), "application/xml")
        path = os.path.join(self.root, bucket, key or "")
        if key is None:
            return self.reply(200 if os.path.isdir(path) else 404, b"", "application/xml")
        if not os.path.isfile(path):
            return self.reply(404, b"<Error><Code>NoSuchKey</Code></Error>", "application/xml")
        self.reply(200, open(path, "rb").read(), "application/octet-stream")

    do_HEAD = do_GET

    def do_PUT(self):
        bucket, key = self.target()
        if bucket is None:
            return self.reply(400, b"")
        if bucket == "_users":
            length = int(self.headers.get("Content-Length", 0))
            os.makedirs(os.path.join(self.root, ".users"), exist_ok=True)
            with open(os.path.join(self.root, ".users", key or "unnamed"), "wb") as f:
                f.write(self.rfile.read(length))
            return self.reply(200, b"")
        path = os.path.join(self.root, bucket)
        if key is None:
            os.makedirs(path, exist_ok=True)
            return self.reply(200, b"")
        if not os.path.isdir(path):
            return self.reply(404, b"<Error><Code>NoSuchBucket</Code></Error>", "application/xml")
        length = int(self.headers.get("Content-Length", 0))
        os.makedirs(os.path.dirname(os.path.join(path, key)), exist_ok=True)
        with open(os.path.join(path, key), "wb") as f:
            f.write(self.rfile.read(length))
        self.reply(200, b"")


def objectstore_main(args):
    if args and args[0] not in ("server",):
        os.execvp(args[0], args)
    StoreHandler.root = os.environ.get("RUSTFS_VOLUMES", "/data").split()[0]
    os.makedirs(StoreHandler.root, exist_ok=True)
    address = os.environ.get("RUSTFS_ADDRESS", ":9000")
    serve(int(address.rsplit(":", 1)[1]), StoreHandler, tick_seconds())


# --- storage init ------------------------------------------------------------------------------

def storageinit_main(args):
    if args:
        os.execvp(args[0], args)
    import urllib.error
    import urllib.request

    config = read_yaml("/workspace/config.yaml") or {}
    host = os.environ.get("RUSTFS_HOST", "http://rustfs:9000").rstrip("/")
    def answers():
        try:
            urllib.request.urlopen(host + "/health", timeout=2).read()
            return True
        except (urllib.error.URLError, OSError):
            return False

    if not retry(answers):
        fail(f"the object store at {host} did not answer")

    def put(path, data=b""):
        req = urllib.request.Request(host + path, data=data, method="PUT")
        urllib.request.urlopen(req, timeout=5).read()

    for bucket in config.get("buckets") or []:
        put("/" + bucket["name"])
        log(f"bucket {bucket['name']} ready")
    for user in config.get("users") or []:
        put("/_users/" + user["access_key"], json.dumps(user).encode())
        log(f"user {user.get('name', '')} ready")


# --- identity server ---------------------------------------------------------------------------

def identity_config():
    config = read_yaml("/workspace/config.yaml")
    if not isinstance(config, dict):
        fail("no configuration at /workspace/config.yaml")
    return config


class IdentityHandler(Handler):
    prefix = "/ostel"

    def discovery(self):
        # The addresses follow the request, as the hub's own gateway forwards it.
        scheme = self.headers.get("X-Forwarded-Proto", "http").split(",")[0].strip() or "http"
        host = self.headers.get("Host", "localhost")
        base = f"{scheme}://{host}{self.prefix}"
        return {
            "issuer": base,
            "authorization_endpoint": f"{base}/o/authorize/",
            "token_endpoint": f"{base}/o/token/",
            "device_authorization_endpoint": f"{base}/o/device/",
            "hub_authorization_endpoint": f"{base}/f/hub/",
            "jwks_uri": f"{base}/.well-known/jwks.json",
        }

    def do_GET(self):
        path = self.path.split("?")[0]
        if path in ("/.well-known/plenn", self.prefix + "/.well-known/plenn"):
            return self.reply(200, json.dumps(self.discovery()).encode())
        if path in ("/ht", self.prefix + "/ht"):
            body = json.dumps({"status": "ok", "name": NAME, "version": VERSION}).encode()
            return self.reply(200, body)
        self.reply(404, b'{"error":"not found"}')

    do_HEAD = do_GET


def identity_migrate():
    postgres = identity_config().get("postgres") or {}
    db = {"host": postgres.get("host"), "port": postgres.get("port", 5432), "user": postgres.get("username"),
          "password": postgres.get("password"), "name": postgres.get("db_name")}
    if not all(db[k] for k in ("host", "user", "name")):
        fail("the configuration names no database")
    create_table_when_up(db, "standin_identity")
    log("database prepared")


def identity_main(args):
    if not args:
        print(json.dumps(IMAGE["description"], indent=2))
        return
    command = args[0]
    if command == "serve":
        config = identity_config()
        for key in ("users", "organizations", "redeem_tokens"):
            log(f"{key}: {len(config.get(key) or [])}")
        serve(int(IMAGE.get("port", 80)), IdentityHandler, tick_seconds())
    elif command == "migrate":
        identity_migrate()
    else:
        fail(f"unknown command {command}", 64)


# --- deployer and other servers ----------------------------------------------------------------

def server_main(args):
    if args:
        os.execvp(args[0], args)
    for var in IMAGE.get("log_env", []):
        log(f"{var}={os.environ.get(var, '')}")
    for path in IMAGE.get("log_files", []):
        log(f"{path} {'present' if os.path.exists(path) else 'missing'}")
    serve(int(IMAGE.get("port", 8080)), Handler, tick_seconds())


def main():
    kind = IMAGE["kind"]
    args = sys.argv[1:]
    # A job run through `exec` names the program itself; through the entrypoint it does not.
    if args and args[0] == "/standin/standin":
        args = args[1:]
    {"service": service_main, "objectstore": objectstore_main, "storageinit": storageinit_main,
     "identity": identity_main, "deployer": server_main, "server": server_main}[kind](args)


if __name__ == "__main__":
    main()
