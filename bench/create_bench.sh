#!/usr/bin/env bash
# Wall time of `zimbrel hub create --server local --no-start` for the default template, split into the
# images' describe runs (the union of the time any `docker run` of a describe was going on) and
# everything else, which is the program's own work. A `docker` wrapper first on PATH records when each
# describe run starts and ends. Needs the engine and the stand-in images (scripts/images).
# ZIMBREL_BENCH_RUNS sets how many hubs are created (default 3).
set -euo pipefail

zimbrel=${1:?the zimbrel binary}
runs=${ZIMBREL_BENCH_RUNS:-3}
real_docker=$(command -v docker)

work=$(mktemp -d "${TMPDIR:-/tmp}/zimbrel-create-bench.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/bin" "$work/home"
export HOME=$work/home ZIMBREL_DATA_DIR=$work/data DESCRIBE_LOG=$work/describe.log REAL_DOCKER=$real_docker
cat >"$work/bin/docker" <<'WRAP'
#!/usr/bin/env bash
case " $* " in
  *" --name zimbrel-describe-"*)
    start=$(date +%s.%N)
    status=0
    "$REAL_DOCKER" "$@" || status=$?
    echo "$start $(date +%s.%N)" >>"$DESCRIBE_LOG"
    exit "$status" ;;
esac
exec "$REAL_DOCKER" "$@"
WRAP
chmod +x "$work/bin/docker"
export PATH=$work/bin:$PATH

for n in $(seq 1 "$runs"); do
  : >"$DESCRIBE_LOG"
  start=$(date +%s.%N)
  "$zimbrel" hub create "$work/hub$n" --server local --yes --no-start >/dev/null 2>"$work/err"
  end=$(date +%s.%N)
  python3 - "$start" "$end" "$DESCRIBE_LOG" <<'PY'
import sys
start, end, log = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
spans = sorted(tuple(map(float, line.split())) for line in open(log) if line.strip())
busy, reach = 0.0, None
for a, b in spans:
    if reach is None or a > reach:
        busy += b - a
        reach = b
    elif b > reach:
        busy += b - reach
        reach = b
total = end - start
print(f"hub create --server local --no-start (default template): {total:.2f} s wall, "
      f"describe runs {busy:.2f} s ({len(spans)} images), own work {total - busy:.2f} s")
PY
done
