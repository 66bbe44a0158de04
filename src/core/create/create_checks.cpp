/*
 * Refuses unusable answers for a new hub and makes the small config edits that creation needs. A
 * check returns nothing when it accepts, or a finished sentence that create_hub hands back as its
 * error, so the order of the tests decides which sentence is seen. Image overrides go in two
 * steps: names the hub does not run can be filtered out first, then each remaining image is
 * written into the config, which can change the set of known names. The other functions derive
 * values, such as an identifier from a folder name or a timestamp from a clock. No state is kept
 * between calls.
 */
#include "core/create/create_checks.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/config/hub.hpp"
#include "core/config/hub_rules.hpp"
#include "core/config/secrets.hpp"
#include "core/state/list_helpers.hpp"
#include "platform/process_text.hpp"
#include "platform/unicode_space.hpp"

namespace zimbrel::core {
namespace {

using platform::trim_unicode;

// The number of Unicode scalar values of a UTF-8 text (continuation bytes are not counted).
std::size_t scalar_count(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx, which the mask 0xC0 reduces to 0x80. For `é`,
  // stored as C3 A9, the first byte gives 0xC0 and counts while the second gives 0x80 and does
  // not, so the result is 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Compared by range rather than with isalnum, so the answer does not depend on the locale and a
// byte of a multi-byte character is never taken for a letter.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// An absent text and one of white space alone are treated alike.
bool blank_after_trim(const std::optional<std::string>& text) { return !text || trim_unicode(*text).empty(); }

// White space or one of the characters git refuses in a branch name.
bool refused_in_branch(std::string_view branch) {
  for (std::size_t at = 0; at < branch.size();) {
    // White space is looked for at each byte offset, not just for the ASCII space, so a multi-byte
    // Unicode space inside the name is found too.
    if (const std::size_t space = platform::unicode_space_at(branch.substr(at)); space > 0) return true;
    if (std::string_view("~^:?*[\\").find(branch[at]) != std::string_view::npos) return true;
    ++at;
  }
  return false;
}

// The error_code overload keeps a path that cannot be examined from throwing; such a path counts
// as no folder.
bool is_existing_folder(std::string_view path) {
  std::error_code error;
  return std::filesystem::is_directory(std::filesystem::path(path), error);
}

}  // namespace

std::optional<std::string> validate_hub_identifier(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  const std::size_t count = scalar_count(trimmed);
  // Length is tested before shape: an empty text is refused here, which is what allows front() to
  // be called below. The count is in characters, so `ééé` is reported to the user as 3 although it
  // takes 6 bytes, and is then refused for its shape.
  if (count < 2 || count > 60) {
    return fmt::format("The hub identifier must be 2 to 60 characters; `{}` is {}.", trimmed, count);
  }
  const bool shaped = ascii_alnum(trimmed.front()) && std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
                        return ascii_alnum(c) || c == '.' || c == '-' || c == '_';
                      });
  if (!shaped) {
    return fmt::format(
        "The hub identifier `{}` may only use letters, digits, dots, dashes and underscores, and must start with a "
        "letter or digit.",
        trimmed);
  }
  return std::nullopt;
}

std::string identifier_from_folder(const std::filesystem::path& folder) {
  const std::string text = folder.string();
  std::string_view last;
  std::string_view rest = text;
  // Keeps the last non-empty piece, so trailing separators do not matter: `/srv/Acme Hub/` yields
  // the pieces ``, `srv`, `Acme Hub` and ends with `Acme Hub`. Both slashes separate on any
  // platform.
  while (!rest.empty()) {
    const std::size_t cut = rest.find_first_of("/\\");
    const std::string_view piece = rest.substr(0, cut);
    if (!piece.empty()) last = piece;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  std::string walked;
  bool in_run = false;
  for (std::size_t at = 0; at < last.size();) {
    const unsigned char c = static_cast<unsigned char>(last[at]);
    // A multi-byte character is one character, skipped whole; a byte that starts no valid one is
    // a character of its own, so the letters after it are not lost.
    const std::size_t width = platform::take_chars(last.substr(at), 1).size();
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    // Accepted characters are copied in lower case, and a run of other characters becomes one
    // dash: `Acme  Hub!` gives `acme-hub-`, whose last dash is dropped below. A dash that is
    // really in the name ends the run, so `a - b` gives `a---b`.
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '.' || lower == '-' ||
        lower == '_') {
      walked += lower;
      in_run = false;
    } else if (!in_run) {
      walked += '-';
      in_run = true;
    }
    at += width;
  }
  // The identifier must start with a letter or digit, so whatever precedes the first one is cut:
  // `_.app` becomes `app`, and a name with neither gives an empty answer.
  const std::size_t first = walked.find_first_of("abcdefghijklmnopqrstuvwxyz0123456789");
  if (first == std::string::npos) return {};
  walked.erase(0, first);
  while (!walked.empty() && walked.back() == '-') walked.pop_back();
  // Only ASCII is left by now, so 60 bytes are 60 characters and the cut cannot split one.
  if (walked.size() > 60) walked.resize(60);
  return walked.size() < 2 ? std::string() : walked;
}

