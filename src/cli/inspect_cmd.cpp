// `inspect`.
#include "cli/inspect_cmd.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "cli/rows.hpp"
#include "cli/target.hpp"
#include "core/generate/contract_ops.hpp"
#include "core/contracts/describe.hpp"
#include "core/contracts/prepare_job.hpp"
#include "core/generate/lock_records.hpp"
#include "core/state/profile.hpp"
#include "platform/process_text.hpp"
#include "records/json_documents.hpp"

namespace zimbrel::cli {

namespace {

// An empty list joins to an empty string, so rows built straight from this show a blank value
// where list_or_none would show a word.
std::string joined(std::span<const std::string> items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

std::string list_or_none(std::span<const std::string> items) {
  return items.empty() ? std::string("none") : joined(items, ", ");
}

// Keeps only the key of each scope, in the order given, as copies that do not borrow from the
// contract.
std::vector<std::string> scope_keys(std::span<const records::Scope> scopes) {
  std::vector<std::string> keys;
  keys.reserve(scopes.size());
  for (const auto& scope : scopes) keys.push_back(scope.key);
  return keys;
}

// Works on a container with size() whose items carry an `identifier`, so structures and signals
// can share it without sharing a type.
template <class Items>
std::vector<std::string> identifiers_of(const Items& items) {
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const auto& item : items) ids.push_back(item.identifier);
  return ids;
}

// With repository "r", revision "v2" and path "/src" this gives "r at v2  (in the image at /src)";
// without a revision, "r  (in the image at /src)".
std::string source_text(const std::optional<records::Source>& source) {
  if (!source) return "not said: `--from-source` has to name one";
  const std::string revision = source->revision ? fmt::format(" at {}", *source->revision) : std::string();
  return fmt::format("{}{}  (in the image at {})", source->repository, revision, source->path);
}

// The image to ask: the one named with --image, else the one the hub runs for the service.
std::expected<std::string, ErrorChain> image_to_inspect(InspectArgs& args) {
  // A named image needs no hub, so neither the folder nor the profile is read, and a service given
  // as well is ignored. The string is moved out of args, so args.image must not be read
  // afterwards.
  if (args.image) return std::move(*args.image);
  if (!args.service) return std::unexpected(ErrorChain("name a service of the hub, or an image with --image"));
  auto folder = resolve_hub_target(std::nullopt, args.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto profile = core::load_profile(*folder);
  if (!profile) return std::unexpected(ErrorChain::from(std::move(profile.error())));
  // The image comes from the hub's own configuration, which is why the folder and profile have to
  // be loaded first; no answer here is reported as an unknown service.
  auto image = core::image_with_pin_of_service(*folder, profile->config, *args.service);
  if (!image) return std::unexpected(ErrorChain(fmt::format("`{}` is not a service this hub runs an image for", *args.service)));
  return std::move(*image);
}

// Every text of the description is the image's own: none of it drives the terminal.
std::vector<Row> printable_rows(std::vector<Row> rows) {
  // Both columns are rewritten, since the first can also hold the image's words: endpoint, sidecar
  // and requirement names become part of the labels.
  for (auto& [first, second] : rows) {
    first = platform::printable_text(first);
    second = platform::printable_text(second);
  }
  return rows;
}

// The name, the image and the summary do not pass through printable_rows, so each is made
// printable here, before paint adds its own codes; the other way round would treat those codes as
// part of the text.
void print_readable(const records::Description& contract, const std::string& image) {
  print_line();
  print_line(fmt::format("  {}  {}", paint(kBold, platform::printable_text(contract.name)),
                         paint(kDim, platform::printable_text(image))));
  if (!contract.summary.empty()) print_line("  " + platform::printable_text(contract.summary));
  print_line();
  print_table(printable_rows(inspect_overview_rows(contract, image)));

  print_line();
  print_line("  " + paint(kBold, "jobs"));
  if (contract.jobs.empty()) print_line("  " + paint(kDim, "none"));
  print_table(printable_rows(inspect_job_rows(contract)));

  print_line();
  print_line("  " + paint(kDim, "--json prints the whole description, as the image printed it."));
  print_line();
}

}  // namespace

std::vector<std::string> collect_present_strings(std::span<const std::optional<std::string>> texts) {
  std::vector<std::string> present;
  for (const auto& text : texts)
    if (text) present.push_back(*text);
  return present;
}

// Rows come in a fixed order, with endpoints, sidecars, requirements and the upgrade row present
// only as the contract has them. The texts are left raw here; print_readable makes them printable,
// and another caller that shows them on a terminal has to do the same.
std::vector<Row> inspect_overview_rows(const records::Description& contract, std::string_view image) {
  const records::Needs& needs = contract.needs;
  std::vector<Row> rows;
  rows.emplace_back("registered as", contract.identifier);
  rows.emplace_back("contract", std::to_string(contract.contract));
  rows.emplace_back("databases", list_or_none(needs.databases));
  // Each flag becomes a text or nothing, and the gaps are dropped before joining: redis alone
  // gives "the redis", both give "the redis, the operator account", neither gives "none".
  const std::optional<std::string> wired[] = {
      needs.redis ? std::optional<std::string>("the redis") : std::nullopt,
      needs.admin ? std::optional<std::string>("the operator account") : std::nullopt,
  };
  rows.emplace_back("wired to", list_or_none(collect_present_strings(wired)));
  rows.emplace_back("storage", list_or_none(needs.storage));
  rows.emplace_back("secrets", list_or_none(needs.secrets));
  rows.emplace_back("beside it", list_or_none(needs.peers));
  rows.emplace_back("a key of its own", needs.instance_key ? "yes" : "no");
  rows.emplace_back("scopes", list_or_none(scope_keys(needs.scopes)));
  rows.emplace_back("roles", list_or_none(scope_keys(needs.roles)));
  rows.emplace_back("health", contract.offers.health);
  for (const auto& [name, text] : contract.offers.endpoints) rows.emplace_back(fmt::format("offers {}", name), text);
  rows.emplace_back("started with", joined(contract.serve, " "));
  rows.emplace_back("with --debug", joined(contract.debug, " "));
  rows.emplace_back("config written by", joined(contract.render, " "));
  // `*contract.prepare` is read only when a command came back, so this relies on
  // prepare_job_command answering nothing for a contract that names no prepare job.
  const auto prepare = core::prepare_job_command(contract);
  rows.emplace_back("prepared by",
                    prepare ? fmt::format("{}  ({})", *contract.prepare, joined(*prepare, " ")) : "nothing to prepare");
  for (const auto& sidecar : contract.sidecars) {
    // A sidecar's image is a template, expanded against the image being inspected, so the row
    // shows the result and not the template.
    rows.emplace_back(fmt::format("sidecar {}", sidecar.name),
                      core::expand_image_template(sidecar.image, image) + (sidecar.optional ? "  (optional)" : ""));
  }
  for (const auto& [service, requirement] : contract.requirements)
    rows.emplace_back(fmt::format("needs {}", service), requirement);
  if (contract.upgrade_from) rows.emplace_back("upgradable from", *contract.upgrade_from);
  rows.emplace_back("source", source_text(contract.source));
  // The identifiers are kept in a named vector because both their count and the list itself go to
  // format_counted_list.
  const auto structures = identifiers_of(contract.hosts.structures);
  rows.emplace_back("hosts", format_counted_list(structures.size(), "structure", structures));
  const auto signals = identifiers_of(contract.hosts.signals);
  rows.emplace_back("announces", format_counted_list(signals.size(), "signal", signals));
  return rows;
}

// The third field of JobText is filled with the job's command here, while job_rows fills it with
// the jobs it includes; the two tables therefore use different line builders.
std::vector<Row> inspect_job_rows(const records::Description& contract) {
  std::vector<JobText> jobs;
  jobs.reserve(contract.jobs.size());
  for (const auto& [name, job] : contract.jobs) jobs.push_back(JobText{name, job.summary, job.command});
  return job_description_lines(jobs);
}

// The reason a parse failed is dropped, as the caller has one message for output that is not a
// description.
std::optional<nlohmann::json> image_description_document(std::string_view output) {
  auto document = records::parse_json_value(output);
  if (!document) return std::nullopt;
  return std::move(*document);
}

// Finds the image, runs it once through `run`, and prints what it answered. The run has three
// outcomes kept apart below: an error when the image could not be asked, none when it answered
// nothing usable, and the text it printed. Since the run is a parameter, nothing here depends on a
// container engine.
CommandResult run_inspect_with(InspectArgs args, bool json, const ImageDescribeRun& run) {
  auto image = image_to_inspect(args);
  if (!image) return std::unexpected(std::move(image.error()));

  const auto answer = run(*image);
  if (!answer) {
    return std::unexpected(ErrorChain(fmt::format("`{}` could not be run, or did not stop: it is not here and cannot be "
                                                  "pulled, or it is not a service's image",
                                                  *image),
                                      {answer.error().message()}));
  }
  // Worded once for three cases: no usable answer, an answer that is not a description, and one
  // that is not a JSON document. It captures `image` by reference, which is sound because the
  // image was checked above and outlives the calls.
  const auto not_described = [&image] {
    return ErrorChain(fmt::format("`{}` did not say what it is when run with no command: it is not a service's image, "
                                  "or it is a release from before a service described itself",
                                  *image));
  };
  if (!*answer) return std::unexpected(not_described());
  // The outer dereference opens the expected and the inner one the optional; both were checked
  // above. The reference points into `answer`, which lives to the end of the function.
  const std::string& output = **answer;
  // Parsed before the choice of format, so --json also refuses output that is valid JSON but not a
  // service's description.
  auto contract = records::parse_image_description(output);
  if (!contract) return std::unexpected(not_described());

  if (json) {
    // Read again from the raw text instead of being written from `contract`, so that keys the
    // Description type does not know still reach the reader.
    auto document = image_description_document(output);
    if (!document) return std::unexpected(not_described());
    return print_json(*document);
  }
  print_readable(*contract, *image);
  return {};
}

CommandResult run_inspect(InspectArgs args, bool json) {
  const core::DescribeContext context = core::default_describe_context();
  // Capturing the context by reference holds because run_inspect_with calls the function before it
  // returns and does not keep it.
  return run_inspect_with(std::move(args), json,
                          [&context](const std::string& image) { return core::run_image_describe(image, context); });
}

}  // namespace zimbrel::cli
