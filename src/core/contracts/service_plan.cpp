/*
 * Turns a request to add and remove services into a plan, or into one sentence that refuses it.
 * Planning reads the configuration without changing it; apply_service_changes_to_config later
 * carries the finished plan into a configuration. A plan has to leave at least one service
 * running, and it may not remove the task service while a remaining service is tied to it. That
 * last test is also offered on its own, because the answer can change once more contracts are
 * known.
 */
#include "core/contracts/service_plan.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/config/hub.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace {

constexpr std::string_view kTaskService = "tarrow";

bool contains(std::span<const ServiceName> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Titles joined with commas, in the order given. No names give an empty text, so callers check for
// an empty list before building a sentence around it.
std::string display_names(std::span<const ServiceName> names) {
  std::vector<std::string> shown;
  shown.reserve(names.size());
  for (const auto& name : names) shown.push_back(service_display_name(name));
  return fmt::format("{}", fmt::join(shown, ", "));
}

std::unexpected<ServiceChangeError> refuse(std::string sentence) {
  return std::unexpected(ServiceChangeError{std::move(sentence)});
}

bool has_image(const records::HubConfig& config, std::string_view name) {
  const auto* block = find_hub_service(config, name);
  return block != nullptr && block->image.has_value();
}

// The mesh_only flag counts only while the mesh itself is enabled.
bool is_mesh_only(const records::HubConfig& config) {
  return config.mesh && config.mesh->enabled && config.mesh->mesh_only;
}

void add_note(std::vector<std::string>& notes, std::string note) {
  if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(std::move(note));
}

// Needs the plan's to_add and to_remove filled in. The configuration is the one from before the
// change, so the settings read here are those in force now.
std::vector<std::string> plan_notes(const records::HubConfig& config, const ServicePlan& plan) {
  std::vector<std::string> notes;
  if (contains(plan.to_add, kTaskService)) {
    const auto server = platform::trim_ascii(config.tarrow_server);
    // The note quotes this setting as an address, so a blank value and the words "none" and
    // "local" bring no note.
    if (!server.empty() && server != "none" && server != "local") {
      add_note(notes, fmt::format("The services here trust the Tarrow at {} now; they will trust this hub's own instead.",
                                  server));
    }
  }
  if (contains(plan.to_add, "zephran") && !config.local_ollama) {
    add_note(notes, "Zephran is added without a model provider: it starts, but answers nothing until one is configured.");
  }
  if (contains(plan.to_add, "lumbry")) {
    add_note(notes, is_mesh_only(config)
                        ? "Lumbry brings a LiveKit media server with it. This hub is mesh-only and publishes no port, so "
                          "only clients that relay their media over the mesh can hold a room."
                        : "Lumbry brings a LiveKit media server with it, which opens ports 2756/tcp, 2757/tcp and "
                          "2758/udp on this machine. Media flows on them directly, so it works on this machine's "
                          "network, not across the internet.");
  }
  if (!plan.to_remove.empty()) {
    add_note(notes, fmt::format("The data of {} is kept: its database and buckets stay, and adding it back picks them up "
                                "again.",
                                display_names(plan.to_remove)));
  }
  return notes;
}

}  // namespace

std::string service_display_name(std::string_view name) {
  if (const auto* row = catalogue_entry(name)) return std::string(row->title);
  return std::string(name);
}

