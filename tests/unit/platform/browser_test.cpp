/*
 * Checks which texts count as web addresses and that opening one hands it over whole to the opener
 * program. The launch test puts a script of its own named xdg-open first on PATH, which writes its
 * arguments to a file that the test then reads. PATH belongs to the whole process, so it is
 * changed only around the call.
 */
#include "platform/browser.hpp"

#include <gtest/gtest.h>

using zimbrel::platform::BrowserOutcome;
using zimbrel::platform::is_web_address;
using zimbrel::platform::open_in_browser;

namespace {

TEST(WebAddress, OnlyAbsoluteHttpAndHttpsWithAHost) {
  struct Case {
    const char* address;
    bool web;
  };
  // The scheme is matched without regard to case and a host must follow it. A space or a line
  // break anywhere refuses the address, as does a character before the scheme.
  const Case cases[] = {
      {"https://plenn.example/device?code=AB-CD&x=1", true},
      {"http://localhost:8080/", true},
      {"HTTPS://Example.com", true},
      {"http://[::1]:9000/path", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ms-settings:privacy", false},
      {"ftp://example.com/", false},
      {"//example.com/no-scheme", false},
      {"example.com", false},
      {"https://", false},
      {"https:///path-only", false},
      {"https://exa mple.com/", false},
      {"https://example.com/\nsecond line", false},
      {"-https://example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_web_address(c.address), c.web) << c.address;
}

TEST(OpenInBrowser, RefusesWhatIsNotAWebAddress) {
  EXPECT_EQ(open_in_browser("file:///etc/passwd"), BrowserOutcome::NotWebAddress);
  EXPECT_EQ(open_in_browser("https://example.com; rm -rf ~"), BrowserOutcome::NotWebAddress);
}

}  // namespace

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

TEST(OpenInBrowser, HandsTheWholeAddressAsOneArgument) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
  // string.
  std::string pattern = (fs::temp_directory_path() / "zimbrel-browser-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  fs::path folder = pattern;
  fs::path record = folder / "args";
  {
    std::ofstream opener(folder / "xdg-open");
    // The script writes the argument count and then each argument on its own line. It writes to a
    // .tmp file and renames it, so the record appears only when complete and the waiting loop
    // cannot read half of it.
    opener << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string() << ".tmp'\nmv '" << record.string()
           << ".tmp' '" << record.string() << "'\n";
  }
  ::chmod((folder / "xdg-open").c_str(), 0755);
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (folder.string() + ":" + saved).c_str(), 1);

  // A shell that interpreted the address would run touch and create this file. ${IFS} takes the
  // place of a space, since an address with a real space would be refused before any launch.
  const std::string marker = (folder / "x").string();
  const std::string address =
      "https://plenn.example/device?user_code=AB-CD&next=$(touch${IFS}" + marker + ");touch${IFS}" + marker + "|<>^";
  // PATH is put back before the ASSERT, which leaves the test on failure and would otherwise pass
  // the changed PATH on to later tests.
  auto outcome = open_in_browser(address);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(outcome, BrowserOutcome::Started);

  // The opener is not waited for; give it a while to write down what it was given.
  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(record);
  std::stringstream seen;
  seen << in.rdbuf();
  // The leading 1 is the argument count: the address was not split at &, ; or |.
  EXPECT_EQ(seen.str(), "1\n" + address + "\n");
  EXPECT_FALSE(fs::exists(folder / "x"));
  fs::remove_all(folder);
}

}  // namespace
