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

TEST(TakeChars, CutsByCharactersNotBytes) {
  struct Case {
    std::string_view text;
    std::size_t n;
    std::string_view cut;
  };
  const Case cases[] = {
      {"abc", 2, "ab"},
      {"abc", 5, "abc"},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", 2, "\xC3\xA4\xC3\xB6"},
      {"a\xE2\x80\x94" "b", 2, "a\xE2\x80\x94"},
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
      {"\xFF\xFEz", 2, "\xFF\xFE"},           // bytes that start no character count one each
      {"\xE2\x80", 1, "\xE2"},                 // a cut sequence is not a character
      {"\xC0\xAFx", 2, "\xC0\xAF"},           // an overlong form is two bytes, two characters
      {"", 3, ""},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(take_chars(c.text, c.n), c.cut) << c.text << " / " << c.n;
}

}  // namespace
}  // namespace zimbrel::platform
