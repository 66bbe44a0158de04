/*
 * Tests setting, unsetting, reading, saving and streaming one service's YAML overrides, using real
 * files in a temporary folder. Most tests put a file, or something odd in its place, under `root_
 * / "overrides"`, call one operation, then check both the returned value and what is left on disk.
 * Editing a key reads the file before saving it, so a bad file or folder shows up there as a Read
 * error; calling `save_overrides` directly is how the later steps are reached. Results have
 * layers: a failed call, a call that found nothing, and a call that found or changed something.
 */
#include "core/state/overrides.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "platform/files.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;

// The writer's form of a YAML text, so that expected documents can be written by hand.
std::string normalized(const std::string& yaml) {
  auto node = records::parse_yaml(yaml);
  // Throws because gtest's ASSERT macros can only be used in functions that return void; the
  // exception still fails the test that gave the bad fixture.
  if (!node) throw std::logic_error("fixture is not YAML: " + yaml);
  auto text = records::write_yaml(*node);
  if (!text) throw std::logic_error("fixture does not write: " + yaml);
  return *text;
}

// Gives each test its own root folder. The overrides folder is not made here, so a test starts
// with neither folder nor file.
class OverridesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-overrides-XXXXXX").string();
    // `mkdtemp` fills in the X's inside `pattern` itself, hence a writable string. `canonical`
    // resolves links in the temporary path, so the links met in a test are the ones that test
    // made.
    root_ = fs::canonical(::mkdtemp(pattern.data()));
  }
  void TearDown() override {
    std::error_code ec;
    // Removes links themselves, not what they lead to, so cases linking to `/dev/zero` are cleaned
    // up like the rest. With `ec`, a failed cleanup does not throw.
    fs::remove_all(root_, ec);
  }
  fs::path file() const { return root_ / "overrides" / "pimsel.yaml"; }
  void write_existing(const std::optional<std::string>& text) {
    // No text means no file, and the folder is not made either. An empty string is different: it
    // makes an empty file.
    if (!text) return;
    fs::create_directories(root_ / "overrides");
    ASSERT_TRUE(platform::write_file_atomic(file(), *text));
  }
  std::optional<std::string> contents() const {
    // `exists` follows links, so a link to nothing counts as no file here. Tests that care about
    // the link itself use `symlink_status`.
    if (!fs::exists(file())) return std::nullopt;
    return platform::read_file(file()).value();
  }
  static std::size_t entries_in(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
  fs::path root_;
};

// The name is used as it stands: case and dots are kept, and `.yaml` is added after `Odd.Name`
// instead of replacing `.Name`.
TEST_F(OverridesTest, PathIsTheServiceNameUnderOverrides) {
  EXPECT_EQ(override_file_path(root_, "pimsel"), root_ / "overrides" / "pimsel.yaml");
  EXPECT_EQ(override_file_path(root_, "Odd.Name"), root_ / "overrides" / "Odd.Name.yaml");
}

// A key with n dots gives n + 1 parts: `a..b` has two dots and gives three parts, the middle one
// empty, and the empty key gives one empty part, not none.
TEST(DottedKey, SplitsAtEveryDotKeepingEmptyParts) {
  struct Case {
    std::string key;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"a", {"a"}},
      {"a.b.c", {"a", "b", "c"}},
      {"a..b", {"a", "", "b"}},
      {"a.", {"a", ""}},
      {".a", {"", "a"}},
      {"", {""}},
      {".", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_dotted_key(c.key), c.parts) << c.key;
}

// Text that parses becomes a typed node, so `8080` is written unquoted and `[1, two]` as a list.
// `[unclosed` does not parse, so it is kept as a string, which the writer must quote to be read
// back as text.
TEST(OverrideValue, ReadsTheTextAsYamlElseKeepsIt) {
  struct Case {
    std::string text;
    std::string written;  // the value as the writer lays it out under `k`
  };
  const Case cases[] = {
      {"true", "k: true\n"},
      {"8080", "k: 8080\n"},
      {"[1, two]", "k:\n- 1\n- two\n"},
      {"{x: 1}", "k:\n  x: 1\n"},
      {"plain words", "k: plain words\n"},
      {"[unclosed", "k: '[unclosed'\n"},
  };
  for (const auto& c : cases) {
    records::YamlNode doc = records::YamlNode::mapping();
    doc.add("k", override_value_from_text(c.text));
    EXPECT_EQ(records::write_yaml(doc).value(), c.written) << c.text;
  }
}

