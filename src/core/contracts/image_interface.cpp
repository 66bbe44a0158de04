#include "core/contracts/image_interface.hpp"

#include <fmt/format.h>

namespace zimbrel::core {

std::vector<std::string> render_run_args(std::string_view facts_path, const std::optional<std::string>& overrides_path,
                                         std::string_view image, std::span<const std::string> render) {
  std::vector<std::string> args{"-v", fmt::format("{}:{}:ro", facts_path, facts_mount_path)};
  if (overrides_path) {
    args.emplace_back("-v");
    args.push_back(fmt::format("{}:{}:ro", *overrides_path, overrides_mount_path));
  }
  args.emplace_back(image);
  args.insert(args.end(), render.begin(), render.end());
  return args;
}

}  // namespace zimbrel::core
