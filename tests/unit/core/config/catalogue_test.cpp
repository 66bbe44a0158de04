/*
 * Checks the built-in service catalogue and the rules for service names. The same catalogue rows
 * are reached as a list, as a map and by single lookup, and the answers must agree. The name tests
 * cover trimming, the two kinds of refusal and their texts. They also compare the addresses of
 * texts, not just the characters, to show that equal names share one stored text: the catalogue's
 * own where it has the name, otherwise a copy kept by the interning, even when several threads ask
 * at once.
 */
#include "core/config/catalogue.hpp"
#include "core/config/catalogue_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zimbrel::core {
namespace {

TEST(Catalogue, ListsTwelveRowsInCatalogueOrder) {
  std::vector<CatalogueEntry> entries = service_catalogue();
  ASSERT_EQ(entries.size(), 12u);
  std::vector<std::string> names;
  for (const CatalogueEntry& entry : entries) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"tarrow", "pimsel", "wendle", "cobbard", "gryne", "voskel",
                                             "zephran", "lumbry", "coffrel", "postrel", "pagerly", "wayfell"}));
  for (const CatalogueEntry& entry : entries) {
    EXPECT_TRUE(entry.offered) << entry.name;
    EXPECT_EQ(entry.description.find("  "), std::string::npos) << entry.name;
    EXPECT_FALSE(entry.description.empty()) << entry.name;
  }
}

TEST(Catalogue, MapKeysTheSameEntriesByName) {
  const std::vector<CatalogueEntry> entries = service_catalogue();
  const auto map = service_catalogue_map();
  ASSERT_EQ(map.size(), entries.size());
  for (const CatalogueEntry& entry : entries) {
    const auto found = map.find(entry.name);
    // This has to stop the test on a missing name, since the next line would dereference the end
    // iterator.
    ASSERT_NE(found, map.end()) << entry.name;
    EXPECT_EQ(found->second, entry);
  }
  EXPECT_EQ(map.begin()->first, "cobbard");  // keyed by name, not in catalogue order
}

TEST(Catalogue, RowsCarryTheirFlagsAndImages) {
  struct Case {
    std::string_view name;
    std::string_view image;
    bool in_default;
    bool experimental;
  };
  // `voskel` is neither in the default template nor experimental, so one flag cannot be derived
  // from the other.
  for (const Case& c : {Case{"tarrow", "yormund/tarrow:7", true, false},
                        Case{"voskel", "yormund/voskel:5", false, false},
                        Case{"zephran", "yormund/zephran:5", true, false},
                        Case{"lumbry", "yormund/lumbry:3", false, true},
                        Case{"wayfell", "yormund/wayfell:3", false, true}}) {
    const CatalogueRecord* row = catalogue_entry(c.name);
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->default_image, c.image);
    EXPECT_EQ(row->in_default_template, c.in_default) << c.name;
    EXPECT_EQ(row->experimental, c.experimental) << c.name;
  }
  EXPECT_EQ(catalogue_entry("tarrow")->title, "Tarrow");
  EXPECT_EQ(catalogue_entry("postrel")->summary, "Your mailboxes, synced and searchable");
}

// The lookup neither trims nor folds case, and a prefix is no match. Input typed by a person has
// to pass through `parse_service_name` first, which does the trimming.
TEST(Catalogue, LookupIsExact) {
  EXPECT_EQ(catalogue_entry("Tarrow"), nullptr);
  EXPECT_EQ(catalogue_entry(" tarrow"), nullptr);
  EXPECT_EQ(catalogue_entry("tarro"), nullptr);
  EXPECT_EQ(catalogue_default_image("voskel"), std::optional<std::string_view>("yormund/voskel:5"));
  EXPECT_EQ(catalogue_default_image("ourown"), std::nullopt);
}

