#include "platform/unicode_space.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace zimbrel::platform {
namespace {

TEST(TrimUnicode, RemovesWhiteSpaceOfEveryWidthAtBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0hub\xc2\x85", "hub"},                      // no-break space, next line
      {"\xe2\x80\x80x\xe2\x80\x8a", "x"},                  // en quad .. hair space
      {"\xe3\x80\x80\xe2\x80\xafx\xe2\x81\x9f\xe1\x9a\x80", "x"},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero width space is not white space
      {"x\xe2\x80", "x\xe2\x80"},                          // a cut sequence stays
      {"\xc2", "\xc2"},
      {"caf\xc3\xa9 ", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode(c.text), c.trimmed) << c.text;
}

TEST(TrimUnicode, LengthOfTheLeadingCharacter) {
  EXPECT_EQ(unicode_space_at(""), 0u);
  EXPECT_EQ(unicode_space_at("a "), 0u);
  EXPECT_EQ(unicode_space_at(" a"), 1u);
  EXPECT_EQ(unicode_space_at("\xc2\xa0"), 2u);
  EXPECT_EQ(unicode_space_at("\xe2\x80\xa8"), 3u);
  EXPECT_EQ(unicode_space_at("\xe2\x80\x8b"), 0u);
}

}  // namespace
}  // namespace zimbrel::platform
