#!/usr/bin/env bash
# The engine runs of `status`, `up` + `wait` and `hub create --server local --no-start`, and their
# whole-process cost against the compose tool doing the same work, paired run by run:
#   status           against `docker compose ps` of the running hub
#   up + wait        of the stopped hub against `docker compose up -d --wait` (stopped again, untimed,
#                    after each)
#   hub create       against its describe runs alone, replayed by hand at once
# Wall time and CPU time (the process and every child it waited for) are medians over the pairs, and
# so is each pair's ratio. The runs are counted in one more run of each command, with a `docker`
# wrapper first on PATH that logs its arguments; a question (a listing, an inspection of one
# container or image, the version) asked again before the command changed anything is printed.
# Needs the engine and the stand-in images (scripts/images). ZIMBREL_BENCH_PAIRS sets the status
# pairs (default 20), ZIMBREL_BENCH_UP_PAIRS the up pairs (default 5), ZIMBREL_BENCH_CREATE_PAIRS
# the create pairs (default 3).
set -euo pipefail

zimbrel=$(realpath "${1:?the zimbrel binary}")
real_docker=$(command -v docker)

work=$(mktemp -d "${TMPDIR:-/tmp}/zimbrel-engine-runs-bench.XXXXXX")
mkdir -p "$work/shim" "$work/home"
cat >"$work/shim/docker" <<'WRAP'
#!/bin/sh
# One line per run: the arguments, each followed by a tab.
line=$(for a in "$@"; do printf '%s\t' "$a"; done; printf x)
printf '%s\n' "${line%x}" >>"$ENGINE_RUNS_LOG"
exec "$REAL_DOCKER" "$@"
WRAP
chmod +x "$work/shim/docker"

trap 'rm -rf "$work"' EXIT
export HOME=$work/home ZIMBREL_DATA_DIR=$work/data REAL_DOCKER=$real_docker
python3 - "$zimbrel" "$work" "$real_docker" "${ZIMBREL_BENCH_PAIRS:-20}" "${ZIMBREL_BENCH_UP_PAIRS:-5}" \
  "${ZIMBREL_BENCH_CREATE_PAIRS:-3}" <<'PY'
import collections, os, resource, shutil, socket, statistics, subprocess, sys, time

zimbrel, work, docker = sys.argv[1], sys.argv[2], sys.argv[3]
status_pairs, up_pairs, create_pairs = (int(x) for x in sys.argv[4:7])
log = os.path.join(work, "engine-runs.log")
plain = dict(os.environ)
counted_env = dict(os.environ, PATH=os.path.join(work, "shim") + ":" + os.environ["PATH"], ENGINE_RUNS_LOG=log)
hubs = []


def run(argv, env=plain, cwd=None, check=True):
    """Wall and CPU seconds of one whole process and the children it waited for."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if check and done.returncode != 0:
        sys.exit(f"engine_runs_bench: {' '.join(argv)} exited with {done.returncode}: "
                 f"{done.stderr.decode(errors='replace').strip()}")
    return wall, cpu, done.returncode


def counted(argv, cwd=None, check=True):
    """The engine runs of one run of the command, each as its argument list."""
    open(log, "w").close()
    run(argv, counted_env, cwd, check)
    with open(log) as f:
        return [line.rstrip("\n").split("\t")[:-1] for line in f if line.strip()]


QUERIES = {("ps",), ("inspect",), ("image", "inspect"), ("container", "inspect"), ("network", "inspect"),
           ("volume", "inspect"), ("network", "ls"), ("volume", "ls"), ("image", "ls"), ("images",),
           ("context", "inspect"), ("info",), ("version",), ("--version",)}
COMPOSE_QUERIES = {"ps", "config", "images", "ls", "top", "port", "version"}
TAKES_VALUE = {"--format", "-f", "--filter", "--type"}


def compose_words(args):
    """A compose run's subcommand and its arguments, the options naming the project left out."""
    rest = args[1:]
    while rest and rest[0].startswith("-"):
        rest = rest[2:] if rest[0] in ("--ansi", "--progress", "--project-name", "--file", "--env-file", "-p") \
            else rest[1:]
    return rest


def questions(args):
    """The facts a run asks for, or None for a run that changes something."""
    if not args:
        return None
    if args[0] == "compose":
        words = compose_words(args)
        if words and words[0] in COMPOSE_QUERIES:
            return [("compose",) + tuple(words)]
        return None
    for width in (2, 1):
        head = tuple(args[:width])
        if head in QUERIES:
            tail = args[width:]
            if head in {("inspect",), ("image", "inspect"), ("container", "inspect"), ("network", "inspect"),
                        ("volume", "inspect")}:
                # One fact per object named, whatever part of it is printed.
                objects, skip = [], False
                for word in tail:
                    if skip:
                        skip = False
                    elif word in TAKES_VALUE:
                        skip = True
                    elif not word.startswith("-"):
                        objects.append(word)
                kind = "image" if head == ("image", "inspect") else " ".join(head)
                return [(kind, o) for o in objects]
            return [head + tuple(tail)]
    return None


def asked_twice(runs):
    """Facts asked again with no change made by the command in between."""
    seen, twice = set(), []
    for args in runs:
        asked = questions(args)
        if asked is None:
            # A throwaway run (a describe run, a look at a volume) changes no answer asked before.
            if args[:2] != ["run", "--rm"]:
                seen.clear()
            continue
        for fact in asked:
            if fact in seen:
                twice.append(fact)
            seen.add(fact)
    return twice


