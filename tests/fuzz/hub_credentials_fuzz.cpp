// Arbitrary bytes into the hub credentials reader and the envelope's answer reader: a record or an
// error, never a crash; what reads writes and reads back the same, and text errors carry a position.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/hub_credentials.hpp"
#include "records/json_documents.hpp"
#include "records/json_output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zimbrel::records;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (valid_utf8(text) != text) return 0;  // the loader refuses such a file before reading it

  if (const auto credentials = parse_hub_credentials(text)) {
    const auto again = parse_hub_credentials(json_document_text(write_hub_credentials_json(*credentials)));
    if (!again || !(*again == *credentials)) std::abort();
  } else if (credentials.error().line == 0) {
    std::abort();
  }
  if (const auto value = parse_json_value(text)) {
    HubEnvelope envelope;
    ReadingError error;
    if (read_hub_envelope_answer(*value, envelope, error)) {
      const auto stored = parse_json_value(render_pretty_json(write_hub_envelope_json(envelope)));
      HubEnvelope back;
      if (!stored || !read_hub_envelope_answer(*stored, back, error) || !(back == envelope)) std::abort();
    } else if (error.line != 0) {
      std::abort();
    }
  }
  return 0;
}
