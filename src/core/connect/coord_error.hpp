/*
 * Says why creating a coordination server's deployment failed, as one of three alternatives from
 * which the texts are made on demand.
 */
#pragma once

#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace zimbrel::core {

// `coord create`.
struct CoordCreateError {
  struct NotImplemented {};
  struct Folder {
    std::string message;
  };
  struct Write {
    std::error_code error;
  };
  using Value = std::variant<NotImplemented, Folder, Write>;
  // A default-built error holds NotImplemented, the first alternative.
  Value value;

  std::string message() const;
  std::vector<std::string> causes() const;
  std::string debug_text() const;
};

}  // namespace zimbrel::core
