/*
 * Decides by names alone, with no lookup, whether a host is in this machine's mesh; both sides are
 * trimmed and lowercased before they are compared.
 */
#include "core/connect/own_mesh.hpp"

#include "platform/unicode_space.hpp"

namespace zimbrel::core {

namespace {

std::string trimmed_lower(std::string_view text) {
  std::string out(platform::trim_unicode(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool host_in_own_mesh(const OwnMeshNames& names, std::string_view host) {
  const std::string name = trimmed_lower(host);
  if (name.empty()) return false;
  if (names.domain) {
    std::string domain = trimmed_lower(*names.domain);
    // A domain made only of dots becomes empty and is then skipped.
    domain.erase(0, domain.find_first_not_of('.'));
    // The dot before the suffix matters: for "tail.ts.net", "box.tail.ts.net" matches but
    // "mytail.ts.net" does not.
    if (!domain.empty() && (name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                                               name[name.size() - domain.size() - 1] == '.')))
      return true;
  }
  if (names.host) {
    const std::string own = trimmed_lower(*names.host);
    if (!own.empty() && name.substr(0, name.find('.')) == own) return true;
  }
  return false;
}

}  // namespace zimbrel::core
