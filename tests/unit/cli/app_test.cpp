/*
 * Runs the built zimbrel program through a shell and compares its whole standard output with the
 * expected version line; standard error is thrown away and not judged.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

std::string run(const std::string& args) {
  std::string command = std::string(ZIMBREL_BINARY) + " " + args + " 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  ::pclose(pipe);
  return out;
}

TEST(Startup, VersionNamesTheRelease) { EXPECT_EQ(run("--version"), "zimbrel 0.20.0\n"); }

}  // namespace