// One edit from a starting file (or none) and the file it leaves (or none).
struct EditCase {
  const char* name;
  std::optional<std::string> before;
  bool unset;
  std::string key;
  std::string value;
  std::optional<std::string> after;  // as YAML; nullopt: no file
  // What `unset_override_key` should return. When it is false for an unset, the file is compared
  // with `before` and `after` is not looked at.
  bool removed = false;              // unset only
};

// Runs each row through one set or unset. Order is part of the result: setting keeps an entry's
// place or appends, while unsetting fills the gap with the last entry, so removing `a` from a, b,
// c leaves c, b.
TEST_F(OverridesTest, EditsTable) {
  const EditCase cases[] = {
      {"creates nested mappings", std::nullopt, false, "a.b.c", "3", "a:\n  b:\n    c: 3\n"},
      {"replaces a text on the way", "a: hello\n", false, "a.b", "1", "a:\n  b: 1\n"},
      {"replaces a whole mapping", "a:\n  x: 1\n  y: 2\nz: 0\n", false, "a", "5", "a: 5\nz: 0\n"},
      {"keeps others, new entry last", "b: 1\na:\n  x: 1\n", false, "a.m", "2", "b: 1\na:\n  x: 1\n  m: 2\n"},
      {"existing entry keeps its place", "a: 1\nb: 2\nc: 3\n", false, "a", "9", "a: 9\nb: 2\nc: 3\n"},
      {"value that is not YAML stays text", std::nullopt, false, "k", "[oops", "k: '[oops'\n"},
      {"empty parts are keys", std::nullopt, false, "a..b", "1", "a:\n  '':\n    b: 1\n"},
      {"digit part never reaches a number key", "1: num\n", false, "1", "txt", "1: num\n'1': txt\n"},
      {"quoted key is a text key", "'1': old\n", false, "1", "new", "'1': new\n"},
      {"an empty file sets nothing", "", false, "k", "v", "k: v\n"},
      {"a file of comments sets nothing", "# nothing yet\n", false, "k", "v", "k: v\n"},
      {"unset removes emptied mappings", "a:\n  b: 1\nc: 2\n", true, "a.b", "", "c: 2\n", true},
      {"unset moves the last entry in", "a: 1\nb: 2\nc: 3\n", true, "a", "", "c: 3\nb: 2\n", true},
      {"unset of the only key removes the file", "a: 1\n", true, "a", "", std::nullopt, true},
      {"unset deep keeps non-empty parents", "a:\n  b: 1\n  c: 2\n", true, "a.b", "", "a:\n  c: 2\n", true},
      {"unset through a scalar removes nothing", "a: 1\n", true, "a.b", "", "a: 1\n", false},
      {"unset of a missing key removes nothing", "a: 1\n", true, "z", "", "a: 1\n", false},
      {"unset on no file removes nothing", std::nullopt, true, "a", "", std::nullopt, false},
      {"unset addresses the empty key", "a:\n  '':\n    b: 1\n  c: 2\n", true, "a..b", "", "a:\n  c: 2\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes the previous row's file and folder, so a row without `before` really starts from
    // nothing.
    fs::remove_all(root_ / "overrides", ec);
    write_existing(c.before);
    if (c.unset) {
      auto removed = unset_override_key(root_, "pimsel", c.key);
      // This checks that the call succeeded; the bool inside, checked next, says whether a key was
      // removed. Finding no such key is a success.
      ASSERT_TRUE(removed.has_value());
      EXPECT_EQ(*removed, c.removed);
      // Nothing removed writes nothing: the bytes are the ones put there.
      if (!c.removed) {
        EXPECT_EQ(contents(), c.before);
      }
    } else {
      ASSERT_TRUE(set_override_key(root_, "pimsel", c.key, c.value).has_value());
    }
    if (c.removed || !c.unset) {
      if (c.after) {
        EXPECT_EQ(contents(), normalized(*c.after));
      } else {
        // Reached when the last key is unset: the file must be gone, not left holding an empty
        // mapping.
        EXPECT_EQ(contents(), std::nullopt);
      }
    }
  }
}

// The outer result says whether reading worked, the inner one whether there was a file. An empty
// or comment-only file is a mapping without entries, which differs from no file.
TEST_F(OverridesTest, ReadGivesTheMappingOrNothingForNoFile) {
  std::error_code ec;
  auto none = read_overrides(root_, "pimsel");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->has_value());
  for (const std::string text : {"", "# only a comment\n"}) {
    write_existing(text);
    auto empty = read_overrides(root_, "pimsel");
    ASSERT_TRUE(empty.has_value() && empty->has_value()) << text;
    EXPECT_EQ((*empty)->kind, records::YamlNode::Kind::Mapping);
    EXPECT_TRUE((*empty)->entries.empty());
  }
  write_existing("a: 1\n");
  auto doc = read_overrides(root_, "pimsel");
  ASSERT_TRUE(doc.has_value() && doc->has_value());
  ASSERT_EQ((*doc)->entries.size(), 1u);
  EXPECT_EQ((*doc)->entries[0].key.text, "a");
}

