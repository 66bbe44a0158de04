#pragma once

// A stand-in engine that holds containers, volumes and networks with labels: it lists them by a
// label filter (names only) or all at once (the fields and label values a format names, the name
// standing for a container's id; with a file "no-label-values" in the scenario it refuses such a
// format, as Podman behind a `docker` command does, and with "names-as-lists" it writes names as
// lists), inspects many at once as Docker writes it, and
// removes them by name.

#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "unit/core/engine/engine_fake.hpp"

namespace zimbrel::testing {

struct FakeObject {
  std::string kind;  // "container", "volume" or "network"
  std::string name;
  std::vector<std::string> labels;  // "key=value"
};

// An empty per-user registry in a folder of its own while it lives: the ownership rule reads the
// registered folders, which must not be this machine's.
class EmptyRegistry {
 public:
  EmptyRegistry() {
    if (const char* old = ::getenv("ZIMBREL_DATA_DIR")) old_ = old;
    ::setenv("ZIMBREL_DATA_DIR", (folder_.path / "data").c_str(), 1);
  }
  ~EmptyRegistry() {
    if (old_) ::setenv("ZIMBREL_DATA_DIR", old_->c_str(), 1);
    else ::unsetenv("ZIMBREL_DATA_DIR");
  }
  EmptyRegistry(const EmptyRegistry&) = delete;
  EmptyRegistry& operator=(const EmptyRegistry&) = delete;

 private:
  ScratchFolder folder_;
  std::optional<std::string> old_;
};

// The objects the engine holds, kept in the scenario's "objects" file.
inline void hold_objects(const FakeEngine& fake, const std::vector<FakeObject>& objects) {
  std::ofstream out(fake.dir() / "objects");
  for (const auto& object : objects) {
    out << object.kind << '\t' << object.name;
    for (const auto& label : object.labels) out << '\t' << label;
    out << '\n';
  }
}

// Answers ps, volume, network and container calls from the "objects" file; compose down answers
// nothing and removes nothing.
inline void objects_engine(const FakeEngine& fake, const std::vector<FakeObject>& objects) {
  hold_objects(fake, objects);
  const std::string functions = R"sh(
touch "$dir/objects"
listed() { # kind filter
  awk -F'\t' -v k="$1" -v f="${2#label=}" '$1==k { for (i = 3; i <= NF; i++) if ($i == f || index($i, f "=") == 1) { print $2; break } }' "$dir/objects"
}
inspected() { # kind names...
  k=$1; shift; first=1; printf '['
  for n in "$@"; do
    line=$(awk -F'\t' -v k="$k" -v n="$n" '$1==k && $2==n' "$dir/objects")
    if [ -z "$line" ]; then echo "Error: No such object: $n" >&2; missing=1; continue; fi
    [ $first = 1 ] || printf ','; first=0
    labels=$(printf '%s\n' "$line" | awk -F'\t' '{ s = ""; for (i = 3; i <= NF; i++) { e = index($i, "="); s = s (i > 3 ? "," : "") "\"" substr($i, 1, e - 1) "\":\"" substr($i, e + 1) "\"" } print s }')
    if [ "$k" = container ]; then printf '{"Id":"%s","Name":"/%s","Config":{"Labels":{%s}}}' "$n" "$n" "$labels"
    else printf '{"Name":"%s","Labels":{%s},"Driver":"local"}' "$n" "$labels"; fi
  done
  printf ']\n'; [ -z "$missing" ]
}
whole() { # kind format: every object of the kind, one JSON array per line as the format asks
  if [ -e "$dir/no-label-values" ]; then
    echo "Error: template: ls:1:23: executing \"ls\" at <.Label>: can't evaluate field Label" >&2
    return 125
  fi
  if [ -e "$dir/names-as-lists" ]; then
    awk -F'\t' -v k="$1" '$1 == k { print "[[\"" $2 "\"],\"" $2 "\",\"Up\",\"running\",\"img\",\"\",\"\",\"\",\"\",\"\",\"\",\"\"]" }' "$dir/objects"
    return 0
  fi
  awk -F'\t' -v k="$1" -v format="$2" '
BEGIN {
  rest = format
  while (match(rest, /\.(Names|Name|ID|Status|State|Image)[}]|\.Label "[^"]*"/)) {
    t = substr(rest, RSTART, RLENGTH); rest = substr(rest, RSTART + RLENGTH)
    if (t ~ /^\.Label/) { sub(/^\.Label "/, "", t); sub(/"$/, "", t); field[++n] = "=" t }
    else { sub(/^\./, "", t); sub(/[}]$/, "", t); field[++n] = t }
  }
}
$1 == k {
  line = "["
  for (i = 1; i <= n; i++) {
    v = ""
    if (field[i] == "Status") v = "Up 1 minute"
    else if (field[i] == "State") v = "running"
    else if (field[i] == "Image") v = "img:1"
    else if (field[i] !~ /^=/) v = $2
    else for (j = 3; j <= NF; j++) { e = index($j, "="); if ("=" substr($j, 1, e - 1) == field[i]) v = substr($j, e + 1) }
    line = line (i > 1 ? "," : "") "\"" v "\""
  }
  print line "]"
}' "$dir/objects"
}
removed() { # kind name
  awk -F'\t' -v k="$1" -v n="$2" '!($1==k && $2==n)' "$dir/objects" > "$dir/objects.new"; mv "$dir/objects.new" "$dir/objects"
}
)sh";
  fake.script("ps", functions + R"sh(
case "$3" in --filter) listed container "$4" ;; --format) whole container "$4" ;; esac
)sh");
  fake.script("container", functions + R"sh(
[ "$2" = inspect ] && { shift 2; inspected container "$@"; }
)sh");
  fake.script("inspect", functions + R"sh(
shift; inspected container "$@"
)sh");
  fake.script("volume", functions + R"sh(
case "$2" in
  ls) case "$3" in
        --filter) listed volume "$4" ;;
        --format) case "$4" in "["*) whole volume "$4" ;; *) awk -F'\t' '$1=="volume" { print $2 }' "$dir/objects" ;; esac ;;
      esac ;;
  inspect) shift 2; inspected volume "$@" ;;
  rm) shift 2; for n in "$@"; do removed volume "$n"; done ;;
esac
)sh");
  fake.script("network", functions + R"sh(
case "$2" in
  ls) case "$3" in --filter) listed network "$4" ;; --format) whole network "$4" ;; esac ;;
  inspect) shift 2; inspected network "$@" ;;
  rm) removed network "$3" ;;
esac
)sh");
  fake.script("rm", functions + R"sh(
for n in "$@"; do case "$n" in -*) ;; *) removed container "$n" ;; esac; done
)sh");
  fake.answer("compose-down", "");
}

}  // namespace zimbrel::testing