// Within a service the branch is tested first, then the location, then the model server. Nothing
// is changed or trimmed in the choices themselves, so later users of these texts must trim them
// again.
std::optional<std::string> check_create_options(const ServiceChoices& choices) {
  for (const auto& [name, choice] : choices) {
    if (choice.branch) {
      const std::string_view branch = trim_unicode(*choice.branch);
      // A blank branch is let through here; it is not treated as a bad name.
      if (!branch.empty() && refused_in_branch(branch)) {
        return fmt::format("`{}` is not a branch name git would accept (for {})", branch, name);
      }
    }
    if (choice.location) {
      const std::string_view location = trim_unicode(*choice.location);
      // Only an absolute path is looked up on disk. Another form of location, such as a repository
      // URL, passes this check unexamined.
      if (is_absolute_path(location) && !is_existing_folder(location)) {
        return fmt::format("{} was told to run from the folder {}, and there is no such folder", name, location);
      }
    }
    // The outer optional says that an existing server was asked for, the inner one holds its
    // address. The combination refused is therefore asked for but blank, and a local model makes
    // the address irrelevant.
    if (choice.model_server && !choice.local_model && blank_after_trim(*choice.model_server)) {
      return fmt::format("{} was told to use an Ollama that already exists, but not where it is", name);
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_own_coordination_options(const CreateOptions& options) {
  constexpr std::string_view needs = "A hub that runs its own coordination server needs {} to start with.";
  // Either a chosen mesh or the mesh-only flag is enough to refuse. Because of this, create_hub
  // can count on a hub with its own server being reached through advertised hosts.
  if (options.mesh != MeshChoice::None || options.mesh_only) {
    return std::string(
        "A hub that runs its own coordination server has no mesh unless it is given one, and giving it one is not "
        "available yet. Create it with `--mesh none`; it is reached at this machine's addresses.");
  }
  if (options.hosts.empty()) {
    return std::string("A hub that runs its own coordination server needs an address to advertise its services at.");
  }
  if (trim_unicode(options.organization).empty()) return fmt::format(fmt::runtime(needs), "an organization");
  if (trim_unicode(options.user).empty()) return fmt::format(fmt::runtime(needs), "a user");
  // An empty list of tokens is accepted; a blank entry in the list is not, since it would
  // otherwise reach the seed as an empty token.
  for (const std::string& token : options.redeem_tokens) {
    if (trim_unicode(token).empty()) return std::string("A redeem token cannot be empty.");
  }
  return std::nullopt;
}

// Trims the same texts that the checks above trimmed for testing, so that what was accepted is
// what gets stored. The password is copied exactly as given, because spaces at its ends may belong
// to it.
OwnCoordinationSeed own_coordination_seed(const CreateOptions& options,
                                          std::span<const records::AdvertisedHost> hosts,
                                          platform::RandomSource& random) {
  OwnCoordinationSeed seed;
  seed.hub_identifier = std::string(trim_unicode(options.identifier));
  seed.advertised_hosts.assign(hosts.begin(), hosts.end());
  seed.organization = std::string(trim_unicode(options.organization));
  seed.user = std::string(trim_unicode(options.user));
  seed.user_password = options.user_password;
  seed.redeem_tokens = trimmed_strings(options.redeem_tokens);
  // Generated tokens go after the given ones: with one given token and tokens_to_generate at 2,
  // the seed holds the given token and then two random keys.
  for (std::size_t n = 0; n < options.tokens_to_generate; ++n) {
    seed.redeem_tokens.push_back(random_urlsafe_key_32(random));
  }
  return seed;
}

// The answer lists container host names, not the keys of config.services, so an override has to be
// addressed by host. Disabled services without an image are left out.
std::vector<std::string> image_override_names(const records::HubConfig& config) {
  std::vector<std::string> names;
  for (const ContainerImage& container : hub_container_images(config)) names.push_back(container.host);
  for (const auto& [name, block] : config.services) {
    if (block.enabled && !block.image) names.push_back(block.host);
  }
  return names;
}

// Meant for defaults that cover more containers than one hub runs, where an unknown name is no
// mistake. Names are judged against the config as it stands before any of these images is applied.
ImageMap keep_known_image_overrides(const records::HubConfig& config, const ImageMap& images) {
  const std::vector<std::string> known = image_override_names(config);
  ImageMap kept;
  for (const auto& [name, image] : images) {
    if (std::find(known.begin(), known.end(), name) != known.end()) kept.emplace(name, image);
  }
  return kept;
}

// Images are written one by one, so a refusal can leave earlier entries already applied. The
// caller should give up the config when a sentence comes back, as create_hub does.
std::optional<std::string> apply_image_overrides(records::HubConfig& config, const ImageMap& images) {
  for (const auto& [name, image] : images) {
    // The known names are taken anew: an image given to a service makes its ricker a container.
    const std::vector<std::string> known = image_override_names(config);
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return fmt::format("This hub runs no service called `{}` to give an image to \u2014 it runs {}.", name,
                         fmt::join(known, ", "));
    }
    const std::string_view trimmed = trim_unicode(image);
    if (trimmed.empty()) return fmt::format("The image for `{}` is empty.", name);
    set_container_image(config, name, trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> check_from_source_services(const records::HubConfig& config) {
  std::vector<records::ServiceName> names;
  for (const auto& [name, block] : config.services) names.push_back(name);
  std::vector<std::string> refused;
  // Narrowed to the deployable services before asking for missing sources, so a service outside
  // that set cannot cause a refusal.
  for (const records::ServiceName name : services_missing_source(config, keep_deployable_services(config, names))) {
    refused.emplace_back(name.text());
  }
  if (refused.empty()) return std::nullopt;
  // The first refused name serves as the example in both flags, while all of them are listed at
  // the start of the sentence.
  return fmt::format(
      "{0} cannot run from source: its image does not say where its code came from. Name the source \u2014 "
      "`--from-source {1}=URL[@BRANCH]` for a repository to clone, `--from-source {1}=/a/folder` for one on this "
      "machine \u2014 or run it from its image. Nothing was written.",
      fmt::join(refused, ", "), refused.front());
}

// An empty refresh token counts as none. A reporter block that exists is left untouched, so
// authorizing again does not replace its settings.
void ensure_reporter_block(records::HubConfig& config, const records::HubEnvelope& envelope) {
  if (envelope.refresh_token && !envelope.refresh_token->empty() && !config.reporter) {
    config.reporter = new_reporter_block();
  }
}

std::string describe_create_target(const CreateTargetState& state) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, CreateTargetState::Available>) {
          return s.not_empty ? "This folder is not empty. The deployment will be created alongside what is already in it."
                             : "This folder can be used.";
        } else if constexpr (std::is_same_v<S, CreateTargetState::HasHubProfile>) {
          return "This folder already holds a hub configuration \u2014 it can be added as an existing deployment.";
        } else if constexpr (std::is_same_v<S, CreateTargetState::Absent>) {
          return "That folder does not exist.";
        } else if constexpr (std::is_same_v<S, CreateTargetState::Registered>) {
          return fmt::format("This folder is already registered as \"{}\".", s.name);
        } else {
          // Reached by the one state without a test of its own above. It needs `path` and
          // `project` members, so a new state lacking them will not compile until it gets its own
          // branch.
          return fmt::format(
              "Another deployment at {} would share the compose project \"{}\", and therefore this one's containers.",
              s.path, s.project);
        }
      },
      state.value);
}

bool requests_mesh_key(MeshKeyRequest choice, const records::HubConfig& config) {
  switch (choice) {
    case MeshKeyRequest::Fresh:
      return true;
    case MeshKeyRequest::Never:
      return false;
    case MeshKeyRequest::Auto:
      break;
  }
  // Auto asks for a key when the hub has no working mesh, and also when an enabled mesh carries a
  // login. An enabled mesh without a login is left as it is.
  if (!config.mesh || !config.mesh->enabled) return true;
  return config.mesh->login.has_value();
}

std::string rfc3339_from_unix_seconds(std::int64_t seconds) {
  // Negative seconds are raised to 0 before the split. For example, 90061 is one whole day plus
  // 3661 seconds, which gives 1970-01-02T01:01:01Z.
  if (seconds < 0) seconds = 0;
  const std::chrono::sys_seconds at{std::chrono::seconds(seconds)};
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{at - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

std::string now_rfc3339(const platform::Clock& clock) {
  // Fractions of a second are cut off, not rounded.
  return rfc3339_from_unix_seconds(
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
}

// `a` and `b` give "`a`, `b`"; no names give an empty text.
std::string backtick_quoted_names(std::span<const std::string> names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const std::string& name : names) quoted.push_back(fmt::format("`{}`", name));
  return fmt::format("{}", fmt::join(quoted, ", "));
}

}  // namespace zimbrel::core
