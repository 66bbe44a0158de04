#pragma once

// Whether a mesh name belongs to this machine's own mesh: the classification of this machine's
// addresses calls it to tell "mesh" from "other-mesh".

#include <optional>
#include <string>
#include <string_view>

namespace zimbrel::core {

// What is known of this machine's mesh membership; both absent outside a mesh.
struct OwnMeshNames {
  std::optional<std::string> domain;  // the mesh's domain name
  std::optional<std::string> host;    // this machine's name in the mesh
};

// Compared without regard to ASCII case and surrounding white space: the host is the domain
// (leading dots removed) or a name under it; else, with no usable domain or no match, its first
// label is this machine's mesh name. An empty host is never in the mesh.
bool host_in_own_mesh(const OwnMeshNames& names, std::string_view host);

}  // namespace zimbrel::core
