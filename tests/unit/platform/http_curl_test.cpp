#include "platform/http_curl.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::platform {
namespace {

namespace fs = std::filesystem;

TEST(CurlLibrary, LoadsOnceWithEveryFunction) {
  const auto first = curl_library();
  ASSERT_TRUE(first.has_value()) << first.error();
  const CurlLibrary& curl = **first;
  EXPECT_NE(curl.easy_setopt, nullptr);
  EXPECT_NE(curl.multi_poll, nullptr);
  EXPECT_NE(curl.url_get, nullptr);
  EXPECT_EQ(*curl_library(), *first);
  EXPECT_STREQ(curl.easy_strerror(CURLE_OK), "No error");
}

// The dynamic loader's own account (LD_DEBUG=libs) of what the built program loads for commands
// that make no request and need no key: libcurl, libcrypto and their dependencies are not among them.
TEST(CurlLibrary, CommandsWithoutRequestsNeverLoadIt) {
  std::string pattern = (fs::temp_directory_path() / "zimbrel-curl-XXXXXX").string();
  const fs::path data = ::mkdtemp(pattern.data());
  const std::vector<std::vector<std::string>> cases = {{"--version"}, {"--help"}, {"list", "--json"}, {"list"}};
  for (const auto& args : cases) {
    Command command(ZIMBREL_BINARY, args);
    command.in = Stdio::null;
    command.set_env("LD_DEBUG", "libs");
    command.set_env("ZIMBREL_DATA_DIR", data.string());
    auto run = run_captured(command, {.deadline = std::chrono::seconds(60), .stop = {}});
    ASSERT_TRUE(run.has_value()) << run.error().text();
    const std::string what = args.front() + (args.size() > 1 ? " " + args[1] : "");
    EXPECT_EQ(run->status.code, 0) << what << ": " << run->err;
    // The account is there (the C library is always loaded), and names none of them.
    EXPECT_NE(run->err.find("libc.so"), std::string::npos) << what;
    for (const char* library : {"libcurl", "libcrypto", "libssl"}) {
      EXPECT_EQ(run->err.find(library), std::string::npos) << what << " loads " << library;
    }
  }
  fs::remove_all(data);
}

}  // namespace
}  // namespace zimbrel::platform
