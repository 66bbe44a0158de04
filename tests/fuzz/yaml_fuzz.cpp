// Fuzz target: the YAML reader, the profile readers on top of it, and the writer's agreement with the
// reader (a parsed tree written back must read as the same tree).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/hub_config.hpp"
#include "records/yaml.hpp"

namespace {

using zimbrel::records::YamlNode;

// Same shape and texts; styles may differ where the writer had to quote.
bool same_tree(const YamlNode& a, const YamlNode& b) {
  if (a.kind != b.kind || a.text != b.text) return false;
  if (a.items.size() != b.items.size() || a.entries.size() != b.entries.size()) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (!same_tree(a.items[i], b.items[i])) return false;
  }
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    if (!same_tree(a.entries[i].key, b.entries[i].key) || !same_tree(a.entries[i].value, b.entries[i].value)) {
      return false;
    }
  }
  return true;
}

zimbrel::records::ServiceBlock default_block(zimbrel::records::ServiceName name) {
  zimbrel::records::ServiceBlock block;
  block.host = name.str();
  return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto tree = zimbrel::records::parse_yaml(text);
  if (tree) {
    auto written = zimbrel::records::write_yaml(*tree);
    if (written) {
      auto again = zimbrel::records::parse_yaml(*written);
      if (!again || !same_tree(*tree, *again)) std::abort();
    }
  }

  (void)zimbrel::records::read_envelope(text);
  auto profile = zimbrel::records::read_profile(text, default_block);
  if (profile) {
    // A profile that reads must write and read back as the same record.
    std::string out = zimbrel::records::write_profile_text(*profile);
    auto back = zimbrel::records::read_profile(out, nullptr);
    if (!back || !(*back == *profile)) std::abort();
  }
  return 0;
}
