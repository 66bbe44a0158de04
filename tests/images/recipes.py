#!/usr/bin/env python3
"""The test images: one recipe per image reference, built on the shared Debian base image.

  recipes.py build BASE_IMAGE      builds every image whose recipe changed (label zimbrel.recipe)
  recipes.py list                  prints the references, one a line

"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
VERSION_LABEL = "org.opencontainers.image.version"

# The catalogue's services and the major release each runs by default; a second release, one major up,
# gives updates something to move to.
SERVICES = {
    "tarrow": 7, "pimsel": 7, "wendle": 4, "cobbard": 6, "gryne": 2, "voskel": 5,
    "zephran": 5, "lumbry": 3, "coffrel": 5, "postrel": 5, "pagerly": 2, "wayfell": 3,
}
BUCKETS = {"pimsel": ["images"], "pagerly": ["pages"], "voskel": ["recordings"]}


def read(name):
    with open(os.path.join(HERE, name), "rb") as f:
        return f.read()


def service_description(name, major, second):
    jobs = {
        "migrate": {"command": ["migrate"], "summary": "Apply the database migrations"},
        "plan": {"command": ["plan"], "summary": "List the pending migrations"},
        "catalogue": {"command": ["catalogue"], "summary": "Refresh the catalogue"},
    }
    if second:
        jobs["reindex"] = {"command": ["catalogue", "--full"], "summary": "Rebuild the search index"}
        # Run inside the running container through `exec`, so it names the program itself.
        jobs["superuser"] = {"command": ["/standin/standin", "superuser"], "summary": "Create an admin account"}
        jobs["verify"] = {"command": ["verify"], "summary": "Check the service's own setup"}
    description = {
        "contract": 2,
        "name": name,
        "summary": f"{name} stand-in, release {major}",
        "identifier": f"live.yormund.{name}",
        "render": ["render"],
        "serve": ["serve"],
        "debug": ["serve", "--debug"],
        "jobs": jobs,
        "prepare": "migrate",
        "sidecars": [],
        "needs": {"databases": ["main"], "redis": True, "storage": BUCKETS.get(name, []),
                  "scopes": [{"key": f"{name}:read", "description": f"Read {name} data"}],
                  "roles": [], "instance_key": False, "admin": True, "peers": [], "secrets": []},
        "offers": {"health": "/health", "endpoints": {"api": f"/{name}/api"}},
        "requires": {},
        "upgrade_from": None,
        "hosts": {"structures": [], "signals": []},
        "source": {"repository": f"https://code.example/yormund/{name}", "revision": f"release-{major}",
                   "path": "/workspace"},
    }
    if second:
        description["upgrade_from"] = f"{major - 1}.0.0"
        if name != "tarrow":
            description["requires"] = {"tarrow": f">={SERVICES['tarrow']}.0.0"}
    return description


def service_image(name, major, second):
    migrations = [f"{n:04d}_{name}_release_{n}.sql" for n in range(1, major + 1)]
    return {
        "kind": "service", "name": name, "version": f"{major}.0.0", "port": 8080,
        "migrations": migrations, "description": service_description(name, major, second),
        "settings": {"workers": 2 if second else 1},
    }


def identity_image():
    """The identity server of a hub that is its own coordination server."""
    description = {
        "contract": 2,
        "name": "ostel",
        "summary": "ostel stand-in",
        "identifier": "live.yormund.ostel",
        "render": [],
        "serve": ["serve"],
        "debug": ["serve"],
        "jobs": {"migrate": {"command": ["migrate"], "summary": "Prepare the database"}},
        "prepare": "migrate",
        "sidecars": [],
        "needs": {"databases": [], "redis": True, "storage": [], "scopes": [], "roles": [],
                  "instance_key": False, "admin": True, "peers": [], "secrets": []},
        "offers": {"health": "/ht", "endpoints": {}},
        "requires": {},
        "upgrade_from": None,
        "hosts": {"structures": [], "signals": []},
        "source": None,
    }
    return {"kind": "identity", "name": "ostel", "version": "1.0.0", "port": 80, "description": description}


def standin(ref, image, port=None, volume=None, entry=None, healthcheck=False):
    """A recipe for an image of the stand-in program, described by its image.json; with healthcheck,
    the engine marks its container healthy once its health path answers on the image's port."""
    lines = ["COPY standin.py /standin/standin", "COPY image.json /standin/image.json",
             "ENTRYPOINT [\"/standin/standin\"]"]
    if healthcheck:
        # bash alone, not a Python start every second: the status line of one request.
        probe = (f"exec 3<>/dev/tcp/127.0.0.1/{image['port']} && printf 'GET /health HTTP/1.0\\r\\n\\r\\n' >&3"
                 " && read -r status <&3 && [[ $status == *' 200 '* ]]")
        lines.append("HEALTHCHECK --interval=1s --timeout=3s --retries=30 CMD "
                     + json.dumps(["bash", "-c", probe]))
    if port:
        lines.append(f"EXPOSE {port}")
    if volume:
        lines.append(f"VOLUME {volume}")
    labels = {}
    if image.get("version"):
        labels[VERSION_LABEL] = image["version"]
    files = {"standin.py": read("standin/standin.py"),
             "image.json": json.dumps(image, indent=2).encode()}
    return {"ref": ref, "lines": lines, "files": files, "labels": labels, "mode": {"standin.py": 0o755}}


