#include "core/update/registry_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/core/update/registry_standin.hpp"

namespace zimbrel::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zimbrel::testing::StandInRegistry;

const std::string hub = std::string(public_registry_endpoint);

TEST(ParseImageReference, SplitsHostRepositoryAndTag) {
  struct Case {
    std::string reference;
    ImageReference want;
  };
  const Case cases[] = {
      {"redis:8.10.1", {hub, "library/redis", "8.10.1"}},
      {"redis", {hub, "library/redis", "latest"}},
      {"yormund/vaultry:latest", {hub, "yormund/vaultry", "latest"}},
      {"yormund/tarrow:3@sha256:0123abcd", {hub, "yormund/tarrow", "3"}},
      {"yormund/tarrow@sha256:0123abcd", {hub, "yormund/tarrow", "latest"}},
      {"localhost:5000/team/app", {"localhost:5000", "team/app", "latest"}},
      {"localhost:5000/team/app:1.2", {"localhost:5000", "team/app", "1.2"}},
      {"localhost/app", {"localhost", "app", "latest"}},
      {"ghcr.io/org/tool:v2", {"ghcr.io", "org/tool", "v2"}},
      {"docker.io/redis:7", {hub, "library/redis", "7"}},
      {"docker.io/yormund/pimsel:8", {hub, "yormund/pimsel", "8"}},
      {"team/sub/app:1", {hub, "team/sub/app", "1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_image_reference(c.reference), c.want) << c.reference;
}

TEST(StatusWithReason, NamesStandardPhrasesOnly) {
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(401), "401 Unauthorized");
  EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
  EXPECT_EQ(status_with_reason(299), "299 <unknown status code>");
}

TEST(RegistryAnswers, TagsAndTokenBodiesAreReadStrictly) {
  ASSERT_TRUE(read_tags_answer("{}").has_value());
  EXPECT_TRUE(read_tags_answer("{}")->tags.empty());
  EXPECT_THAT(read_tags_answer(R"({"name":"a/b","tags":["3","2"],"next":{"x":1}})")->tags, ElementsAre("3", "2"));
  for (const std::string body : {R"({"tags":null})", R"({"tags":[1]})", R"({"tags":[],"tags":[]})", "{} x",
                                 "not json"}) {
    EXPECT_FALSE(read_tags_answer(body).has_value()) << body;
  }
  // The array form of the record: its one element is the list.
  EXPECT_TRUE(read_tags_answer("[]")->tags.empty());
  EXPECT_EQ(read_token_answer(R"({"token":null,"access_token":"a"})").value(), (TokenAnswer{std::nullopt, "a"}));
  EXPECT_EQ(read_token_answer("{}").value(), TokenAnswer{});
  EXPECT_FALSE(read_token_answer(R"({"token":5})").has_value());
  EXPECT_FALSE(read_token_answer("[]").has_value());
}

class RegistryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = registry_.server();
    s.Get("/token", [this](const httplib::Request&, httplib::Response& res) {
      res.status = token_status_;
      res.set_content(token_body_, "application/json");
    });
    s.Get("/v2/team/app/tags/list", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req, res)) return;
      res.set_header("Link", "</v2/team/app/tags/list?last=4&n=2>; rel=\"next\"");
      res.set_content(R"({"name":"team/app","tags":["4","2","latest","12"]})", "application/json");
    });
    s.Get("/v2/team/app/manifests/3", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req, res)) return;
      if (!digest_.empty()) res.set_header("Docker-Content-Digest", digest_);
      res.set_content("{}", "application/vnd.oci.image.index.v1+json");
    });
    registry_.start();
  }

  // Without a challenge the registry is open; with one it wants the token "tok-1".
  bool authorized(const httplib::Request& req, httplib::Response& res) {
    if (challenge_.empty() || (req.get_header_value("Authorization") == "Bearer tok-1" && !refuse_token_)) return true;
    res.status = 401;
    if (challenge_ != "none") res.set_header("WWW-Authenticate", challenge_);
    res.set_content(R"({"errors":[{"code":"UNAUTHORIZED"}]})", "application/json");
    return false;
  }

  std::string ref(const std::string& path) const { return registry_.host() + "/" + path; }
  std::string realm() const { return registry_.url("/token"); }

  StandInRegistry registry_;
  std::string challenge_;
  bool refuse_token_ = false;
  int token_status_ = 200;
  std::string token_body_ = R"({"token":"tok-1","access_token":"other"})";
  std::string digest_ = "sha256:aaaa";
};

