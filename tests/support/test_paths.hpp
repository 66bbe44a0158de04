#pragma once

// Where the test data and the built program are. The build writes them into one source file of its
// own, so that no other object holds the checkout's paths and a checkout in another folder finds every
// other object in the compiler cache.
namespace zimbrel::test {
extern const char* const test_data_dir;
extern const char* const zimbrel_binary;
}  // namespace zimbrel::test

#define ZIMBREL_TEST_DATA (::zimbrel::test::test_data_dir)
#define ZIMBREL_BINARY (::zimbrel::test::zimbrel_binary)