def misbehaving(ref, name, behaviour):
    """A service image that answers the hub badly: one whose render never ends, or one that prints
    without end when asked what it is."""
    description = {
        "contract": 2, "name": name, "summary": f"{name}: answers the hub badly", "identifier": f"test.{name}",
        "render": ["render"], "serve": ["serve"], "debug": ["serve"], "jobs": {}, "prepare": None, "sidecars": [],
        "needs": {"databases": [], "redis": False, "storage": [], "scopes": [], "roles": [],
                  "instance_key": False, "admin": False, "peers": [], "secrets": []},
        "offers": {"health": "/health", "endpoints": {}}, "requires": {}, "upgrade_from": None,
        "hosts": {"structures": [], "signals": []}, "source": None,
    }
    lines = ["COPY misbehaving-entrypoint /misbehaving/entrypoint", "COPY description.json behaviour /misbehaving/",
             "ENTRYPOINT [\"/misbehaving/entrypoint\"]"]
    files = {"misbehaving-entrypoint": read("files/misbehaving-entrypoint"),
             "description.json": json.dumps(description, indent=2).encode(), "behaviour": behaviour.encode()}
    return {"ref": ref, "lines": lines, "files": files, "labels": {}, "mode": {"misbehaving-entrypoint": 0o755}}


def recipes():
    out = []
    out.append({
        "ref": "yormund/vaultry:latest",
        "lines": ["ENV PG_MAJOR=15 PGDATA=/var/lib/postgresql/data "
                  "PATH=/usr/lib/postgresql/15/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                  "RUN mkdir -p /docker-entrypoint-initdb.d",
                  "COPY postgres-entrypoint /usr/local/bin/docker-entrypoint.sh",
                  "VOLUME /var/lib/postgresql/data", "EXPOSE 5432", "STOPSIGNAL SIGINT",
                  "ENTRYPOINT [\"docker-entrypoint.sh\"]", "CMD [\"postgres\"]"],
        "files": {"postgres-entrypoint": read("files/postgres-entrypoint")},
        "labels": {VERSION_LABEL: "15"}, "mode": {"postgres-entrypoint": 0o755},
    })
    out.append({
        "ref": "redis:8.10.1",
        "lines": ["RUN mkdir -p /data", "COPY redis-entrypoint /usr/local/bin/docker-entrypoint.sh",
                  "VOLUME /data", "WORKDIR /data", "EXPOSE 6379",
                  "ENTRYPOINT [\"docker-entrypoint.sh\"]", "CMD [\"redis-server\"]"],
        "files": {"redis-entrypoint": read("files/redis-entrypoint")},
        "labels": {VERSION_LABEL: "8.10.1"}, "mode": {"redis-entrypoint": 0o755},
    })
    out.append({
        "ref": "caddy:2.11.4",
        "lines": ["ENV XDG_CONFIG_HOME=/config XDG_DATA_HOME=/data",
                  "RUN mkdir -p /config /data /usr/share/caddy && echo caddy > /usr/share/caddy/index.html",
                  "COPY Caddyfile /etc/caddy/Caddyfile", "EXPOSE 80 443", "WORKDIR /srv",
                  "CMD [\"caddy\", \"run\", \"--config\", \"/etc/caddy/Caddyfile\", \"--adapter\", \"caddyfile\"]"],
        "files": {"Caddyfile": read("files/Caddyfile")},
        "labels": {VERSION_LABEL: "2.11.4"}, "mode": {},
    })
    out.append({
        "ref": "instrumentisto/rsync-ssh:alpine",
        "lines": ["CMD [\"rsync\", \"--version\"]"], "files": {}, "labels": {}, "mode": {},
    })
    out.append(standin("rustfs/rustfs:latest", {"kind": "objectstore", "name": "rustfs"}, 9000, "/data"))
    out.append(standin("yormund/init:latest", {"kind": "storageinit", "name": "rustfs_init"}))
    out.append(standin("yormund/deployer:next", {
        "kind": "deployer", "name": "deployer", "version": "1.0.0", "port": 8080, "tick": 1,
        "log_env": ["MOLVANE_GATEWAY", "MOLVANE_NETWORK"], "log_files": ["/workspace/config.yaml"]}, 8080))
    out.append(standin("yormund/reporter:latest",
                       {"kind": "server", "name": "reporter", "version": "1.0.0", "port": 8080, "tick": 30}))
    out.append(standin("yormund/ostel:latest", identity_image(), 80))
    out.append(standin("ollama/ollama:latest",
                       {"kind": "server", "name": "ollama", "version": "0.0.0", "port": 11434}, 11434))
    out.append(standin("livekit/livekit-server:v1.13.7",
                       {"kind": "server", "name": "livekit", "version": "1.13.7", "port": 7880}, 7880))
    out.append(standin("tailscale/tailscale:latest",
                       {"kind": "server", "name": "tailscale", "version": "0.0.0", "port": 8080}))
    for name, major in SERVICES.items():
        for second in (False, True):
            release = major + 1 if second else major
            out.append(standin(f"yormund/{name}:{release}", service_image(name, release, second), 8080))
            if name == "tarrow":
                # The periodic runner beside the task service: the name a hub derives from the task
                # service's image, and the tag form the registry tests list.
                ricker = {"kind": "server", "name": "ricker", "version": f"{release}.0.0", "port": 8080, "tick": 30}
                # The runner's health is the engine's health mark: the hub's check reads nothing else.
                out.append(standin(f"yormund/tarrow-ricker:{release}", ricker, healthcheck=True))
                out.append(standin(f"yormund/tarrow:{release}-ricker", ricker, healthcheck=True))
    # A second release of pimsel whose last migration fails, after the ones before it were applied.
    failing = service_image("pimsel", SERVICES["pimsel"] + 1, True)
    failing["failing_migration"] = f"{SERVICES['pimsel'] + 2:04d}_pimsel_breaks.sql"
    failing["migrations"].append(failing["failing_migration"])
    out.append(standin(f"yormund/pimsel-failing:{SERVICES['pimsel'] + 1}", failing, 8080))
    out.append(misbehaving("yormund/stuck:1", "stuck", "render-hangs"))
    out.append(misbehaving("yormund/flood:1", "flood", "describe-floods"))
    return out


