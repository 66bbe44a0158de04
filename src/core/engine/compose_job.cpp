/*
 * Runs one-off compose jobs in named containers and decides their success from the engine's record
 * of the container. Each job's arguments are rewritten to carry a random name, all jobs run
 * together through run_compose_all, and then each container is inspected, judged and removed in
 * turn. The name ties these steps together, and the inspection has to come before the removal,
 * which deletes the record.
 */
#include "core/engine/compose_job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/engine/docker.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace {

// What a job's container ended as, asked of the engine by name.
std::expected<JobEnd, std::string> inspect_job_end(const std::filesystem::path& folder, const std::string& name) {
  auto output = run_with_deadline(engine_in_folder(folder, {"container", "inspect", name}), inspect_deadline());
  if (!output) return std::unexpected(output.error());
  if (!output->status.success()) return std::unexpected(child_failure_text(*output));
  const auto documents = parse_json_documents(output->out);
  if (documents.empty()) return std::unexpected(std::string("the engine answered no document"));
  return job_end_from_inspect(documents.front());
}

// Best effort: a container left behind is taken away by the deployment's next `down`.
void remove_job_container(const std::filesystem::path& folder, const std::string& name) {
  (void)run_engine_bounded(engine_in_folder(folder, {"container", "rm", "--force", "--volumes", name}));
}

}  // namespace

// Two digits per byte with a leading zero, so 0x0a adds "0a" and the length never varies.
std::string job_container_name(platform::RandomSource& random) {
  std::array<std::uint8_t, 6> bytes{};
  random.fill(bytes);
  std::string name(kJobContainerPrefix);
  for (const std::uint8_t b : bytes) name += fmt::format("{:02x}", b);
  return name;
}

ComposeArgs compose_run_job_args(const std::string& service, const std::vector<std::string>& extra) {
  ComposeArgs args{"compose", "run", "--rm", "--no-deps", "-T", service};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// For a name N, "compose run --rm --no-deps -T web" becomes "compose run --name N --no-deps -T
// web". A list without "run" comes back unchanged.
ComposeArgs compose_run_named_job_args(ComposeArgs run_args, const std::string& name) {
  const auto run = std::find(run_args.begin(), run_args.end(), "run");
  if (run == run_args.end()) return run_args;
  const auto at = run + 1;
  if (at != run_args.end() && *at == "--rm") {
    *at = name;
    // The name has already replaced "--rm", because this insertion can invalidate the iterator.
    run_args.insert(at, "--name");
  } else {
    // The inner insertion returns the place of "--name", and the name goes right after it; the old
    // iterator may no longer be valid by then.
    run_args.insert(run_args.insert(at, "--name") + 1, name);
  }
  return run_args;
}

// A member that is absent or of the wrong type leaves its field empty, which judge_job_run treats
// as a failure and not as a clean exit.
JobEnd job_end_from_inspect(const nlohmann::json& document) {
  JobEnd end;
  if (!document.is_object()) return end;
  const auto state = document.find("State");
  if (state == document.end() || !state->is_object()) return end;
  if (const auto status = state->find("Status"); status != state->end() && status->is_string())
    end.status = status->get<std::string>();
  if (const auto code = state->find("ExitCode"); code != state->end() && code->is_number_integer())
    end.exit_code = code->get<std::int64_t>();
  return end;
}

// A failure reported by compose is returned as it is, whatever the inspection said. Otherwise each
// doubt about the end turns the success into a failure: a state of "running", a missing exit code,
// or a code of 3.
ComposeResult judge_job_run(const ComposeResult& run, std::string_view output,
                            const std::expected<JobEnd, std::string>& end) {
  if (!run) return run;
  // The job's output ends with a line end, so the reason stands on its own last line.
  const auto failed = [&](std::string why) { return std::unexpected(std::string(output) + why); };
  if (!end) return failed(fmt::format("The engine could not say how the job ended: {}", end.error()));
  if (end->status != "exited") {
    return failed(fmt::format("The job's container is {}, not finished.", end->status.value_or("in no known state")));
  }
  if (!end->exit_code) return failed("The engine recorded no exit code for the job.");
  if (*end->exit_code != 0) return failed(fmt::format("The job exited with code {}.", *end->exit_code));
  return run;
}

std::vector<ComposeResult> run_compose_jobs(std::vector<ComposeJob> jobs, std::stop_token stop) {
  struct Heard {
    std::string text;
  };
  std::vector<std::string> names;
  std::vector<std::shared_ptr<Heard>> heard;
  std::vector<ComposeRun> runs;
  // Arguments and callbacks are moved out of the jobs, but the folders are copied, because the
  // inspection and removal below still need them.
  for (auto& job : jobs) {
    names.push_back(job_container_name(platform::system_random()));
    auto lines = std::make_shared<Heard>();
    heard.push_back(lines);
    // The callback and the judgement share one text, which holds both streams in the order they
    // were heard. The runner's notices are left out, since the job did not print them.
    runs.push_back(ComposeRun{compose_run_named_job_args(std::move(job.args), names.back()), job.folder,
                              [lines, progress = std::move(job.progress)](const ComposeOutputLine& line) {
                                if (!line.notice) {
                                  lines->text += line.text;
                                  lines->text += '\n';
                                }
                                if (progress) progress(line);
                              },
                              job.limit});
  }
  // Set up before the runs start and kept until this function returns, so they span the run, the
  // inspection and the removal.
  std::vector<std::unique_ptr<platform::RemovalOnSignal>> removals_on_signal;
  for (std::size_t i = 0; i < names.size(); ++i) {
    removals_on_signal.push_back(std::make_unique<platform::RemovalOnSignal>(
        engine_in_folder(jobs[i].folder, {"container", "rm", "--force", "--volumes", names[i]})));
  }
  auto results = run_compose_all(std::move(runs), stop);
  std::vector<ComposeResult> judged;
  judged.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Done for failed runs too: without "--rm" their containers would otherwise stay behind.
    const auto end = inspect_job_end(jobs[i].folder, names[i]);
    judged.push_back(judge_job_run(results[i], heard[i]->text, end));
    remove_job_container(jobs[i].folder, names[i]);
  }
  return judged;
}

ComposeResult run_compose_job(ComposeJob job, std::stop_token stop) {
  std::vector<ComposeJob> jobs;
  jobs.push_back(std::move(job));
  return std::move(run_compose_jobs(std::move(jobs), std::move(stop)).front());
}

}  // namespace zimbrel::core
