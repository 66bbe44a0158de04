#pragma once

#include <string>
#include <vector>

namespace zimbrel::platform {

// The names of the variables set in this process's environment, in its order.
std::vector<std::string> system_environment_names();

}  // namespace zimbrel::platform