// A file that cannot be read is never taken for "nothing set": setting or unsetting a key refuses
// it, naming the file and what is wrong, and leaves its bytes as they were. A FIFO or a device in
// its place is refused at once (the set runs on a thread so that a wait fails the test, bounded).
TEST_F(OverridesTest, DamagedFilesAreRefusedAndKeptByteForByte) {
  struct Damaged {
    const char* name;
    std::string bytes;  // written as the file, unless `make` makes something else
    // Text the error message must contain, besides the file's path.
    std::string said;
    // Lambdas without captures convert to this plain function pointer; null means `bytes` is
    // written instead.
    void (*make)(const fs::path& file) = nullptr;
  };
  // The oversized row has a value as long as the limit, and `a: ` and the line end take it 4 bytes
  // over. A link to nothing must be an error, although a file that is simply absent is not.
  const Damaged cases[] = {
      {"a list", "- a\n- b\n", "it holds a list, not a mapping of settings"},
      {"a scalar", "just text\n", "it holds a single value, not a mapping of settings"},
      {"a YAML error", "a: [\n", "at line"},
      {"bytes that are not UTF-8", "a: \xff\xfe\n", "not UTF-8 text"},
      {"too large", "a: " + std::string(kOverridesFileLimit, 'x') + "\n", "larger than 1 MiB"},
      {"a FIFO", "", "not a regular file", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a link to /dev/zero", "", "not a regular file",
       [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
      {"a link to nothing", "", "No such file",
       [](const fs::path& f) { fs::create_symlink(f.parent_path() / "gone.yaml", f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root_ / "overrides", ec);
    if (c.make != nullptr) {
      fs::create_directories(root_ / "overrides");
      c.make(file());
    } else {
      write_existing(c.bytes);
    }
    // Both operations run on the same file, which works because the refused set must leave it
    // untouched for the unset.
    for (const bool unset : {false, true}) {
      // The unset's bool is dropped so that both operations return one type. Capturing by
      // reference is sound because `run.get()` waits for the thread before these variables go out
      // of scope.
      auto run = std::async(std::launch::async, [&]() -> std::expected<void, OverridesError> {
        if (!unset) return set_override_key(root_, "pimsel", "k", "v");
        auto removed = unset_override_key(root_, "pimsel", "a");
        if (!removed) return std::unexpected(removed.error());
        return {};
      });
      if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the overrides file was waited on";
        // Opening the write end and closing it wakes a reader stuck on the FIFO, so that `get`
        // below can return. `O_NONBLOCK` makes the open fail at once when nobody is reading,
        // instead of waiting itself.
        const int writer = ::open(file().c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
      }
      auto done = run.get();
      ASSERT_FALSE(done.has_value()) << (unset ? "unset" : "set");
      EXPECT_EQ(done.error().step, OverridesError::Step::Read);
      const std::string message = done.error().message();
      EXPECT_NE(message.find("could not read " + file().string() + ": "), std::string::npos) << message;
      EXPECT_NE(message.find(c.said), std::string::npos) << message;
      std::error_code look;
      if (c.make == nullptr) {
        EXPECT_EQ(contents(), c.bytes);
      } else {
        // `symlink_status` looks at the entry itself, so even a link to nothing exists. Not being
        // a regular file shows that the FIFO or link was not replaced by a written file.
        EXPECT_TRUE(fs::exists(fs::symlink_status(file(), look)));
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file(), look)));
      }
      EXPECT_EQ(entries_in(root_ / "overrides"), 1u) << "no other file was left beside it";
    }
  }
}

// What `config show` writes: a regular file's bytes as stored, whatever they hold and however many;
// nothing for a file that is not there, cannot be opened or is not a regular file.
TEST_F(OverridesTest, StreamingHandsOverARegularFileAsStoredAndNothingElse) {
  std::string large = "a: ";
  // Cycles through the byte values 0 to 252, including NUL and line ends, up to three times the
  // read limit. 253 shares no factor with a power of two, so neighbouring blocks of such a size
  // differ and a repeated one would show.
  for (std::size_t i = 0; large.size() < 3 * kOverridesFileLimit; ++i) large += static_cast<char>(i % 253);
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // written as the file, unless `make` makes something else
    // Whether the file should be handed over; when false, no bytes may reach the taker.
    bool shown;
    void (*make)(const fs::path& file) = nullptr;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"an empty file", "", true},
      {"a list", "- a\n", true},
      {"bytes that are not UTF-8, no final line end", "a: \xff\xfe", true},
      {"larger than an overrides file is read", large, true},
      {"a FIFO", std::nullopt, false, [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a link to /dev/zero", std::nullopt, false, [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
      {"a folder", std::nullopt, false, [](const fs::path& f) { fs::create_directory(f); }},
      {"no read access", "a: 1\n", false, [](const fs::path& f) { fs::permissions(f, fs::perms::none); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root_ / "overrides", ec);
    // Comes before `make`, since the row without read access changes the permissions of the file
    // written here.
    write_existing(c.bytes);
    if (c.make != nullptr) {
      fs::create_directories(root_ / "overrides");
      c.make(file());
    }
    // Root reads a file without read access.
    if (c.make != nullptr && c.bytes && ::geteuid() == 0) continue;
    std::string handed;
    std::size_t pieces = 0;
    auto shown = stream_overrides_file(root_, "pimsel", [&](std::string_view piece) {
      handed += piece;
      ++pieces;
      return true;
    });
    // Even a FIFO, a folder or an unreadable file is a success here, with false as the answer,
    // unlike the edits, which return an error.
    ASSERT_TRUE(shown.has_value()) << shown.error().message();
    EXPECT_EQ(*shown, c.shown);
    // Compared inside `EXPECT_TRUE` so that a mismatch prints a size and not megabytes of raw
    // bytes.
    EXPECT_TRUE(handed == (c.shown ? *c.bytes : std::string())) << handed.size() << " bytes handed";
    if (handed.size() > kOverridesFileLimit) {
      EXPECT_GT(pieces, 1u) << "never held whole";
    }
  }

  // A taker that stops ends the reading.
  write_existing(large);
  std::size_t pieces = 0;
  // Returns true for the first piece and false for the second, so a count above 2 would mean that
  // reading went on after the stop. Stopping early still counts as shown.
  auto stopped = stream_overrides_file(root_, "pimsel", [&](std::string_view) { return ++pieces < 2; });
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(pieces, 2u);

  // Nothing is read through a link in the folder's place.
  std::error_code ec;
  fs::remove_all(root_ / "overrides", ec);
  fs::create_directories(root_ / "outside");
  ASSERT_TRUE(platform::write_file_atomic(root_ / "outside" / "pimsel.yaml", "a: 1\n"));
  // The target holds a readable regular file, so only the link can explain the false result.
  fs::create_symlink(root_ / "outside", root_ / "overrides");
  auto linked = stream_overrides_file(root_, "pimsel", [](std::string_view) {
    ADD_FAILURE() << "read through the link";
    return true;
  });
  ASSERT_TRUE(linked.has_value());
  EXPECT_FALSE(*linked);
}

// A link in the place of the overrides folder is neither read through nor written through.
TEST_F(OverridesTest, ALinkedFolderIsRefusedAndWhatItLeadsToKept) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  ASSERT_TRUE(platform::write_file_atomic(outside / "pimsel.yaml", "a: 1\n"));
  fs::create_symlink(outside, root_ / "overrides");
  auto set = set_override_key(root_, "pimsel", "k", "v");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message(),
            "could not read " + (root_ / "overrides").string() + ": a symbolic link, which is not followed here");
  // `a` is set in the linked file, so an unset that followed the link would find something to
  // remove.
  auto unset = unset_override_key(root_, "pimsel", "a");
  ASSERT_FALSE(unset.has_value());
  // An empty mapping takes the removal path and a filled one the path that makes the folder and
  // writes, so the two saves stop at different steps.
  auto removed = save_overrides(root_, "pimsel", records::YamlNode::mapping());
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().step, OverridesError::Step::Remove);
  auto written = save_overrides(root_, "pimsel", *records::parse_yaml("k: v\n"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().step, OverridesError::Step::CreateFolder);
  EXPECT_EQ(platform::read_file(outside / "pimsel.yaml").value(), "a: 1\n");
  EXPECT_EQ(entries_in(outside), 1u);
}