std::expected<ServicePlan, ServiceChangeError> plan_service_change(const records::HubConfig& config,
                                                                   const ContractsByHost& contracts,
                                                                   const ServiceChange& change) {
  // Without this check the loop below would take a name found in both lists as an addition and
  // silently drop the removal.
  if (!change.add.empty() && !change.remove.empty()) {
    for (const auto& name : change.add) {
      if (contains(change.remove, name)) {
        return refuse(fmt::format("{} is both added and removed \u2014 ask for one or the other",
                                  service_display_name(name)));
      }
    }
  }
  for (const auto& name : change.add) {
    // An image given in the request is enough for any name. Otherwise the name needs a block that
    // already has an image, or a catalogue entry.
    if (change.images.contains(name)) continue;
    if (has_image(config, name) || catalogue_entry(name) != nullptr) continue;
    return refuse(fmt::format("{} is not a service this zimbrel knows an image for \u2014 add it by its image, with "
                              "`--image`",
                              service_display_name(name)));
  }

  // Configured and requested names are merged so that one pass can sort each into its lists.
  // std::unique drops only neighbouring repeats, so the sort has to come first; it also gives the
  // plan's lists their order.
  std::vector<ServiceName> candidates;
  for (const auto& [name, block] : config.services) candidates.push_back(name);
  candidates.insert(candidates.end(), change.add.begin(), change.add.end());
  candidates.insert(candidates.end(), change.remove.begin(), change.remove.end());
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  const auto running = enabled_service_names(config);

  ServicePlan plan;
  // With a and b running, adding b and c and removing a gives to_add c, to_remove a, unchanged b,
  // and after b and c.
  for (const auto& name : candidates) {
    const bool is_running = contains(running, name);
    if (contains(change.add, name)) {
      if (is_running) {
        plan.unchanged.push_back(name);
      } else {
        plan.to_add.push_back(name);
        // An image is taken over only for a service that is being added; one given for a service
        // already running does not enter the plan.
        if (auto image = change.images.find(name); image != change.images.end()) plan.images.emplace(name, image->second);
      }
    } else if (contains(change.remove, name)) {
      (is_running ? plan.to_remove : plan.unchanged).push_back(name);
    }
    // Stays true for running services the request does not mention, so they are carried into the
    // resulting set. to_remove already has this name by now if it is to go.
    if ((is_running && !contains(plan.to_remove, name)) || contains(plan.to_add, name)) plan.after.push_back(name);
  }

  // A request that changes nothing is refused with the reason. Adding a running a and removing a
  // stopped b gives "a already running; b not running", with titles in place of names where the
  // catalogue has them. An empty request leaves no parts and gets the general sentence.
  if (plan.to_add.empty() && plan.to_remove.empty()) {
    std::vector<ServiceName> already_running;
    std::vector<ServiceName> not_running;
    for (const auto& name : plan.unchanged) {
      if (contains(change.add, name)) already_running.push_back(name);
      if (contains(change.remove, name)) not_running.push_back(name);
    }
    std::vector<std::string> parts;
    if (!already_running.empty()) parts.push_back(fmt::format("{} already running", display_names(already_running)));
    if (!not_running.empty()) parts.push_back(fmt::format("{} not running", display_names(not_running)));
    if (parts.empty()) return refuse("nothing to change \u2014 name a service to add or remove");
    return refuse(fmt::format("nothing to change: {}", fmt::join(parts, "; ")));
  }
  if (plan.after.empty()) return refuse("a hub has to keep at least one service");
  if (contains(plan.to_remove, kTaskService)) {
    // Only the services that remain are tested, so removing the task service together with those
    // tied to it is accepted.
    if (auto hooks = task_service_hook_names(config, contracts, plan.after); !hooks.empty()) {
      return refuse(fmt::format("Tarrow runs the periodic work and receives the signals of {} \u2014 remove those too, "
                                "or keep Tarrow",
                                display_names(hooks)));
    }
  }
  // Comes last because the notes are built from the finished lists, and a refused change needs
  // none.
  plan.notes = plan_notes(config, plan);
  return plan;
}

void apply_service_changes_to_config(records::HubConfig& config, const ServicePlan& plan) {
  // plan_service_change never puts a name in both lists, so the two loops cannot undo each other.
  for (const auto& name : plan.to_add) {
    if (auto image = plan.images.find(name); image != plan.images.end()) {
      set_service_image(config, name, image->second);
    } else {
      enable_hub_service(config, name);
    }
  }
  for (const auto& name : plan.to_remove) disable_hub_service(config, name);
}

std::vector<ServiceName> task_service_hook_names(const records::HubConfig& config, const ContractsByHost& contracts,
                                                 std::span<const ServiceName> names) {
  std::vector<ServiceName> hooks;
  for (const auto& name : names) {
    if (name == kTaskService) continue;
    // A name without a block in this configuration is skipped. That is the case for a new service
    // while its addition is only planned, so the test sees it only after the plan has been
    // applied.
    if (find_hub_service(config, name) != nullptr && service_uses_task_service(config, name, contracts)) {
      hooks.push_back(name);
    }
  }
  return hooks;
}

}  // namespace zimbrel::core
