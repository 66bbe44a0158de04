/*
 * Checks a chain of error texts that runs from the outermost context down to the deepest cause.
 * Adding context puts a new text on top and moves the old top to the front of the causes, while
 * the typed error the chain began with stays reachable through root. with_context does the same
 * for a failed std::expected and lets a success through.
 */
#include "platform/error_chain.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <system_error>
#include <vector>

using zimbrel::platform::ErrorChain;
using zimbrel::platform::with_context;

namespace {

// Its message already ends with the reason that causes() gives again, which is the repetition the
// chain has to drop.
struct ReadFailure {
  std::string path;
  std::string reason;
  std::string message() const { return "could not read " + path + ": " + reason; }
  std::vector<std::string> causes() const { return {reason}; }
};

// Neither of its causes appears in its message, so both are kept.
struct Refusal {
  std::string said;
  std::string message() const { return "the server refused"; }
  std::vector<std::string> causes() const { return {said, "connection reset"}; }
};

// Has no causes() at all: a typed error needs only message() to start a chain.
struct Plain {
  std::string message() const { return "plain failure"; }
};

TEST(ErrorChain, AlternateTextJoinsTopAndCausesInOrder) {
  ErrorChain chain("top", {"first", "second"});
  EXPECT_EQ(chain.alternate_text(), "top: first: second");
  EXPECT_EQ(ErrorChain("alone").alternate_text(), "alone");
}

TEST(ErrorChain, ContextGoesInFrontAndKeepsTheRoot) {
  // The latest context ends up on top: "resolving x", then "creating /tmp/hub", then the refusal's
  // own message and its two causes.
  auto chain = ErrorChain::from(Refusal{"bad manifest"}).context("creating /tmp/hub").context("resolving x");
  EXPECT_EQ(chain.top(), "resolving x");
  EXPECT_EQ(chain.causes(), (std::vector<std::string>{"creating /tmp/hub", "the server refused", "bad manifest",
                                                      "connection reset"}));
  ASSERT_NE(chain.root<Refusal>(), nullptr);
  EXPECT_EQ(chain.root<Refusal>()->said, "bad manifest");
  // Asking for another type than the one stored gives null, not a wrong cast.
  EXPECT_EQ(chain.root<Plain>(), nullptr);
}

TEST(ErrorChain, TypedErrorCausesAlreadyInTheMessageAreNotRepeated) {
  // "Permission denied" is already in the message, so it is dropped from the causes and shown
  // once.
  auto chain = ErrorChain::from(ReadFailure{"/h/hub_config.yaml", "Permission denied"});
  EXPECT_EQ(chain.alternate_text(), "could not read /h/hub_config.yaml: Permission denied");
  EXPECT_EQ(ErrorChain::from(Plain{}).causes().size(), 0u);
  // A cause that only appears inside a longer word is not shown already.
  EXPECT_EQ(ErrorChain::from(Refusal{"refuse"}).alternate_text(), "the server refused: refuse: connection reset");
  EXPECT_EQ(ErrorChain::from(ReadFailure{"/x", "denied"}).causes().size(), 0u);
}

TEST(ErrorChain, PlainMessagesHaveNoRoot) {
  ErrorChain chain("x");
  EXPECT_EQ(chain.root<Plain>(), nullptr);
  // Adding context to a chain made from plain text does not give it a root either.
  EXPECT_EQ(chain.context("y").root<Plain>(), nullptr);
}

TEST(WithContext, PassesSuccessAndPrefixesEachKindOfFailure) {
  std::expected<int, std::error_code> ok = 7;
  EXPECT_EQ(with_context(ok, "reading").value(), 7);

  // An error_code has no typed message, so its system text becomes the cause below the context.
  std::expected<void, std::error_code> io = std::unexpected(std::make_error_code(std::errc::permission_denied));
  auto io_failed = with_context(io, "writing the registry");
  ASSERT_FALSE(io_failed);
  EXPECT_EQ(io_failed.error().alternate_text(), "writing the registry: Permission denied");

  std::expected<std::string, Plain> typed = std::unexpected(Plain{});
  auto typed_failed = with_context(typed, "running docker");
  ASSERT_FALSE(typed_failed);
  EXPECT_EQ(typed_failed.error().alternate_text(), "running docker: plain failure");
  // The typed error survives the conversion, so a caller can still look at the original failure.
  EXPECT_NE(typed_failed.error().root<Plain>(), nullptr);

  // An error that is already a chain is extended, not flattened: its top becomes the first cause
  // and "deeper" stays behind it.
  std::expected<void, ErrorChain> chained = std::unexpected(ErrorChain("inner", {"deeper"}));
  EXPECT_EQ(with_context(chained, "outer").error().alternate_text(), "outer: inner: deeper");
}

}  // namespace