// Saving nothing means having no file. The second save finds none to remove and still succeeds.
TEST_F(OverridesTest, SaveOfAnEmptyMappingRemovesTheFileAndToleratesNone) {
  write_existing("a: 1\n");
  ASSERT_TRUE(save_overrides(root_, "pimsel", records::YamlNode::mapping()).has_value());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(save_overrides(root_, "pimsel", records::YamlNode::mapping()).has_value());
}

TEST_F(OverridesTest, WriteAndRemoveFailuresAreReturned) {
  // A folder in the file's place: it can be neither replaced nor removed.
  fs::create_directories(file() / "inside");
  auto set = set_override_key(root_, "pimsel", "b", "2");
  ASSERT_FALSE(set.has_value());
  // The set stops at reading, before any write; the Write and Remove steps are reached below by
  // saving directly.
  EXPECT_EQ(set.error().step, OverridesError::Step::Read);
  EXPECT_NE(set.error().message().find("pimsel.yaml"), std::string::npos);
  auto written = save_overrides(root_, "pimsel", *records::parse_yaml("b: 2\n"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().step, OverridesError::Step::Write);
  auto removed = save_overrides(root_, "pimsel", records::YamlNode::mapping());
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().step, OverridesError::Step::Remove);
  // The failed removal must not have emptied the folder on the way.
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
}

TEST_F(OverridesTest, FolderThatCannotBeMadeIsAnError) {
  // A regular file takes the folder's name. Reading below it must be an error and not pass for "no
  // file", or the set would go on to save.
  ASSERT_TRUE(platform::write_file_atomic(root_ / "overrides", "not a folder"));
  auto set = set_override_key(root_, "pimsel", "b", "2");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().step, OverridesError::Step::Read) << "the file cannot be read below a file";
  auto saved = save_overrides(root_, "pimsel", *records::parse_yaml("b: 2\n"));
  ASSERT_FALSE(saved.has_value());
  // Saving directly gets past the Read step and fails where the folder should be made.
  EXPECT_EQ(saved.error().step, OverridesError::Step::CreateFolder);
}

}  // namespace
}  // namespace zimbrel::core
