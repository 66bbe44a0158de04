#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <ostream>
#include <string>
#include <string_view>

namespace zimbrel::records {

class ServiceName;

// Answers a lasting name equal to `name`: the catalogue's own slug for a catalogue service, otherwise
// the one stored copy in the process-wide table of other names (created on first use, never freed).
// Safe to call from any thread.
ServiceName intern_service_name(std::string_view name);

// A service's name as the program holds it: a text that lives until the process ends. The only way
// to make one from a text is `intern_service_name`, so a holder can never outlive its name.
class ServiceName {
 public:
  ServiceName() = default;  // the empty name

  std::string_view text() const { return text_; }
  operator std::string_view() const { return text_; }  // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(text_); }

  friend bool operator==(ServiceName a, ServiceName b) { return a.text_ == b.text_; }
  friend std::strong_ordering operator<=>(ServiceName a, ServiceName b) { return a.text_ <=> b.text_; }
  friend bool operator==(ServiceName a, std::string_view b) { return a.text_ == b; }
  friend std::strong_ordering operator<=>(ServiceName a, std::string_view b) { return a.text_ <=> b; }
  friend std::ostream& operator<<(std::ostream& out, ServiceName name) { return out << name.text_; }

 private:
  friend ServiceName intern_service_name(std::string_view name);
  explicit ServiceName(std::string_view lasting) : text_(lasting) {}
  std::string_view text_;
};

// The slugs of the built-in catalogue, in catalogue order. The catalogue's rows use these very texts,
// so a catalogue name interned anywhere is the catalogue's own text.
extern const std::array<std::string_view, 12> kCatalogueSlugs;

}  // namespace zimbrel::records

template <>
struct fmt::formatter<zimbrel::records::ServiceName> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(zimbrel::records::ServiceName name, Context& context) const {
    return fmt::formatter<std::string_view>::format(name.text(), context);
  }
};
