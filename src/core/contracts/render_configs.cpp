/*
 * Has each service's image turn the hub's facts and the user's overrides into a config file, and
 * skips images whose inputs and stored config still match the lock. render_service_configs works
 * in three passes: it prepares the jobs one after another and writes their facts, starts all the
 * runs at once, then stores the answers in job order. The lock is written after each config, so
 * when a later service fails, the ones stored before it stay recorded and can be skipped next
 * time. The first error met ends the call.
 */
#include "core/contracts/render_configs.hpp"

#include "core/state/hub_mark.hpp"

#include <fmt/format.h>

#include "core/bringup/hub_ownership.hpp"
#include "core/contracts/image_interface.hpp"
#include "core/contracts/image_run.hpp"
#include "core/engine/engine.hpp"
#include "core/generate/contract_checks.hpp"
#include "core/generate/facts.hpp"
#include "core/generate/lock_records.hpp"
#include "core/state/file_access.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/overrides.hpp"
#include "platform/file_bytes.hpp"
#include "platform/files.hpp"
#include "platform/text_file.hpp"
#include "platform/process.hpp"
#include "platform/process_text.hpp"
#include "platform/runtime.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

// Everything one run needs, settled before any run starts. The runs read it by reference from
// other threads, and the storing pass reads it again for the paths and fingerprints.
struct RenderJob {
  std::string host;
  std::string image;
  std::vector<std::string> render;
  fs::path facts;
  fs::path overrides;
  fs::path config;
  RenderFingerprints prints;
};

std::unexpected<RenderError> write_error(const fs::path& path, const std::error_code& error) {
  return std::unexpected(RenderError{RenderError::Write{fmt::format("could not write {}: {}", path.string(), error.message())}});
}

// The error code overload keeps a missing or unreadable path from throwing; both count as no
// regular file.
bool regular_file_at(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && !error;
}

// What one run printed, or the render error it ends with.
using RunAnswer = std::expected<std::string, RenderError>;

// Runs on a blocking thread beside the other jobs, so it leaves the config files and the lock to
// the caller, which writes them one at a time.
RunAnswer run_render(const RenderJob& job, const ImageRunLimits& limits) {
  auto run = run_image_container(selected_engine(), image_run_name("render", platform::system_random()),
                                 contract_render_args(job.image, job.render, job.facts, job.overrides), limits);
  if (!run) {
    return std::unexpected(RenderError{RenderError::Failed{job.host, image_run_failure_text(job.image, run.error())}});
  }
  // A run ended by a signal has no exit code of its own, so the classification is told whether to
  // regard the code.
  const bool exited = !run->status.signaled;
  // Bytes that are not valid UTF-8 are replaced here, so the config and its digest are made from
  // the converted text, not from the raw output.
  auto outcome = classify_describe_exit(exited, run->status.code, platform::utf8_lossy(run->out),
                                        platform::utf8_lossy(run->err));
  if (auto* out = std::get_if<DescribeOutcome::Described>(&outcome.value)) return std::move(out->output);
  if (auto* refused = std::get_if<DescribeOutcome::NothingDescribed>(&outcome.value)) {
    // The image itself declined and its reason is passed on; this stays a separate error from a
    // run that failed.
    return std::unexpected(RenderError{RenderError::Refused{job.host, std::move(refused->said)}});
  }
  return std::unexpected(
      RenderError{RenderError::Failed{job.host, std::get<DescribeOutcome::Failed>(outcome.value).said}});
}

