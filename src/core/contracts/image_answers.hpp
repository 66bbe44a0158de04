#pragma once

// What the images of this process answered, so that one build is not run twice for the same answer.
// A describe run gives the image nothing, so its answer is the build's own and serves every
// reference to that build; a render run's answer serves a run of the same build given the same
// arguments, facts and overrides. A build is known by the digest a reference pins (the same digest
// names the same build) or, when the engine was asked, by its id and the digests it was pulled
// under. Only what an image answered is kept: never a run that failed, timed out, overran its bound
// or was cancelled, which is asked again.

#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "records/contract.hpp"

namespace zimbrel::core {

class ImageAnswers {
 public:
  // The description kept under any of the keys: a description, or none when the image printed none.
  std::optional<std::optional<records::Description>> description(std::span<const std::string> keys) const;
  // Kept under every key.
  void keep_description(std::span<const std::string> keys, const std::optional<records::Description>& description);
  bool holds_descriptions() const;
  // The output of a render kept under the key.
  std::optional<std::string> rendered(const std::string& key) const;
  void keep_rendered(const std::string& key, const std::string& output);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<records::Description>> descriptions_;
  std::map<std::string, std::string> renders_;
};

// The answers of this process's runs.
ImageAnswers& process_image_answers();

// The key of the build a reference pins at its digest ("name[:tag]@sha256:{64 hex digits}"): the
// engine, the repository and the digest. None for a reference without a digest.
std::optional<std::string> pinned_build_key(const EngineChoice& engine, std::string_view reference);

// The keys of an inspected build: its id, and each repository digest it was pulled under (the key
// pinned_build_key gives a reference of that repository pinned at that digest).
std::vector<std::string> inspected_build_keys(const EngineChoice& engine, const ImageIdentity& identity);

// What the engine holds under each image, in order, from one "image inspect" run that names each
// distinct image once. All are none when that run fails (an image the engine lacks fails it whole)
// or answers another number of records; so is a record without an id.
std::vector<std::optional<ImageIdentity>> identify_images_at_once(const EngineChoice& engine,
                                                                  std::span<const std::string> images,
                                                                  std::stop_token stop = {});

// The key of a render: the build's key, the run's arguments with that key in place of the image's
// reference, and the bytes of the facts and of the overrides (none when they are not mounted).
std::string render_key(std::string_view build_key, std::span<const std::string> args, std::string_view facts,
                       const std::optional<std::string>& overrides);

// One answer per task, in order. A task that `recall` answers runs nothing; of the others, the
// first of each group runs, and the rest of its group take its answer when `keep` said it is the
// image's own (keep stores a task's answer where recall finds it). When it is not, they run after
// it, each on its own. Tasks without a group run as they are. The runs of each wave go on at once
// (`start` begins task i's run).
template <class Answer>
std::vector<Answer> run_once_per_group(std::span<const std::optional<std::string>> groups,
                                       const std::function<std::optional<Answer>(std::size_t)>& recall,
                                       const std::function<std::future<Answer>(std::size_t)>& start,
                                       const std::function<bool(std::size_t, const Answer&)>& keep) {
  std::vector<std::optional<Answer>> answers(groups.size());
  std::map<std::string, std::size_t> first_of_group;
  std::vector<std::size_t> first_wave;
  std::vector<std::size_t> waiting;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (auto recalled = recall(i)) {
      answers[i] = std::move(*recalled);
      continue;
    }
    if (groups[i]) {
      if (first_of_group.contains(*groups[i])) {
        waiting.push_back(i);
        continue;
      }
      first_of_group.emplace(*groups[i], i);
    }
    first_wave.push_back(i);
  }
  const auto run_wave = [&](const std::vector<std::size_t>& wave) {
    std::vector<std::future<Answer>> runs;
    runs.reserve(wave.size());
    for (const std::size_t i : wave) runs.push_back(start(i));
    for (auto& run : runs) run.wait();
    for (std::size_t j = 0; j < wave.size(); ++j) answers[wave[j]] = runs[j].get();
  };
  run_wave(first_wave);
  std::map<std::string, std::optional<std::size_t>> answered_by;  // the task whose answer its group takes
  for (const std::size_t i : first_wave) {
    const bool own = keep(i, *answers[i]);
    if (groups[i]) answered_by.emplace(*groups[i], own ? std::optional(i) : std::nullopt);
  }
  std::vector<std::size_t> second_wave;
  for (const std::size_t i : waiting) {
    if (const auto by = answered_by.at(*groups[i])) {
      answers[i] = answers[*by];
      (void)keep(i, *answers[i]);
    } else {
      second_wave.push_back(i);
    }
  }
  run_wave(second_wave);
  for (const std::size_t i : second_wave) (void)keep(i, *answers[i]);
  std::vector<Answer> out;
  out.reserve(answers.size());
  for (auto& answer : answers) out.push_back(std::move(*answer));
  return out;
}

}  // namespace zimbrel::core