TEST_F(RegistryClientTest, AnonymousTagsAreOneAnswerInTheRegistrysOrder) {
  auto tags = fetch_repository_tags(ref("team/app:3"), StandInRegistry::options());
  ASSERT_TRUE(tags.has_value()) << tags.error();
  EXPECT_THAT(*tags, ElementsAre("4", "2", "latest", "12"));
  // The next page the Link header offers is not asked for.
  ASSERT_EQ(registry_.seen().size(), 1U);
  EXPECT_EQ(registry_.seen()[0].authorization, "");
}

TEST_F(RegistryClientTest, AChallengeIsAnsweredWithAnAnonymousTokenOnce) {
  challenge_ = "Bearer realm=\"" + realm() + "\",service=\"stand in\",scope=\"repository:team/app:pull,push\"";
  auto tags = fetch_repository_tags(ref("team/app"), StandInRegistry::options());
  ASSERT_TRUE(tags.has_value()) << tags.error();
  EXPECT_THAT(*tags, ElementsAre("4", "2", "latest", "12"));

  const auto token_requests = registry_.seen_at("/token");
  ASSERT_EQ(token_requests.size(), 1U);
  EXPECT_EQ(token_requests[0].query, "scope=repository:team/app:pull,push&service=stand in");
  EXPECT_EQ(token_requests[0].authorization, "");
  const auto questions = registry_.seen_at("/v2/team/app/tags/list");
  ASSERT_EQ(questions.size(), 2U);
  EXPECT_EQ(questions[1].authorization, "Bearer tok-1");
}

TEST_F(RegistryClientTest, AChallengeWithoutScopeAsksForPullOfTheRepository) {
  challenge_ = "Bearer Bearer realm=" + realm();
  token_body_ = R"({"access_token":"tok-1"})";
  ASSERT_TRUE(fetch_repository_tags(ref("team/app"), StandInRegistry::options()).has_value());
  const auto token_requests = registry_.seen_at("/token");
  ASSERT_EQ(token_requests.size(), 1U);
  EXPECT_EQ(token_requests[0].query, "scope=repository:team/app:pull");
}

TEST_F(RegistryClientTest, ManifestDigestIsAskedWithTheFourMediaTypes) {
  challenge_ = "Bearer realm=\"" + realm() + "\"";
  auto digest = fetch_manifest_digest(ref("team/app:3@sha256:ffff"), StandInRegistry::options());
  ASSERT_TRUE(digest.has_value()) << digest.error();
  EXPECT_EQ(*digest, "sha256:aaaa");
  const auto questions = registry_.seen_at("/v2/team/app/manifests/3");
  ASSERT_EQ(questions.size(), 2U);
  for (const auto& question : questions) {
    EXPECT_EQ(question.method, "HEAD");
    EXPECT_EQ(question.accept, manifest_media_types);
  }
  EXPECT_EQ(questions[1].authorization, "Bearer tok-1");
  EXPECT_EQ(std::string(manifest_media_types),
            "application/vnd.docker.distribution.manifest.list.v2+json, application/vnd.oci.image.index.v1+json, "
            "application/vnd.docker.distribution.manifest.v2+json, application/vnd.oci.image.manifest.v1+json");
}