// The overrides text the facts digests cover. A file that is missing or cannot be read for want of
// access counts as none; one that is not a regular file, is larger than kOverridesFileLimit or sits
// in a linked folder is refused before any image runs.
std::expected<std::string, RenderError> overrides_for_render(const fs::path& folder, const std::string& host) {
  const fs::path path = override_file_path(folder, host);
  std::error_code ec;
  const auto refused = [&host](const fs::path& named, std::error_code error, std::string reason) {
    return std::unexpected(RenderError{RenderError::Overrides{
        host, OverridesError{OverridesError::Step::Read, named, error, std::move(reason)}.message()}});
  };
  // Checked on the folder before the file is read, since opening the file would follow the link. A
  // missing folder is no link and goes on to the read.
  if (fs::is_symlink(path.parent_path(), ec))
    return refused(path.parent_path(), make_error_code(platform::StoredFileErrc::linked), {});
  auto bytes = platform::read_file(path, kOverridesFileLimit);
  if (bytes) return std::move(*bytes);
  const std::error_code error = bytes.error();
  if (error == std::errc::file_too_large) {
    return refused(path, error, fmt::format("larger than {}, more than an overrides file holds",
                                      platform::byte_size_text(kOverridesFileLimit)));
  }
  if (error == platform::StoredFileErrc::not_regular || error == std::errc::is_a_directory) return refused(path, error, {});
  // A missing file and an empty one both give empty text here, so they lead to the same
  // fingerprints.
  return std::string();
}

// None for a file that cannot be read or is larger than the bound on a run's output; the caller
// then renders again.
std::optional<std::string> file_digest(const fs::path& path) {
  auto bytes = platform::read_file(path, image_output_limit);
  if (!bytes) return std::nullopt;
  return sha256_hex(*bytes);
}

}  // namespace

std::vector<std::string> contract_render_args(const std::string& image, std::span<const std::string> render,
                                              const fs::path& facts, const fs::path& overrides) {
  // Overrides that are not there must not be mounted: a bind mount whose source is missing fails
  // the run.
  const std::optional<std::string> mounted_overrides =
      regular_file_at(overrides) ? std::optional(platform::canonical_path_text(overrides)) : std::nullopt;
  return render_run_args(platform::canonical_path_text(facts), mounted_overrides, image, render);
}

// The labels stay empty here, as they depend on the hub's folder; render_service_configs adds
// them.
ImageRunLimits render_run_limits(std::stop_token stop) {
  ImageRunLimits limits;
  limits.time_limit = render_time_limit();
  limits.stop = std::move(stop);
  return limits;
}

