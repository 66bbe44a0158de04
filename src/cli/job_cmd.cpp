// `job list`.
#include "cli/job_cmd.hpp"

#include <fmt/format.h>

#include <map>
#include <string>

#include "cli/rows.hpp"
#include "cli/target.hpp"
#include "core/contracts/describe.hpp"
#include "core/state/profile.hpp"
#include "core/contracts/service_contracts.hpp"
#include "records/job_list.hpp"

namespace zimbrel::cli {

std::vector<Row> job_rows(const records::Description& contract) {
  std::vector<JobText> jobs;
  jobs.reserve(contract.jobs.size());
  for (const auto& [name, job] : contract.jobs) jobs.push_back(JobText{name, job.summary, job.includes});
  return job_list_lines(jobs, contract.prepare);
}

CommandResult run_job_list(ListArgs args, bool json) {
  auto folder = resolve_hub_target(std::nullopt, args.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto profile = core::load_profile(*folder);
  if (!profile) return std::unexpected(ErrorChain::from(std::move(profile.error())));

  const auto services =
      args.service ? std::vector<std::string>{*args.service} : core::job_list_services(profile->config);
  const core::DescribeImages describe = [context = core::default_describe_context()](
                                            std::span<const std::string> images) {
    return core::describe_images(images, {}, context);
  };
  std::map<std::string, records::Description, std::less<>> contracts;
  for (const auto& service : services) {
    auto contract = core::service_contract(*folder, profile->config, service, describe);
    if (!contract)
      return std::unexpected(ErrorChain(fmt::format("`{}` is not a service of this hub whose image describes itself", service)));
    contracts.insert_or_assign(service, std::move(*contract));
  }

  if (json) return print_json(records::job_list_document(contracts));
  for (const auto& [service, contract] : contracts) {
    print_line();
    print_line("  " + paint(kBold, service));
    if (contract.jobs.empty()) print_line("    " + paint(kDim, "offers no jobs"));
    const auto rows = job_rows(contract);
    print_table(rows);
  }
  print_line();
  return {};
}

}  // namespace zimbrel::cli