TEST_F(RegistryClientTest, FailuresAreTheirOwnTexts) {
  struct Case {
    std::string name;
    std::string challenge;
    bool refuse_token = false;
    int token_status = 200;
    std::string token_body = R"({"token":"tok-1"})";
    std::string digest = "sha256:aaaa";
    std::string path = "team/app:3";
    std::string tags_error;
    std::string digest_error;
  };
  const std::string bearer = "Bearer realm=\"" + realm() + "\"";
  const Case cases[] = {
      {"unknown repository", "", false, 200, "", "", "team/none:3", "registry answered 404 Not Found",
       "registry answered 404 Not Found"},
      {"401 without challenge", "none", false, 200, "", "", "team/app:3", "registry asked for auth without saying how",
       "registry asked for auth without saying how"},
      {"challenge with a control byte", bearer + "\x7f", false, 200, "", "", "team/app:3",
       "registry asked for auth without saying how", "registry asked for auth without saying how"},
      {"another scheme", "Basic realm=\"" + realm() + "\"", false, 200, "", "", "team/app:3",
       "auth challenge without a realm", "auth challenge without a realm"},
      {"token refused again", bearer, true, 200, R"({"token":"tok-1"})", "", "team/app:3",
       "registry answered 401 Unauthorized", "registry answered 401 Unauthorized"},
      {"no token issued", bearer, false, 200, R"({"expires_in":60})", "", "team/app:3", "auth server issued no token",
       "auth server issued no token"},
      {"token with a line break", bearer, false, 200, R"({"token":"tok-1\r\nX-Other: 1"})", "", "team/app:3",
       "auth server issued a token that is not plain text", "auth server issued a token that is not plain text"},
      {"no digest header", "", false, 200, "", "", "team/app:3", "", "registry did not report a digest"},
      {"digest with a control byte", "", false, 200, "", "sha256:\x01", "team/app:3", "",
       "registry did not report a digest"},
  };
  for (const auto& c : cases) {
    challenge_ = c.challenge;
    refuse_token_ = c.refuse_token;
    token_status_ = c.token_status;
    token_body_ = c.token_body;
    digest_ = c.digest;
    if (!c.tags_error.empty()) {
      auto tags = fetch_repository_tags(ref(c.path), StandInRegistry::options());
      ASSERT_FALSE(tags.has_value()) << c.name;
      EXPECT_EQ(tags.error(), c.tags_error) << c.name;
    }
    auto digest = fetch_manifest_digest(ref(c.path), StandInRegistry::options());
    ASSERT_FALSE(digest.has_value()) << c.name;
    EXPECT_EQ(digest.error(), c.digest_error) << c.name;
  }
  // A second token is never fetched: one token request per refused question.
  EXPECT_EQ(registry_.seen_at("/token").size(), 2U + 2U + 2U);
}

TEST_F(RegistryClientTest, TokenServerFailuresAndUnreadableBodiesAreReported) {
  challenge_ = "Bearer realm=\"" + realm() + "\"";
  token_status_ = 403;
  auto refused = fetch_repository_tags(ref("team/app"), StandInRegistry::options());
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), HasSubstr("403 Forbidden"));

  token_status_ = 200;
  token_body_ = "<html>";
  auto unreadable = fetch_repository_tags(ref("team/app"), StandInRegistry::options());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_THAT(unreadable.error(), StartsWith("the registry's answer could not be read"));
  // No text carries the token.
  token_body_ = R"({"token":"tok-1"})";
  refuse_token_ = true;
  auto again = fetch_repository_tags(ref("team/app"), StandInRegistry::options());
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error(), ::testing::Not(HasSubstr("tok-1")));
}

// A token server of its own, on another loopback name than the registry's.
class SisterTokenServer {
 public:
  SisterTokenServer() {
    server_.server().Get("/token", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"token":"tok-1"})", "application/json");
    });
    server_.start();
  }
  std::string realm() const { return "https://localhost:" + port() + "/token"; }
  std::string realm_with_user() const { return "https://who:pw@localhost:" + port() + "/token"; }
  std::vector<testing::SeenRequest> seen() { return server_.seen(); }

 private:
  std::string port() const { return server_.host().substr(server_.host().rfind(':') + 1); }
  StandInRegistry server_;
};

TEST_F(RegistryClientTest, ATokenServerOnAnotherHostGetsTheTokenRequestAndNoAuthorization) {
  SisterTokenServer tokens;
  challenge_ = "Bearer realm=\"" + tokens.realm() + "\",service=\"sister\"";
  auto tags = fetch_repository_tags(ref("team/app"), StandInRegistry::options());
  ASSERT_TRUE(tags.has_value()) << tags.error();
  auto digest = fetch_manifest_digest(ref("team/app:3"), StandInRegistry::options());
  ASSERT_TRUE(digest.has_value()) << digest.error();
  EXPECT_EQ(*digest, "sha256:aaaa");

  const auto asked = tokens.seen();
  ASSERT_EQ(asked.size(), 2U);
  for (const auto& request : asked) {
    EXPECT_EQ(request.path, "/token");
    EXPECT_EQ(request.query, "scope=repository:team/app:pull&service=sister");
    EXPECT_EQ(request.authorization, "") << "no Authorization header leaves for the token server";
  }
  EXPECT_TRUE(registry_.seen_at("/token").empty());
  const auto questions = registry_.seen_at("/v2/team/app/tags/list");
  ASSERT_EQ(questions.size(), 2U);
  EXPECT_EQ(questions[0].authorization, "");
  EXPECT_EQ(questions[1].authorization, "Bearer tok-1");
  EXPECT_EQ(registry_.seen_at("/v2/team/app/manifests/3").back().authorization, "Bearer tok-1");
}