std::expected<std::vector<std::string>, RenderError> render_service_configs(const fs::path& folder,
                                                                            const records::HubConfig& config,
                                                                            const CoordinationTrust& trust,
                                                                            const DescribeImages& describe,
                                                                            std::stop_token stop) {
  auto collected = collect_service_contracts(folder, config, describe);
  if (!collected) return std::unexpected(RenderError{RenderError::Undescribed{collected.error().message()}});
  const DescribedServices& contracts = *collected;
  // Despite the name, a warning ends the call, before any facts are written or any image renders.
  if (auto warning = sidecar_image_warnings(config, contracts)) {
    return std::unexpected(RenderError{RenderError::Failed{std::move(warning->first), std::move(warning->second)}});
  }
  std::vector<std::string> hosts;
  std::vector<RenderJob> jobs;
  for (const auto& entry : images_with_pins(folder, config)) {
    // The name becomes part of the facts, overrides and config paths below, where one like "../x"
    // would lead out of their folders, so it is checked before any path is built.
    if (!is_plain_name(entry.container)) {
      return std::unexpected(
          RenderError{RenderError::Write{UnsafeNameError{entry.service, "host", entry.container}.message()}});
    }
    auto contract = contracts.find(entry.container);
    if (contract == contracts.end()) {
      return std::unexpected(RenderError{RenderError::NoContract{entry.container, entry.image}});
    }
    const records::YamlNode settings = build_service_facts(config, entry.service, trust, contracts);
    const std::string facts_text = render_document_yaml(settings);
    RenderJob job{entry.container,
                  entry.image,
                  contract->second.render,
                  folder / "facts" / fmt::format("{}.yaml", entry.container),
                  override_file_path(folder, entry.container),
                  folder / "configs" / fmt::format("{}.yaml", entry.container),
                  {}};
    auto overrides = overrides_for_render(folder, job.host);
    if (!overrides) return std::unexpected(std::move(overrides.error()));
    // Taken from the same settings that `facts_text` is rendered from, so the fingerprints
    // describe what the run will be given.
    job.prints = render_input_fingerprints(entry.image, settings, *overrides);
    const auto on_disk = file_digest(job.config);
    const Lock lock = read_lock(folder);
    auto rendered = lock.rendered.find(job.host);
    // Added before the skip, so the result also names the services whose config was left as it is.
    hosts.push_back(job.host);
    // Unchanged inputs are not enough: the config on disk must also have the recorded digest, so a
    // deleted or edited file is rendered again.
    if (on_disk && rendered != lock.rendered.end() && rendered->second.from == job.prints.from &&
        rendered->second.config == *on_disk) {
      continue;
    }
    // The facts hold the service's passwords and keys.
    if (auto made = create_deployment_subfolder(folder, job.facts.parent_path().lexically_relative(folder)); !made) {
      return write_error(job.facts.parent_path(), made.error());
    }
    // Has to be in place before the runs start, because the container mounts this very file.
    if (auto written = platform::write_file_atomic(job.facts, facts_text, platform::FileAccess::OwnerOnly); !written) {
      return write_error(job.facts, written.error());
    }
    jobs.push_back(std::move(job));
  }
  ImageRunLimits limits = render_run_limits(std::move(stop));
  // Set before the first run is spawned, as all the runs share `limits` by reference.
  limits.labels = hub_object_label_options(read_hub_mark(folder), folder);
  std::vector<platform::Task<RunAnswer>> runs;
  for (const auto& job : jobs) {
    // The task holds references into `jobs` and `limits`, so neither may change until join_all has
    // returned; growing `jobs` here could move its elements.
    runs.push_back(platform::spawn_blocking([&job, &limits] { return run_render(job, limits); }));
  }
  std::vector<RunAnswer> answers = platform::join_all(std::move(runs));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const RenderJob& job = jobs[i];
    // Configs of earlier jobs are already stored at this point and are not rolled back.
    if (!answers[i]) return std::unexpected(std::move(answers[i].error()));
    const std::string& output = *answers[i];
    // The config goes to disk before the lock. If the lock write then fails, the old record does
    // not match the new inputs or file, and the next call renders again.
    if (auto written = write_deployment_file(folder, fmt::format("configs/{}.yaml", job.host), output); !written) {
      // A link in the folder's place is named as the folder.
      const bool linked = written.error() == platform::StoredFileErrc::linked;
      return write_error(linked ? job.config.parent_path() : job.config, written.error());
    }
    // Read again for each job, so that this write keeps the entries the previous round added.
    Lock lock = read_lock(folder);
    const std::string digest = sha256_hex(output);
    lock.files.insert_or_assign(fmt::format("configs/{}.yaml", job.host), digest);
    // Copied before the entry is replaced below, since the flag is worked out from the previous
    // rendering and the new fingerprints.
    std::optional<records::Rendering> previous;
    if (auto found = lock.rendered.find(job.host); found != lock.rendered.end()) previous = found->second;
    std::optional<bool> current;
    if (auto found = lock.recatalogue.find(job.host); found != lock.recatalogue.end()) current = found->second;
    // No answer removes the flag, which is different from storing false.
    if (auto next = next_recatalogue_flag(previous, job.prints.hosts, job.prints.apart, current)) {
      lock.recatalogue.insert_or_assign(job.host, *next);
    } else {
      lock.recatalogue.erase(job.host);
    }
    // `from` and the digest are what the skip test compares on the next call.
    lock.rendered.insert_or_assign(job.host, records::Rendering{job.prints.from, digest, job.prints.hosts, job.prints.apart});
    if (auto written = write_lock(folder, lock); !written) return write_error(lock_path(folder), written.error());
  }
  return hosts;
}

}  // namespace zimbrel::core