def recipe_hash(base, recipe):
    h = hashlib.sha256()
    h.update(base.encode() + b"\0")
    h.update("\n".join(recipe["lines"]).encode() + b"\0")
    h.update(json.dumps(recipe["labels"], sort_keys=True).encode() + b"\0")
    for name in sorted(recipe["files"]):
        h.update(name.encode() + b"\0" + recipe["files"][name] + b"\0")
    return h.hexdigest()[:32]


def current_hash(ref):
    r = subprocess.run(["docker", "image", "inspect", "--format",
                        '{{ index .Config.Labels "zimbrel.recipe" }}', ref],
                       capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def build(base):
    built = 0
    for recipe in recipes():
        digest = recipe_hash(base, recipe)
        if current_hash(recipe["ref"]) == digest:
            continue
        with tempfile.TemporaryDirectory() as ctx:
            for name, data in recipe["files"].items():
                path = os.path.join(ctx, name)
                with open(path, "wb") as f:
                    f.write(data)
                os.chmod(path, recipe["mode"].get(name, 0o644))
            labels = dict(recipe["labels"], **{"zimbrel.recipe": digest})
            label_line = "LABEL " + " ".join(f"{json.dumps(k)}={json.dumps(v)}" for k, v in labels.items())
            with open(os.path.join(ctx, "Dockerfile"), "w") as f:
                f.write("\n".join([f"FROM {base}"] + recipe["lines"] + [label_line]) + "\n")
            r = subprocess.run(["docker", "build", "-q", "-t", recipe["ref"], ctx],
                               capture_output=True, text=True, env=dict(os.environ, DOCKER_BUILDKIT="0"))
            if r.returncode != 0:
                sys.stderr.write(f"scripts/images: building {recipe['ref']} failed:\n{r.stderr}{r.stdout}")
                return 1
            built += 1
            print(f"scripts/images: built {recipe['ref']}", file=sys.stderr)
    if built:
        print(f"scripts/images: {built} image(s) built", file=sys.stderr)
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "build":
        return build(argv[2])
    if len(argv) == 2 and argv[1] == "list":
        print("\n".join(r["ref"] for r in recipes()))
        return 0
    sys.stderr.write(__doc__)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv))