TEST_F(RegistryClientTest, ARealmWithCredentialsOrInTheClearIsRefusedWithoutAskingIt) {
  SisterTokenServer tokens;
  struct Case {
    std::string realm;
    std::string refusal;
  };
  const Case cases[] = {
      {tokens.realm_with_user(), "which carries a user name or password; nothing was sent there"},
      {"http://tokens.example/token", "which is not an https address; nothing was sent there"},
  };
  for (const auto& c : cases) {
    challenge_ = "Bearer realm=\"" + c.realm + "\"";
    const std::size_t before = registry_.seen().size();
    auto tags = fetch_repository_tags(ref("team/app:3"), StandInRegistry::options());
    ASSERT_FALSE(tags.has_value()) << c.realm;
    EXPECT_THAT(tags.error(), HasSubstr(c.realm + ", " + c.refusal));
    EXPECT_EQ(registry_.seen().size(), before + 1) << "only the question reached the registry";
  }
  EXPECT_TRUE(tokens.seen().empty());
}

TEST_F(RegistryClientTest, TagBodiesAreBoundedAndMustParse) {
  registry_.server().Get("/v2/team/big/tags/list", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"tags":[")" + std::string(4096, 'x') + R"("]})", "application/json");
  });
  registry_.server().Get("/v2/team/broken/tags/list", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"tags":"3"})", "application/json");
  });
  auto options = StandInRegistry::options();
  options.max_body = 1024;
  auto big = fetch_repository_tags(ref("team/big"), options);
  ASSERT_FALSE(big.has_value());
  EXPECT_THAT(big.error(), HasSubstr("1024 bytes"));
  auto broken = fetch_repository_tags(ref("team/broken"), options);
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error(), StartsWith("the registry's answer could not be read"));
}

TEST_F(RegistryClientTest, ARegistryNobodyVouchesForIsNeverAsked) {
  // The default settings trust the system's authorities only, not the test CA.
  auto tags = fetch_repository_tags(ref("team/app"));
  ASSERT_FALSE(tags.has_value());
  auto digest = fetch_manifest_digest(ref("team/app:3"));
  ASSERT_FALSE(digest.has_value());
  EXPECT_TRUE(registry_.seen().empty());
}

}  // namespace
}  // namespace zimbrel::core

namespace zimbrel::core {
namespace {

TEST(RegistryTokenRealm, AnyHttpsHostWithoutCredentialsGetsTheTokenRequest) {
  const ImageReference local{"127.0.0.1:5443", "team/app", "3"};
  const ImageReference named{"Registry.Example.org", "team/app", "3"};
  const ImageReference hub{std::string(public_registry_endpoint), "library/redis", "8"};
  struct Case {
    std::string realm;
    const ImageReference* reference;
    bool allowed;
  };
  const Case cases[] = {
      {"https://127.0.0.1:5443/token", &local, true},
      {"https://127.0.0.1:5001/token", &local, true},
      {"https://registry.example.org/auth?x=1", &named, true},
      {"https://auth.docker.io/token", &hub, true},
      {"https://auth.docker.io/token", &named, true},
      {"https://tokens.example.net/token", &named, true},
      {"https://localhost:5443/token", &local, true},
      {"http://127.0.0.1:5443/token", &local, true},
      {"http://localhost:5001/token", &local, true},
      {"http://127.0.0.1:5443/token", &named, false},
      {"http://registry.example.org/token", &named, false},
      {"http://tokens.example.net/token", &local, false},
      {"https://user:secret@127.0.0.1:5443/token", &local, false},
      {"https://user@tokens.example.net/token", &named, false},
      {"ftp://127.0.0.1/token", &local, false},
      {"/token", &local, false},
  };
  for (const auto& c : cases) {
    const auto refused = refused_realm(c.realm, *c.reference);
    EXPECT_EQ(!refused.has_value(), c.allowed) << c.realm << " for " << c.reference->host;
    if (refused) {
      EXPECT_NE(refused->find(c.realm), std::string::npos) << *refused;
    }
  }
  const auto hostile = refused_realm("http://x.example/\x1b]0;owned\x07", named);
  ASSERT_TRUE(hostile.has_value());
  EXPECT_EQ(hostile->find('\x1b'), std::string::npos) << "the realm is the registry's text";
}

}  // namespace
}  // namespace zimbrel::core