def describe_runs(runs):
    return [a for a in runs if a[:1] == ["run"] and any(w.startswith("zimbrel-describe-") for w in a)]


def show_runs(title, runs):
    kinds = collections.Counter()
    for args in runs:
        if args[:1] == ["compose"]:
            words = compose_words(args)
            kinds["compose " + (words[0] if words else "")] += 1
        elif args[:1] in (["image"], ["container"], ["network"], ["volume"], ["context"]):
            kinds[" ".join(args[:2])] += 1
        else:
            kinds[args[0] if args else ""] += 1
    twice = asked_twice(runs)
    print(f"{title}: {len(runs)} engine runs ({', '.join(f'{k} {n}' for k, n in kinds.most_common())})")
    if twice:
        counts = collections.Counter(" ".join(f) for f in twice)
        print("  asked twice: " + "; ".join(f"{k} (+{n})" for k, n in counts.items()))
    else:
        print("  no question asked twice")


def median(values):
    return statistics.median(values)


def show_pairs(title, ours, theirs, their_name):
    """ours, theirs: lists of (wall, cpu), one per pair."""
    wall_ratio = median([a[0] / b[0] for a, b in zip(ours, theirs)])
    cpu_ratio = median([a[1] / b[1] for a, b in zip(ours, theirs)])
    print(f"{title}: {median([a[0] for a in ours]) * 1000:.0f} ms wall, {median([a[1] for a in ours]) * 1000:.0f} ms CPU; "
          f"{their_name}: {median([b[0] for b in theirs]) * 1000:.0f} ms wall, "
          f"{median([b[1] for b in theirs]) * 1000:.0f} ms CPU; ratio {wall_ratio:.2f} x wall, {cpu_ratio:.2f} x CPU "
          f"(medians of {len(ours)} pairs)")


def compose(hub, project, *words):
    return [docker, "compose", "--project-name", project, "--file", os.path.join(hub, "docker-compose.yaml"),
            "--env-file", "/dev/null", *words]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# A port of its own: tests and other hubs may hold the default one.
port = free_port()


def create(folder):
    return [zimbrel, "hub", "create", folder, "--server", "local", "--yes", "--no-start", "--http-port", str(port)]


def clean_up():
    for hub, project in hubs:
        subprocess.run(compose(hub, project, "down", "--volumes", "--remove-orphans", "--timeout", "1"), env=plain,
                       cwd=hub, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.rmtree(work, ignore_errors=True)


try:
    # A name of its own: tests and other benchmarks may run hubs on the same engine.
    project = f"enginebench{os.getpid()}"
    hub = os.path.join(work, project)
    hubs.append((hub, project))
    runs = counted(create(hub))
    show_runs("hub create --server local --no-start", runs)
    describes = describe_runs(runs)
    ours, theirs = [], []
    for n in range(create_pairs):
        folder = os.path.join(work, f"create{n}")
        replay = []
        for i, args in enumerate(describes):
            replay.append([docker] + [f"zimbrel-bench-describe-{n}-{i}" if w.startswith("zimbrel-describe-") else w
                                      for w in args])

        def by_hand():
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            children = [subprocess.Popen(a, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL) for a in replay]
            for c in children:
                c.wait()
            wall = time.perf_counter() - start
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

        if n % 2 == 0:
            ours.append(run(create(folder))[:2])
            theirs.append(by_hand())
        else:
            theirs.append(by_hand())
            ours.append(run(create(folder))[:2])
        shutil.rmtree(folder, ignore_errors=True)
    if describes:
        show_pairs("hub create --server local --no-start", ours, theirs, f"its {len(describes)} describe runs")

    # The first start prepares databases and describes; the benchmark measures a hub started before.
    run([zimbrel, "up", hub])
    run([zimbrel, "wait", hub])
    show_runs("status of a running hub", counted([zimbrel, "status", hub]))
    ours, theirs = [], []
    for n in range(status_pairs):
        first, second = ([zimbrel, "status", hub], compose(hub, project, "ps"))
        if n % 2 == 0:
            ours.append(run(first)[:2])
            theirs.append(run(second, cwd=hub)[:2])
        else:
            theirs.append(run(second, cwd=hub)[:2])
            ours.append(run(first)[:2])
    show_pairs("status", ours, theirs, "docker compose ps")

    stop = compose(hub, project, "stop")
    run(stop, cwd=hub)
    show_runs("up of a stopped hub", counted([zimbrel, "up", hub]))
    show_runs("wait", counted([zimbrel, "wait", hub]))
    run(stop, cwd=hub)
    ours, theirs = [], []
    compose_failed = set()
    for n in range(up_pairs):
        def zimbrel_up():
            up = run([zimbrel, "up", hub])
            wait = run([zimbrel, "wait", hub])
            return up[0] + wait[0], up[1] + wait[1]

        def compose_up():
            wall, cpu, code = run(compose(hub, project, "up", "-d", "--wait"), cwd=hub, check=False)
            if code != 0:
                compose_failed.add(code)
            return wall, cpu

        if n % 2 == 0:
            ours.append(zimbrel_up())
            run(stop, cwd=hub)
            theirs.append(compose_up())
        else:
            theirs.append(compose_up())
            run(stop, cwd=hub)
            ours.append(zimbrel_up())
        run(stop, cwd=hub)
    show_pairs("up + wait of a stopped hub", ours, theirs, "docker compose up -d --wait")
    if compose_failed:
        print(f"  (docker compose up -d --wait exited with {sorted(compose_failed)})")
finally:
    clean_up()
PY
