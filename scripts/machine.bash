# What the test scripts change on this machine outside their own cache, and the record of it that
# `scripts/engine --restore` puts everything back from. Sourced by scripts/engine, scripts/registry and
# scripts/test, which define `say` and `die` first.
#
# A machine is the scripts' own when no engine answers (they start one) or when the engine that answers
# is the daemon they started. Any other machine is changed only with ZIMBREL_TEST_CHANGE_MACHINE=1.
#
# ZIMBREL_TEST_ROOT stands in for the root folder: every system path below is taken under it (tests
# point it at a folder of their own), and the engine's command line is pointed at the daemon socket
# under it unless DOCKER_HOST names one. Empty, they are the machine's own.

scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
machine_root=${ZIMBREL_TEST_ROOT:-}
cache=${ZIMBREL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zimbrel-test}
record_dir=$cache/machine
record=$record_dir/changes

daemon_config=$machine_root/etc/docker/daemon.json
docker_pidfile=$machine_root/var/run/docker.pid
docker_socket=$machine_root/var/run/docker.sock
dockerd_log=$cache/dockerd.log
engine_dir=$machine_root/usr/local/libexec/zimbrel-test
plugin=$machine_root/usr/libexec/docker/cli-plugins/docker-compose
front=$machine_root/usr/local/lib/docker/cli-plugins/docker-compose
cgroup_root=$machine_root/sys/fs/cgroup
thp_file=$machine_root/sys/kernel/mm/transparent_hugepage/enabled
drop_caches_file=$machine_root/proc/sys/vm/drop_caches
apt_sources=$machine_root/etc/apt

registry_port=${ZIMBREL_REGISTRY_PORT:-5443}
registry_address=localhost:$registry_port
registry_dir=$cache/registry
registry_hosts=("localhost:$registry_port" "127.0.0.1:$registry_port")
system_ca=$machine_root/usr/local/share/ca-certificates/zimbrel-test-ca.crt
engine_certs=$machine_root/etc/docker/certs.d
update_ca=(update-ca-certificates)
if [ -n "$machine_root" ]; then
  update_ca+=(--certsconf "$machine_root/etc/ca-certificates.conf" --certsdir "$machine_root/usr/share/ca-certificates"
              --localcertsdir "$machine_root/usr/local/share/ca-certificates" --etccertsdir "$machine_root/etc/ssl/certs"
              --hooksdir "$machine_root/etc/ca-certificates/update.d")
fi

if [ -n "$machine_root" ] && [ -z "${DOCKER_HOST:-}" ]; then
  export DOCKER_HOST=unix://$docker_socket
fi

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)

# daemon-config, told which file and which daemon (sudo does not pass the environment on).
daemon_config_run() {
  "${sudo[@]}" env "DOCKER_DAEMON_CONFIG=$daemon_config" "DOCKER_PIDFILE=$docker_pidfile" ${DOCKER_HOST:+"DOCKER_HOST=$DOCKER_HOST"} \
    "$scripts_dir/daemon-config" "$@"
}

engine_answers() { timeout 10 docker info >/dev/null 2>&1; }

# The start time of a running process, which tells it from a later one with the same id.
process_start() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  [ "$1" != Z ] || return 1   # ended, not yet reaped
  echo "${20}"
}

# Whether the process PID START recorded is still running.
process_alive() { [ -n "$1" ] && [ "$(process_start "$1")" = "$2" ]; }

# A process the scripts started writes its output to a log in the cache.
writes_to() { [ "$("${sudo[@]}" readlink "/proc/$1/fd/1" 2>/dev/null)" = "$2" ]; }

# Whether the record holds a line of these fields (KIND ARG, or KIND ARG VALUE).
recorded() {
  [ -f "$record" ] && awk -F'\t' -v k="$1" -v a="$2" -v v="${3-}" -v n=$# \
    '$1 == k && $2 == a && (n < 3 || $3 == v) { found = 1 } END { exit !found }' "$record"
}
record_line() {
  mkdir -p -m 700 "$record_dir"
  if [ ! -s "$record" ]; then
    say "what these scripts change on this machine is recorded in $record_dir; \`scripts/engine --restore\` puts it back"
  fi
  (IFS=$'\t'; echo "$*") >>"$record"
}

# The running daemon the pid file names, when the scripts started it: the one they recorded, or (from
# before they kept a record) one that writes to their log.
scripts_daemon_pid() {
  local pid start
  pid=$(cat "$docker_pidfile" 2>/dev/null) || return 1
  [ -n "$pid" ] && start=$(process_start "$pid") || return 1
  recorded daemon "$pid" "$start" || writes_to "$pid" "$dockerd_log" || return 1
  echo "$pid"
}

machine_is_the_scripts() { ! engine_answers || scripts_daemon_pid >/dev/null; }

# The topmost folder of PATH's parents that does not exist yet.
first_missing_parent() {
  local dir top=
  dir=$(dirname "$1")
  while [ ! -e "$dir" ]; do
    top=$dir
    dir=$(dirname "$dir")
  done
  echo "$top"
}

# Before the first change to a file of the machine's: its bytes, mode and owner (or that there was
# none, and which folders were made for it), so that --restore can put it back. The record folder is
# the user's alone: a configuration file can hold secrets.
keep_original() {
  local path=$1 saved top
  recorded file "$path" && return 0
  mkdir -p -m 700 "$record_dir" "$record_dir/saved"
  if [ -e "$path" ] || [ -L "$path" ]; then
    saved=$record_dir/saved/$(date +%s%N)-$(basename "$path")
    "${sudo[@]}" cp -a "$path" "$saved" || die "$path could not be kept for --restore; nothing was changed"
    record_line file "$path" "$saved"
  else
    top=$(first_missing_parent "$path")
    [ -n "$top" ] && ! recorded dir "$top" && record_line dir "$top"
    record_line file "$path" -
  fi
}

# A folder of the scripts' own (removed whole by --restore): the parents made for it are recorded.
keep_made_folder() {
  local top
  [ -e "$1" ] && return 0
  top=$(first_missing_parent "$1/-")
  recorded dir "$top" || record_line dir "$top"
}

# Before the first change to the configuration of a running daemon the scripts did not start: what it
# says of the settings they change (default runtime, runtimes, registry mirrors), which --restore makes
# it say again. A daemon the scripts started is stopped by --restore instead.
keep_daemon_settings() {
  local live
  recorded live daemon && return 0
  engine_answers && ! scripts_daemon_pid >/dev/null || return 0
  live=$(daemon_config_run --live) || die "the daemon's settings could not be read for --restore; nothing was changed"
  record_line live daemon "$live"
}

# The daemon's configuration file gains ADDITION (a JSON object), its first earlier state kept.
merge_daemon_config() {
  local addition=$1 what=$2
  daemon_config_run --check "$addition" && return 0
  keep_daemon_settings
  keep_original "$daemon_config"
  daemon_config_run "$addition"
  say "$daemon_config: $what"
}
