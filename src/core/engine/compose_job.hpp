#pragma once

// One-off jobs in a throwaway container of a compose service, judged by what the engine recorded
// of the container's end as well as by compose's exit code. Some engines (Podman before 4.4 behind
// compose) report success for "compose run --rm" whatever the job did, so a job's container is
// kept until its end has been read, then removed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/compose.hpp"
#include "platform/random.hpp"

namespace zimbrel::core {

// A job to run: its "compose run" argument list, where, who hears its lines, and how long it may
// take (a job of the program's own by default; no_engine_limit for a user's own in the foreground).
struct ComposeJob {
  ComposeArgs args;
  std::filesystem::path folder;
  ComposeProgress progress;
  ComposeLimit limit = std::nullopt;
};

inline constexpr std::string_view kJobContainerPrefix = "zimbrel-job-";

// "zimbrel-job-" and twelve random hexadecimal digits.
std::string job_container_name(platform::RandomSource& random);

// "compose", "run", "--rm", "--no-deps", "-T", the service, then every extra argument: a service's
// job (database preparations, migrations).
ComposeArgs compose_run_job_args(const std::string& service, const std::vector<std::string>& extra);

// A "compose run" argument list with the "--rm" after "run" given up for "--name NAME": the
// container stays until its end has been read. A list without it gets "--name NAME" after "run".
ComposeArgs compose_run_named_job_args(ComposeArgs run_args, const std::string& name);

// What the engine recorded of a container's end: its state word and exit code.
struct JobEnd {
  std::optional<std::string> status;
  std::optional<std::int64_t> exit_code;
  friend bool operator==(const JobEnd&, const JobEnd&) = default;
};

// "/State/Status" and "/State/ExitCode" of a container's inspect document.
JobEnd job_end_from_inspect(const nlohmann::json& document);

// The job's result: success only when compose succeeded and the container is recorded as exited
// with code 0. `output` is every line the job printed, each with a line end; a failure that compose
// did not report says it after that output. `end` is what the inspection answered, or its error.
ComposeResult judge_job_run(const ComposeResult& run, std::string_view output,
                            const std::expected<JobEnd, std::string>& end);

// Runs every job at once, then reads each container's end and removes the container; results in
// the order of the jobs.
std::vector<ComposeResult> run_compose_jobs(std::vector<ComposeJob> jobs, std::stop_token stop = {});
ComposeResult run_compose_job(ComposeJob job, std::stop_token stop = {});

}  // namespace zimbrel::core
