#pragma once

// The buckets a hub keeps on its own object storage.

#include <string_view>

#include "records/hub_config.hpp"

namespace zimbrel::core {

// {kind "local", bucket_name}: a bucket on the hub's own object storage.
records::LocalBucket local_bucket(std::string_view bucket_name);

}  // namespace zimbrel::core
