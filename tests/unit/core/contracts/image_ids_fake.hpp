#pragma once

// The stand-in engine's answer to "image inspect REF...": for each reference it holds, in order, a
// record with the build's `Id` and `RepoDigests`; for one it lacks, the engine's error and exit
// code 1 (as the engine fails a joint inspection of an image it does not have).

#include <map>
#include <string>
#include <vector>

#include "unit/core/engine/engine_fake.hpp"

namespace zimbrel::testing {

struct HeldImage {
  std::string id;
  std::vector<std::string> repo_digests;  // "repository@sha256:…"
};

inline void answer_image_inspections(const FakeEngine& fake, const std::map<std::string, HeldImage>& held) {
  std::string body = "shift 2\nout='['; sep=''; missing=0\nfor ref in \"$@\"; do\n  case \"$ref\" in\n";
  for (const auto& [reference, image] : held) {
    std::string digests;
    for (const auto& digest : image.repo_digests) digests += (digests.empty() ? "\"" : ",\"") + digest + "\"";
    body += "    '" + reference + "') record='{\"Id\":\"" + image.id + "\",\"RepoDigests\":[" + digests + "]}' ;;\n";
  }
  body +=
      "    *) echo \"Error: No such image: $ref\" >&2; missing=1; continue ;;\n  esac\n"
      "  out=\"$out$sep$record\"; sep=','\ndone\nprintf '%s]\\n' \"$out\"\nexit $missing\n";
  // The stand-in keys the call by its first reference, whichever that is.
  for (const auto& [reference, image] : held) {
    std::string key = "image-inspect-" + reference;
    for (char& c : key)
      if (c == '/' || c == ':' || c == '@') c = '_';
    fake.script(key, body);
  }
}

}  // namespace zimbrel::testing
