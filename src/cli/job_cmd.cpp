// `job list`, `job run` and `superuser`: the jobs a service's image offers, one of them run in a
// one-off container, and an admin account made in a running service.
#include "cli/job_cmd.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <string>

#include "cli/progress_view.hpp"
#include "cli/rows.hpp"
#include "cli/target.hpp"
#include "core/contracts/describe.hpp"
#include "core/contracts/service_contracts.hpp"
#include "core/engine/compose.hpp"
#include "core/engine/compose_job.hpp"
#include "core/engine/engine.hpp"
#include "core/state/profile.hpp"
#include "platform/process.hpp"
#include "platform/prompt.hpp"
#include "platform/unicode_space.hpp"
#include "records/job_list.hpp"

namespace zimbrel::cli {

std::vector<Row> job_rows(const records::Description& contract) {
  std::vector<JobText> jobs;
  jobs.reserve(contract.jobs.size());
  for (const auto& [name, job] : contract.jobs) jobs.push_back(JobText{name, job.summary, job.includes});
  return job_list_lines(jobs, contract.prepare);
}

namespace {

// The context is made once and owned by the returned function, so asking about several services
// reuses it instead of building it each time.
core::DescribeImages describe_with_engine(const std::filesystem::path& folder) {
  return [context = core::hub_describe_context(folder)](std::span<const std::string> images) {
    return core::describe_images(images, {}, context);
  };
}

// The contract of each service, the hub held meanwhile: a contract learnt now is cached in its lock.
std::expected<std::vector<std::optional<records::Description>>, ErrorChain> contracts_of(
    const std::filesystem::path& folder, const std::vector<std::string>& services, std::string_view command) {
  // The hold lasts until this function returns: the profile is read and the contracts are learnt
  // under it, while a job the caller starts afterwards runs once it has been let go.
  auto hub_hold = hold_hub_for(folder, command);
  if (!hub_hold) return std::unexpected(std::move(hub_hold.error()));
  auto profile = core::load_profile(folder);
  if (!profile) return std::unexpected(ErrorChain::from(std::move(profile.error())));
  const core::DescribeImages describe = describe_with_engine(folder);
  std::vector<std::optional<records::Description>> contracts;
  for (const auto& service : services) {
    // Two kinds of failure differ here. An error ends the whole call, while a service without a
    // contract is stored as an empty entry, so that entry i always belongs to services[i]. The
    // callers index by that and word their own refusal.
    auto asked = core::service_contract(folder, profile->config, service, describe);
    if (!asked) return std::unexpected(ErrorChain(asked.error().message()));
    contracts.push_back(std::move(*asked));
  }
  return contracts;
}

// The caller picks the words for a contract without jobs, as they have to fit the sentence around
// them: "no jobs at all" in one refusal, "none" in the other.
std::string job_names(const records::Description& contract, std::string_view none) {
  std::vector<std::string> names;
  for (const auto& [name, job] : contract.jobs) names.push_back(name);
  return names.empty() ? std::string(none) : fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

// On a terminal nothing counts as missing, since run_superuser asks for what was not given.
// Otherwise the name is looked at first, so with both absent only --username is reported.
std::optional<std::string> missing_account_answer(const SuperuserArgs& args, bool interactive) {
  if (!args.username && !interactive) return "--username is required when this is not a terminal";
  if (!args.password && !interactive) return "--password is required when this is not a terminal";
  return std::nullopt;
}

std::string no_superuser_job_text(std::string_view service, const records::Description& contract) {
  return fmt::format("`{}`'s image offers no `{}` job, so an account cannot be made in it from here. It offers: {}.",
                     service, "superuser", job_names(contract, "no jobs at all"));
}

// For service `web`, job `x` and offered jobs `a` and `b` the text ends "it offers a, b".
std::string no_such_job_text(std::string_view service, std::string_view job, const records::Description& contract) {
  return fmt::format("`{}` offers no job `{}` \u2014 it offers {}", service, job, job_names(contract, "none"));
}

// Gathers the account's details first, from options or prompts, then learns the service's
// contract, and only then runs its `superuser` job. A mistake in the input is thus reported before
// the hub is held or the engine is called.
CommandResult run_superuser(SuperuserArgs args) {
  auto folder = resolve_hub_target(std::nullopt, args.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const bool interactive = is_interactive();
  // Has to come before the prompts: past this line a value that was not given implies a terminal,
  // so ask_line is never reached without one.
  if (auto missing = missing_account_answer(args, interactive)) return std::unexpected(ErrorChain(std::move(*missing)));
  std::string username;
  if (args.username) {
    username = *args.username;
  } else {
    auto answer = with_fixed_context(platform::ask_line("Username", std::string("admin")), "reading the username");
    if (!answer) return std::unexpected(std::move(answer.error()));
    username = std::move(*answer);
  }
  std::string password;
  if (args.password) {
    password = *args.password;
  } else {
    auto answer = with_fixed_context(platform::ask_line("Password", std::nullopt, true), "reading the password");
    if (!answer) return std::unexpected(std::move(answer.error()));
    password = std::move(*answer);
  }
  // Only the name is trimmed. The password goes on exactly as given, because spaces at its ends
  // may belong to it.
  const std::string user(platform::trim_unicode(username));
  print_line();
  print_line(fmt::format("  Creating {} in {}\u2026", paint(kBold, user), paint(kBold, args.service)));
  // Checks options and typed answers alike, after trimming: a name of "  " has become empty and is
  // refused, while a password of spaces alone passes.
  if (user.empty() || password.empty())
    return std::unexpected(ErrorChain("a username and a password are both required"));
  // An email that is blank after trimming counts as not given, so the job is not handed an empty
  // address.
  std::optional<std::string> email;
  if (args.email) {
    std::string trimmed(platform::trim_unicode(*args.email));
    if (!trimmed.empty()) email = std::move(trimmed);
  }

  auto asked = contracts_of(*folder, {args.service}, "zimbrel superuser");
  if (!asked) return std::unexpected(std::move(asked.error()));
  // One service was asked about, so there is exactly one entry and front() is valid. This
  // reference and the `job` iterator below point into `asked`, which must stay alive and unchanged
  // until the command is built.
  const auto& contract = asked->front();
  if (!contract)
    return std::unexpected(ErrorChain(fmt::format(
        "`{}` is not a service of this hub whose image says what it is, so there is no telling how an account is "
        "made in it.",
        args.service)));
  const auto job = contract->jobs.find("superuser");
  if (job == contract->jobs.end()) return std::unexpected(ErrorChain(no_superuser_job_text(args.service, *contract)));

  // The invocation comes in two parts, arguments and environment, and both have to be put on the
  // command; leaving out the environment would drop whatever the job expects to find there. They
  // are moved, so `invocation` is spent afterwards.
  auto invocation = core::compose_superuser_args(args.service, user, password, email, job->second.command);
  platform::Command command = core::engine_command(core::selected_engine());
  command.args = std::move(invocation.args);
  for (auto& [name, value] : invocation.env) command.set_env(std::move(name), std::move(value));
  core::in_deployment_folder(command, *folder);
  // With no standard input the job cannot stop to ask a question; all it needs has to come through
  // the arguments and the environment.
  command.in = platform::Stdio::null;
  // No result means the engine could not carry the command through, and its own reason is passed
  // on. A command that ran but exited with a failure is handled separately, with its standard
  // output followed by its standard error as the message.
  const auto ran = core::run_engine_bounded(std::move(command));
  if (!ran) return std::unexpected(ErrorChain(ran.error()));
  if (!ran->status.success())
    return std::unexpected(ErrorChain(std::string(platform::trim_unicode(ran->out + ran->err))));
  print_line();
  print_ok_line(fmt::format("{} can now sign in to {}'s admin site.", user, args.service));
  print_line();
  return {};
}

// The contract is fetched and the job looked up before anything is announced, so an unknown
// service or job ends with a refusal and no "Running" line.
CommandResult run_job_run(RunArgs args, bool) {
  auto folder = resolve_hub_target(std::nullopt, args.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto asked = contracts_of(*folder, {args.service}, "zimbrel job run");
  if (!asked) return std::unexpected(std::move(asked.error()));
  const auto& contract = asked->front();
  if (!contract)
    return std::unexpected(
        ErrorChain(fmt::format("`{}` is not a service of this hub whose image describes itself", args.service)));
  const auto job = contract->jobs.find(args.job);
  if (job == contract->jobs.end())
    return std::unexpected(ErrorChain(no_such_job_text(args.service, args.job, *contract)));

  print_line();
  print_line(fmt::format("  Running {} in {}\u2026", paint(kBold, args.job), paint(kBold, args.service)));
  // Hands each line of the job's output to the terminal as it arrives, so a long job shows its
  // progress instead of staying silent to the end.
  const core::ComposeProgress show = [](const core::ComposeOutputLine& line) {
    print_plain_line(core::ProgressLine{line.text, 0});
  };
  // The command comes from the contract, with the user's extra arguments passed beside it. Unlike
  // run_superuser, which uses the bounded engine call, this sets no engine limit, since a job may
  // take long.
  const auto ran =
      core::run_compose_job({core::compose_run_args(args.service, job->second.command, args.extra), *folder, show,
                             core::no_engine_limit});
  if (!ran)
    return std::unexpected(ErrorChain(fmt::format("`{}` failed in `{}`:\n{}", args.job, args.service, ran.error())));
  print_ok_line(fmt::format("{} ran in {}", args.job, args.service));
  return {};
}

// Gathers the contracts of all the services wanted before printing the list, so a failure on a
// later service does not leave half a listing or a broken JSON document.
CommandResult run_job_list(ListArgs args, bool json) {
  auto folder = resolve_hub_target(std::nullopt, args.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto profile = core::load_profile(*folder);
  if (!profile) return std::unexpected(ErrorChain::from(std::move(profile.error())));

  // A named service is taken as given, without checking it against the configuration; one that has
  // no contract is refused in the loop below.
  const auto services =
      args.service ? std::vector<std::string>{*args.service} : core::job_list_services(profile->config);
  auto asked = contracts_of(*folder, services, "zimbrel job list");
  if (!asked) return std::unexpected(std::move(asked.error()));
  // The map sorts by service name, so `web` then `api` in the configuration is listed as `api`
  // then `web`, in the text and in what the JSON document is built from.
  std::map<std::string, records::Description, std::less<>> contracts;
  for (std::size_t i = 0; i < services.size(); ++i) {
    auto& contract = (*asked)[i];
    // One service without a contract refuses the whole list, even when the others have answered.
    if (!contract)
      return std::unexpected(
          ErrorChain(fmt::format("`{}` is not a service of this hub whose image describes itself", services[i])));
    contracts.insert_or_assign(services[i], std::move(*contract));
  }

  if (json) return print_json(records::job_list_document(contracts));
  for (const auto& [service, contract] : contracts) {
    print_line();
    print_line("  " + paint(kBold, service));
    // The service keeps its heading when it has no jobs, so it is seen to have been asked.
    if (contract.jobs.empty()) print_line("    " + paint(kDim, "offers no jobs"));
    const auto rows = job_rows(contract);
    print_table(rows);
  }
  print_line();
  return {};
}

}  // namespace zimbrel::cli
