#!/usr/bin/env bash
# `zimbrel backup` of a hub whose database holds about 1 GB, against what a person would do by hand
# on the same machine in the same run: pg_dumpall into a file, then a copy of each data volume with
# the same rsync image. The fill is vacuumed and checkpointed first, and the two sides take turns
# at running first. Reports both throughputs, their ratio, the peak memory of zimbrel's own process and
# that of the whole process tree it waited for (the engine's clients included).
# Needs the engine and the stand-in images (scripts/images). ZIMBREL_BENCH_DB_MB sets the size.
# ZIMBREL_BENCH_TRACE=FILE adds one backup under strace after the rounds: every program started and
# every fsync, with times, into FILE.
set -euo pipefail

zimbrel=${1:?the zimbrel binary}
size_mb=${ZIMBREL_BENCH_DB_MB:-1024}
rsync_image=instrumentisto/rsync-ssh:alpine

work=$(mktemp -d "${TMPDIR:-/tmp}/zimbrel-backup-bench.XXXXXX")
hub=$work/benchhub
project=benchhub
export HOME=$work/home ZIMBREL_DATA_DIR=$work/data
mkdir -p "$hub" "$HOME" "$ZIMBREL_DATA_DIR"
cleanup() {
  (cd "$hub" && docker compose down --volumes --remove-orphans >/dev/null 2>&1) || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
service() {
  cat <<YAML
    $1:
      allowed_hosts: []
      auth_config:
        kind: local
      databases:
        main: $1_main
      debug: false
      enabled: $2
      health: health
      host: $1
      image: yormund/$1:$3
      internal_port: 8080
      mount_github: false
      path_config:
        kind: local
      redis_config:
        kind: local
      secret_key: $1key
YAML
}
{
  cat <<YAML
version: '2.0'
kind: hub
backend: docker
config:
  coord_server: https://coord.example.org
  db:
    enabled: true
    github_repo: yormund/vaultry
    host: db
    image: yormund/vaultry:latest
    postgres_password: pgsecret
    postgres_user: postgres
    volume_name: db_data
  default_service_grace_period_seconds: 2
  gateway:
    auto_https: false
    enabled: true
    exposed_http_port: $port
    host: gateway
    image: caddy:2.11.4
    internal_port: 80
    ssl: false
  global_admin: admin
  global_admin_password: adminsecret
  internal_network: zimbrel-bench-$project
  local_redis:
    enabled: true
    host: redis
    image: redis:8.10.1
    internal_port: 6379
  minio:
    access_key: access
    console_port: 9001
    enabled: true
    host: rustfs
    image: rustfs/rustfs:latest
    init_container_host: rustfs_init
    init_container_image: yormund/init:latest
    internal_port: 9000
    root_password: rootpw
    root_user: root
    secret_key: storagesecret
    volume_name: rustfs_data
  tarrow_server: local
  services:
YAML
  service pimsel true 8
  for name in cobbard gryne tarrow wendle zephran; do service "$name" false 1; done
} >"$hub/hub_config.yaml"

"$zimbrel" hub regenerate --yes "$hub" >/dev/null 2>&1
"$zimbrel" hub regenerate --yes "$hub" >/dev/null 2>&1
(cd "$hub" && "$zimbrel" up >/dev/null 2>&1)

echo "backup bench: filling the database with about ${size_mb} MB" >&2
rows=$((size_mb * 1024 / 2))  # rows of about 2 KiB
(cd "$hub" && docker compose exec -T db psql -q -U postgres -d postgres -v ON_ERROR_STOP=1 \
  -c "CREATE TABLE filler (id bigint, pad text)" \
  -c "INSERT INTO filler SELECT n, repeat(md5(n::text), 64) FROM generate_series(1, $rows) AS n" \
  -c "VACUUM" -c "CHECKPOINT") >/dev/null
docker run --rm -v "${project}_rustfs_data:/v" --entrypoint sh "$rsync_image" \
  -c 'mkdir -p /v/bench && head -c 67108864 /dev/urandom > /v/bench/blob.bin' >/dev/null
sync

# Runs a command and prints its wall time (seconds), the peak resident memory of the command's own
# process (KiB) and that of its whole waited process tree (KiB). The tree's figure is what GNU time
# shows: the largest of the program and every child it reaped, such as the engine's clients. The
# own figure is the process's VmHWM, read when it stops at its exit (ptrace's exit event), while
# its memory still exists. (The tree's figure also counts the launcher's fork before its exec,
# about 10 MiB, so it never reads below that.)
peak_py='
import ctypes, os, signal, sys, time
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
TRACEME, CONT, SETOPTIONS, O_TRACEEXIT, EVENT_EXIT = 0, 7, 0x4200, 0x40, 6
argv = sys.argv[1:]
start = time.monotonic()
pid = os.fork()
if pid == 0:
    libc.ptrace(TRACEME, 0, None, None)
    null = os.open("/dev/null", os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    os.execvp(argv[0], argv)
os.waitpid(pid, 0)  # the stop after exec
libc.ptrace(SETOPTIONS, pid, None, O_TRACEEXIT)
libc.ptrace(CONT, pid, None, None)
own = 0
while True:
    _, status, usage = os.wait4(pid, 0)
    if os.WIFEXITED(status) or os.WIFSIGNALED(status):
        break
    signal_number = os.WSTOPSIG(status)
    deliver = signal_number
    if signal_number == signal.SIGTRAP and status >> 16 == EVENT_EXIT:
        with open(f"/proc/{pid}/status") as lines:
            own = next(int(line.split()[1]) for line in lines if line.startswith("VmHWM:"))
        deliver = 0
    libc.ptrace(CONT, pid, None, deliver)
print(f"{time.monotonic() - start:.3f} {own} {usage.ru_maxrss}")
'
measure() { python3 -c "$peak_py" "$@"; }

by_hand() {
  local into=$work/by-hand/$1
  mkdir -p "$into/postgres/data" "$into/minio/data"
  (cd "$hub" && docker compose exec -T db pg_dumpall -U postgres --clean --if-exists >"$into/postgres/dump.sql")
  for pair in "db_data:postgres/data" "rustfs_data:minio/data"; do
    docker run --rm -v "${project}_${pair%%:*}:/source:ro" -v "$into/${pair#*:}:/target" --entrypoint rsync \
      "$rsync_image" -a --delete /source/ /target/
  done
}
export -f by_hand
export work hub project rsync_image

bytes_of() { du -sb "$1" | cut -f1; }

run_ours() {
  read -r ours_s ours_kib tree_kib < <(measure "$zimbrel" backup --in "$hub" "$work/ours/$round")
  ours_bytes=$(bytes_of "$work/ours/$round")
}
run_by_hand() {
  read -r hand_s _ _ < <(measure bash -c "by_hand $round")
  hand_bytes=$(bytes_of "$work/by-hand/$round")
}

# Which side runs first alternates, so that neither always meets the caches and the engine as the
# fill left them.
results=()
for round in 1 2; do
  if ((round % 2)); then run_ours; run_by_hand; else run_by_hand; run_ours; fi
  results+=("$round $ours_s $ours_bytes $ours_kib $tree_kib $hand_s $hand_bytes")
  rm -rf "$work/ours/$round" "$work/by-hand/$round"
done

if [[ -n ${ZIMBREL_BENCH_TRACE:-} ]]; then
  strace -f --seccomp-bpf -tt -T -e trace=execve,fsync,fdatasync,exit_group -o "$ZIMBREL_BENCH_TRACE" \
    "$zimbrel" backup --in "$hub" "$work/traced" >/dev/null 2>&1
fi

printf '\n%-8s %12s %12s %8s %10s %10s %14s %14s\n' round "zimbrel MB/s" "by hand MB/s" ratio "zimbrel s" \
  "by hand s" "zimbrel peak" "tree peak"
for line in "${results[@]}"; do
  read -r round ours_s ours_bytes ours_kib tree_kib hand_s hand_bytes <<<"$line"
  ours=$(echo "$ours_bytes / 1048576 / $ours_s" | bc -l)
  hand=$(echo "$hand_bytes / 1048576 / $hand_s" | bc -l)
  printf '%-8s %12.1f %12.1f %8.2f %10.2f %10.2f %10.1f MiB %10.1f MiB\n' "$round" "$ours" "$hand" \
    "$(echo "$ours / $hand" | bc -l)" "$ours_s" "$hand_s" "$(echo "$ours_kib / 1024" | bc -l)" \
    "$(echo "$tree_kib / 1024" | bc -l)"
done