TEST(ServiceName, ParsesNamesAndRejectsOthers) {
  struct Case {
    std::string_view input;
    std::optional<ServiceNameError::Kind> error;  // nothing: a service name
    std::string_view text;                         // the answer or the error's text
  };
  using Kind = ServiceNameError::Kind;
  // Trimming comes first and takes Unicode spaces too, so ` db ` is refused as the reserved `db`,
  // and the error carries the trimmed text. A reserved word must match the whole name: `dbx` is
  // accepted.
  const Case cases[] = {
      {"  tarrow\t", std::nullopt, "tarrow"},
      {"\u00a0\u3000tarrow\u2003", std::nullopt, "tarrow"},
      // An overlong form of a space is no space: not UTF-8 at all.
      {"\xc0\xa0tarrow", Kind::Shape, "\xc0\xa0tarrow"},
      {"a_1", std::nullopt, "a_1"},
      {"dbx", std::nullopt, "dbx"},
      {"Tarrow", Kind::Shape, "Tarrow"},
      {"1abc", Kind::Shape, "1abc"},
      {"my-service", Kind::Shape, "my-service"},
      {"", Kind::Shape, ""},
      {"   ", Kind::Shape, ""},
      {"caf\u00e9", Kind::Shape, "caf\u00e9"},
      {"_a", Kind::Shape, "_a"},
      {" db ", Kind::Reserved, "db"},
      {"ostel", Kind::Reserved, "ostel"},
      {"rustfs_init", Kind::Reserved, "rustfs_init"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_service_name(c.input);
    if (c.error) {
      ASSERT_FALSE(parsed.has_value()) << c.input;
      EXPECT_EQ(parsed.error().kind, *c.error) << c.input;
      EXPECT_EQ(parsed.error().text, c.text) << c.input;
    } else {
      // The streamed text is evaluated only when the assertion fails, so `error()` is not called
      // on a result that holds a name.
      ASSERT_TRUE(parsed.has_value()) << c.input << " " << parsed.error().message();
      EXPECT_EQ(*parsed, c.text);
    }
  }
}

TEST(ServiceName, ErrorTextsAndDebugForm) {
  ServiceNameError shape{ServiceNameError::Kind::Shape, "My-App"};
  EXPECT_EQ(shape.message(),
            "`My-App` cannot be a service's name: a name is lower-case letters, digits and `_`, and starts with "
            "a letter");
  EXPECT_EQ(shape.debug(), "Shape(\"My-App\")");
  ServiceNameError reserved{ServiceNameError::Kind::Reserved, "redis"};
  EXPECT_EQ(reserved.message(),
            "`redis` cannot be a service's name: a hub already runs something under it, beside its services");
  EXPECT_EQ(reserved.debug(), "Reserved(\"redis\")");
  // The debug form escapes quotes and backslashes: `a"b\` is shown as `Shape("a\"b\\")`.
  EXPECT_EQ((ServiceNameError{ServiceNameError::Kind::Shape, "a\"b\\"}).debug(), "Shape(\"a\\\"b\\\\\")");
}

TEST(ServiceName, CatalogueNamesAnswerTheCatalogueText) {
  auto parsed = parse_service_name(" tarrow ");
  ASSERT_TRUE(parsed.has_value());
  // Equal addresses mean that the name refers to the catalogue's text and not to a copy of it.
  EXPECT_EQ(parsed->text().data(), catalogue_entry("tarrow")->slug.data());
  std::string typed = "wayfell";
  EXPECT_EQ(intern_service_name(typed).text().data(), catalogue_entry("wayfell")->slug.data());
}

TEST(ServiceName, OtherNamesAreStoredOnce) {
  std::string first = "catalogue_test_own_service";
  ServiceName a = intern_service_name(first);
  // After this the caller's buffer no longer holds the first name, so `a` reads correctly only if
  // the interning kept its own copy.
  first.assign("overwritten_text_of_the_caller");
  ServiceName b = intern_service_name(std::string("catalogue_test_own_service"));
  EXPECT_EQ(a, "catalogue_test_own_service");
  EXPECT_EQ(a.text().data(), b.text().data());
}

TEST(ServiceName, ConcurrentInterningYieldsOneText) {
  constexpr int kThreads = 8;
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so the answers need no lock.
  std::vector<ServiceName> answers(kThreads);
  {
    // The `jthread` destructors join at the end of this block, so all answers are written before
    // the loop below reads them.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&answers, i] {
        std::string name = "catalogue_test_raced";
        answers[i] = intern_service_name(name);
      });
    }
  }
  for (ServiceName answer : answers) {
    EXPECT_EQ(answer, "catalogue_test_raced");
    EXPECT_EQ(answer.text().data(), answers.front().text().data());
  }
}

}  // namespace
}  // namespace zimbrel::core
