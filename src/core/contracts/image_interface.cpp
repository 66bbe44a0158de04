#include "core/contracts/image_interface.hpp"

#include <fmt/format.h>

#include "core/backup/data_store.hpp"

namespace zimbrel::core {

std::vector<std::string> render_run_args(std::string_view facts_path, const std::optional<std::string>& overrides_path,
                                         std::string_view image, std::span<const std::string> render) {
  // A bind `--mount`, not `-v`: a source that went (the folder moved) fails the run where `-v`
  // would have the engine make it again as a folder.
  const auto bind = [](std::string_view source, std::string_view target) {
    return mount_option(StoreMount{StoreMount::Kind::Folder, std::string(source)}, target, true);
  };
  std::vector<std::string> args{"--mount", bind(facts_path, facts_mount_path)};
  if (overrides_path) {
    args.emplace_back("--mount");
    args.push_back(bind(*overrides_path, overrides_mount_path));
  }
  args.emplace_back(image);
  args.insert(args.end(), render.begin(), render.end());
  return args;
}

}  // namespace zimbrel::core
