/*
 * Pins how single argument values are read from text into enum members, template names and service
 * names, and the exact words of each refusal tested. The parsers differ in how forgiving they are:
 * the closed choices take the text as it stands, template names are trimmed, service arguments are
 * trimmed and lower-cased, and the catalogue lookup trims but keeps case. The tests hand literals
 * straight to the parsers, so they share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "cli/args/value_types.hpp"

namespace zimbrel::cli {
namespace {

TEST(ValueTypes, ClosedChoicesCompareWholeTextsByteForByte) {
  EXPECT_EQ(parse_reach("this-network"), Reach::ThisNetwork);
  EXPECT_EQ(parse_reach("local-only"), Reach::LocalOnly);
  EXPECT_EQ(parse_mesh_mode("manual"), MeshMode::Manual);
  EXPECT_EQ(parse_mesh_key_mode("fresh"), MeshKeyMode::Fresh);
  EXPECT_EQ(parse_storage_kind("docker-volumes"), StorageKind::Volumes);
  EXPECT_EQ(parse_storage_kind("volumes"), StorageKind::Volumes);
  EXPECT_EQ(parse_storage_kind("deployment-folder"), StorageKind::DeploymentFolder);
  EXPECT_EQ(parse_storage_kind("folder"), StorageKind::DeploymentFolder);

  struct Refusal {
    std::expected<int, std::string> result;
    std::string message;
  };
  // The parsers return different enum types, so this turns a success into an int and passes the
  // error on unchanged, which lets one table hold the refusals of all four.
  auto as_int = [](auto r) -> std::expected<int, std::string> {
    if (!r) return std::unexpected(r.error());
    return static_cast<int>(*r);
  };
  const std::vector<Refusal> refusals = {
      {as_int(parse_reach("Public")), "unknown reach `Public` — expected local-only, this-network or public"},
      {as_int(parse_reach(" public")), "unknown reach ` public` — expected local-only, this-network or public"},
      {as_int(parse_mesh_mode("manual ")), "unknown mesh mode `manual ` — expected none, coordination or manual"},
      {as_int(parse_mesh_key_mode("sometimes")), "`sometimes` is not one of auto, fresh, never"},
      {as_int(parse_storage_kind("Folder")), "unknown storage `Folder` — expected volumes or folder"},
  };
  for (const auto& r : refusals) {
    ASSERT_FALSE(r.result.has_value()) << r.message;
    EXPECT_EQ(r.result.error(), r.message);
  }
}

TEST(ValueTypes, TemplateNamesAreTrimmedAndCompareExactly) {
  EXPECT_EQ(parse_template_name(" personal "), "personal");
  EXPECT_EQ(parse_template_name("default"), "default");
  auto refused = parse_template_name("Personal");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unknown template `Personal` — known ones are default, personal");
}

TEST(ValueTypes, ServiceArgumentsFoldCaseAndNameTheCatalogueWhenRefused) {
  EXPECT_EQ(parse_service_arg("PIMSEL").value().text(), "pimsel");
  EXPECT_EQ(parse_service_arg(" wendle ").value().text(), "wendle");
  EXPECT_EQ(parse_service_arg("my_service").value().text(), "my_service");
  const std::string catalogue =
      "tarrow, pimsel, wendle, cobbard, gryne, voskel, zephran, lumbry, coffrel, postrel, pagerly, wayfell";
  EXPECT_EQ(catalog_service_names(), catalogue);
  struct Case {
    std::string text;
    std::string message;
  };
  // A refusal quotes the text twice: first as it was typed, then as it was judged. So ` OSTEL `
  // appears with its spaces and capitals, and then as `ostel`, which is the form found to be
  // taken. `my-service` fails for its hyphen alone, since `my_service` is accepted above.
  const std::vector<Case> cases = {
      {"db",
       "unknown service `db`: `db` cannot be a service's name: a hub already runs something under it, beside its "
       "services. The ones this zimbrel knows by name are " + catalogue},
      {"2fa",
       "unknown service `2fa`: `2fa` cannot be a service's name: a name is lower-case letters, digits and `_`, and "
       "starts with a letter. The ones this zimbrel knows by name are " + catalogue},
      {" OSTEL ",
       "unknown service ` OSTEL `: `ostel` cannot be a service's name: a hub already runs something under it, beside "
       "its services. The ones this zimbrel knows by name are " + catalogue},
      {"my-service",
       "unknown service `my-service`: `my-service` cannot be a service's name: a name is lower-case letters, digits "
       "and `_`, and starts with a letter. The ones this zimbrel knows by name are " + catalogue},
  };
  for (const auto& c : cases) {
    auto r = parse_service_arg(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(ValueTypes, CatalogueLookupTrimsButKeepsCase) {
  ASSERT_TRUE(catalog_service_by_name(" wendle "));
  EXPECT_EQ(catalog_service_by_name(" wendle ")->text(), "wendle");
  EXPECT_FALSE(catalog_service_by_name("Wendle"));
  // The lookup knows only the catalogue, so a well-formed name outside it finds nothing here even
  // though parse_service_arg accepts it.
  EXPECT_FALSE(catalog_service_by_name("my_service"));
}

}  // namespace
}  // namespace zimbrel::cli
