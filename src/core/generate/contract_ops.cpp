/*
 * Answers questions that link a hub's configuration to its images' contracts: which image a
 * template stands for, whether the set of services can be configured, which contracts need reading
 * again and which hosts still lack a key. The functions change nothing they are given and return
 * lists in the order of their input, so callers can show or process the results directly.
 */
#include "core/generate/contract_ops.hpp"

#include <fmt/format.h>

#include "core/config/hub.hpp"
#include "core/config/hub_contracts.hpp"
#include "core/generate/contract_checks.hpp"

namespace zimbrel::core {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a replacement that itself contains the
  // placeholder cannot loop for ever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::vector<std::string> ensured_entries_for_source(const records::ServiceBlock& block) {
  if (!block.source || !block.ensured_repositories) return {};
  return *block.ensured_repositories;
}

std::string expand_image_template(std::string_view image_template, std::string_view image) {
  const std::string_view reference = image.substr(0, image.find('@'));
  const auto slash = reference.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  // A colon before the last slash belongs to a registry port, not a tag. `reg:5000/app` gives the
  // tag `latest`, while `reg:5000/app:3@sha256:ab` gives `reg:5000/app` and `3`.
  const auto colon = reference.substr(name_start).rfind(':');
  std::string repository(reference);
  std::string tag = "latest";
  if (colon != std::string_view::npos) {
    repository = std::string(reference.substr(0, name_start + colon));
    tag = std::string(reference.substr(name_start + colon + 1));
  }
  std::string out(image_template);
  replace_all(out, "{repository}", repository);
  replace_all(out, "{tag}", tag);
  return out;
}

std::optional<std::string> service_set_problem(const records::HubConfig& config, const DescribedServices& contracts) {
  // The name check runs first, so a database clash is reported only once the contracts agree with
  // the names.
  if (auto mismatch = image_name_mismatches(config, contracts)) return mismatch;
  if (auto clash = find_database_name_clash(config, contracts)) return fmt::format("{}.", clash->message());
  return std::nullopt;
}

std::vector<ServiceImage> stale_contract_entries(std::span<const ServiceImage> entries,
                                                 const std::map<std::string, records::Described>& described) {
  std::vector<ServiceImage> out;
  for (const auto& entry : entries) {
    auto found = described.find(entry.container);
    if (found == described.end() || found->second.image != entry.image) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> hosts_awaiting_instance_keys(const records::HubConfig& config,
                                                      const DescribedServices& contracts) {
  if (ostel_block_if_enabled(config) != nullptr) return {};
  std::vector<std::string> out;
  for (const auto& name : enabled_service_names(config)) {
    const auto& block = hub_service_by_name(config, name);
    // A block that already holds a key pair is left out, whatever its contract asks for.
    if (block.instance_key_pair) continue;
    auto contract = contracts.find(block.host);
    if (contract != contracts.end() && contract->second.needs.instance_key) out.push_back(block.host);
  }
  return out;
}

}  // namespace zimbrel::core
