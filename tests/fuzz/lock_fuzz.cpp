// Arbitrary bytes into the lock, generation and contract readers: an answer or an error, never a
// crash, and what reads must write and read back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/contract.hpp"
#include "records/generation.hpp"
#include "records/json_documents.hpp"
#include "records/json_output.hpp"
#include "records/lock_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zimbrel::records;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto lock = parse_hub_lock(text)) {
    const auto again = parse_hub_lock(lock_text(*lock));
    if (!again || !(*again == *lock)) std::abort();
  } else if (lock.error().line == 0) {
    std::abort();
  }
  if (const auto description = parse_image_description(text)) {
    const auto again = parse_image_description(render_pretty_json(write_description_json(*description)));
    if (!again || !(*again == *description)) std::abort();
  }
  if (const auto record = parse_generation_record(text)) {
    const auto again = parse_generation_record(render_pretty_json(write_generation_record_json(*record)));
    if (!again || !(*again == *record)) std::abort();
  }
  return 0;
}
