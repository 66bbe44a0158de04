#pragma once

// The order in which two compose documents' keys are compared key by key.

#include "records/yaml.hpp"

namespace zimbrel::core {

// Whether the first key orders before the second: both as texts in byte order, a key that is not a
// text (a collection, or a plain null, flag or number as read) counting as the empty text.
bool yaml_key_text_order(const records::YamlNode& a, const records::YamlNode& b);

}  // namespace zimbrel::core
