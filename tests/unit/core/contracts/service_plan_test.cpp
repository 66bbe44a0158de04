/*
 * Checks how a request to add and remove services becomes a plan or a one-sentence refusal, and
 * how a plan changes the config. The tests start from the default hub and a few contracts, let
 * plan_service_change compare the request with what runs now, and look at the lists, notes or
 * error it gives. Only apply_service_changes_to_config then writes a plan into the config. The
 * contracts matter because tarrow cannot leave while a service that stays still hooks onto it. The
 * last two tests check the hook lookup and the display names alone.
 */
#include "core/contracts/service_plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"

namespace zimbrel::core {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Keeps the given order and any repeats, so a test can hand in a deliberately unsorted request.
std::vector<ServiceName> names(std::initializer_list<std::string_view> texts) {
  std::vector<ServiceName> out;
  for (auto text : texts) out.push_back(intern_service_name(text));
  return out;
}

// Keeps the order of the list, so ElementsAre on the result also checks how the plan sorted it.
std::vector<std::string> texts(const std::vector<ServiceName>& list) {
  std::vector<std::string> out;
  for (auto name : list) out.push_back(name.str());
  return out;
}

records::Description contract_with(std::vector<std::string> peers, std::vector<std::string> endpoints = {}) {
  records::Description description;
  description.needs.peers = std::move(peers);
  // The tests depend on the endpoint names only; they share one path.
  for (auto& endpoint : endpoints) description.offers.endpoints.emplace(std::move(endpoint), "/x");
  return description;
}

// The default hub runs tarrow, cobbard, pimsel, wendle, zephran and gryne; Pimsel hooks onto Tarrow.
struct PlanFixture {
  HubConfig config = build_hub_config(default_hub_options());
  ContractsByHost contracts;
  PlanFixture() {
    // Contracts are keyed by host, not by service name, so the key has to come from the config.
    // Cobbard's contract names a peer other than tarrow and must not count as a hook.
    contracts.emplace(hub_service_by_name(config, "pimsel").host, contract_with({"tarrow"}));
    contracts.emplace(hub_service_by_name(config, "cobbard").host, contract_with({"wendle"}));
  }
};

struct RefusalCase {
  const char* label;
  // May be null, which leaves the default hub as it is.
  std::function<void(HubConfig&)> setup;
  ServiceChange change;
  const char* sentence;
};

TEST(PlanServiceChange, RefusesWithOneSentence) {
  // The first request also holds a service without an image, so it fixes the order of the checks:
  // doubled names are refused first. A known service such as voskel needs no image and is not
  // named in the second refusal, while being enabled does not help own_thing, which has none.
  // Names in a sentence are sorted whatever the request order: pimsel and gryne are reported as
  // "Gryne, Pimsel".
  const RefusalCase cases[] = {
      {"doubled before the image check", nullptr,
       ServiceChange{names({"unheard_of", "pimsel"}), names({"pimsel"}), {}},
       "Pimsel is both added and removed \u2014 ask for one or the other"},
      {"unknown name without image", nullptr, ServiceChange{names({"voskel", "unheard_of"}), {}, {}},
       "unheard_of is not a service this zimbrel knows an image for \u2014 add it by its image, with `--image`"},
      {"enabled block without image", [](HubConfig& c) { enable_hub_service(c, "own_thing"); },
       ServiceChange{names({"own_thing"}), {}, {}},
       "own_thing is not a service this zimbrel knows an image for \u2014 add it by its image, with `--image`"},
      {"already so", nullptr, ServiceChange{names({"pimsel", "gryne"}), {}, {}},
       "nothing to change: Gryne, Pimsel already running"},
      {"both parts", nullptr, ServiceChange{names({"pimsel"}), names({"wendle_x", "voskel"}), {}},
       "nothing to change: Pimsel already running; Voskel, wendle_x not running"},
      {"empty request", nullptr, ServiceChange{}, "nothing to change \u2014 name a service to add or remove"},
      {"nothing left", nullptr,
       ServiceChange{{}, names({"tarrow", "cobbard", "pimsel", "wendle", "zephran", "gryne"}), {}},
       "a hub has to keep at least one service"},
      {"task service still hooked", nullptr, ServiceChange{{}, names({"tarrow"}), {}},
       "Tarrow runs the periodic work and receives the signals of Pimsel \u2014 remove those too, or keep Tarrow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a fresh fixture, because setup may change the config.
    PlanFixture f;
    if (c.setup) c.setup(f.config);
    // Copied after setup, so that the comparison below sees only what planning did: a refusal must
    // leave the config untouched.
    const HubConfig before = f.config;
    auto plan = plan_service_change(f.config, f.contracts, c.change);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message(), c.sentence);
    EXPECT_EQ(f.config, before);
  }
}

TEST(PlanServiceChange, SortsEveryListWhateverTheRequestOrder) {
  PlanFixture f;
  // Voskel and coffrel are not running and get added; wendle and cobbard run and get removed.
  // Pimsel already runs and lumbry does not, so both are unchanged. One useful change is enough
  // for a plan, unlike the refusals where nothing would change. The six default services less two
  // plus two give the six in `after`.
  ServiceChange change{names({"voskel", "pimsel", "coffrel"}), names({"wendle", "lumbry", "cobbard"}), {}};
  auto plan = plan_service_change(f.config, f.contracts, change);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_THAT(texts(plan->to_add), ElementsAre("coffrel", "voskel"));
  EXPECT_THAT(texts(plan->to_remove), ElementsAre("cobbard", "wendle"));
  EXPECT_THAT(texts(plan->unchanged), ElementsAre("lumbry", "pimsel"));
  EXPECT_THAT(texts(plan->after), ElementsAre("coffrel", "gryne", "pimsel", "tarrow", "voskel", "zephran"));
  EXPECT_THAT(plan->notes,
              ElementsAre("The data of Cobbard, Wendle is kept: its database and buckets stay, and adding it back picks "
                          "them up again."));
  // The added services have known images, but this list carries only images given with the
  // request.
  EXPECT_THAT(plan->images, IsEmpty());
}

TEST(PlanServiceChange, AnImageLetsAnUnknownServiceInAndOnlyAddedImagesAreKept) {
  PlanFixture f;
  ServiceChange change{names({"unheard_of", "pimsel"}), {}, {}};
  change.images.emplace(intern_service_name("unheard_of"), "registry.test/unheard:1");
  // This image is dropped, since pimsel is not being added: a request cannot swap the image of a
  // running service this way.
  change.images.emplace(intern_service_name("pimsel"), "registry.test/pimsel:9");  // already running
  auto plan = plan_service_change(f.config, f.contracts, change);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_THAT(texts(plan->to_add), ElementsAre("unheard_of"));
  EXPECT_THAT(texts(plan->unchanged), ElementsAre("pimsel"));
  ASSERT_EQ(plan->images.size(), 1u);
  EXPECT_EQ(plan->images.begin()->second, "registry.test/unheard:1");
  EXPECT_THAT(plan->notes, IsEmpty());  // the running Pimsel is named in no sentence
}

TEST(PlanServiceChange, RemovingTheTaskServiceWithItsHooksKeepsBothDatas) {
  PlanFixture f;
  // Tarrow may go because pimsel, the only service hooked onto it, leaves in the same request. One
  // note then covers both.
  auto plan = plan_service_change(f.config, f.contracts, ServiceChange{{}, names({"tarrow", "pimsel"}), {}});
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_THAT(plan->notes, ElementsAre("The data of Pimsel, Tarrow is kept: its database and buckets stay, and adding "
                                       "it back picks them up again."));
}

TEST(PlanServiceChange, AnEndpointHookAlsoHoldsTheTaskService) {
  PlanFixture f;
  // Gryne has no contract in the fixture, so emplace really inserts; for a host already present it
  // would keep the old contract. The endpoint name alone makes the hook here, as the peers are
  // empty. Pimsel leaves with tarrow, so only Gryne is named in the refusal.
  f.contracts.emplace(hub_service_by_name(f.config, "gryne").host, contract_with({}, {"tarrow_hook"}));
  auto plan = plan_service_change(f.config, f.contracts, ServiceChange{{}, names({"tarrow", "pimsel"}), {}});
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message(),
            "Tarrow runs the periodic work and receives the signals of Gryne \u2014 remove those too, or keep Tarrow");
}

struct NoteCase {
  const char* label;
  // Called without a null check, so every case needs one.
  std::function<void(HubConfig&)> setup;
  std::vector<ServiceName> add;
  std::vector<std::string> notes;
};

TEST(PlanServiceChange, NotesWhatAnAddedServiceBrings) {
  const std::string trust = "The services here trust the Tarrow at https://tasks.example.org now; they will trust this "
                            "hub's own instead.";
  const std::string zephran =
      "Zephran is added without a model provider: it starts, but answers nothing until one is configured.";
  const std::string lumbry_open =
      "Lumbry brings a LiveKit media server with it, which opens ports 2756/tcp, 2757/tcp and 2758/udp on this "
      "machine. Media flows on them directly, so it works on this machine's network, not across the internet.";
  const std::string lumbry_mesh =
      "Lumbry brings a LiveKit media server with it. This hub is mesh-only and publishes no port, so only clients "
      "that relay their media over the mesh can hold a room.";
  // The default hub runs tarrow, so it is turned off first; otherwise adding it would be refused
  // as already running. The returned lambda copies the pointer, which is fine for string literals.
  auto tarrow_off = [](const char* server) {
    return [server](HubConfig& c) {
      disable_hub_service(c, "tarrow");
      c.tarrow_server = server;
    };
  };
  // The mesh is enabled in both cases, so `mesh_only` alone decides between the sentence about
  // open ports and the one about relayed media.
  auto mesh = [](bool mesh_only) {
    return [mesh_only](HubConfig& c) {
      c.mesh = records::MeshBlock{};
      c.mesh->enabled = true;
      c.mesh->mesh_only = mesh_only;
    };
  };
  // The address in the first case has spaces around it and the expected note has none, so it must
  // be trimmed. "none" and "local" name no remote server whose trust would move, hence no note.
  // For zephran the local model provider is cleared as well, since the note is about having none.
  const NoteCase cases[] = {
      {"remote task service", tarrow_off("  https://tasks.example.org "), names({"tarrow"}), {trust}},
      {"task service none", tarrow_off("none"), names({"tarrow"}), {}},
      {"task service local", tarrow_off("local"), names({"tarrow"}), {}},
      {"model provider missing", [](HubConfig& c) { disable_hub_service(c, "zephran"); c.local_ollama.reset(); },
       names({"zephran"}), {zephran}},
      {"media on the open network", mesh(false), names({"lumbry"}), {lumbry_open}},
      {"media on a mesh-only hub", mesh(true), names({"lumbry"}), {lumbry_mesh}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PlanFixture f;
    c.setup(f.config);
    auto plan = plan_service_change(f.config, f.contracts, ServiceChange{c.add, {}, {}});
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    // Compares the whole list, so an additional note fails the case too.
    EXPECT_EQ(plan->notes, c.notes);
  }
}

TEST(ApplyServiceChanges, TurnsAddedServicesOnAndKeepsRemovedOnesData) {
  PlanFixture f;
  ServiceChange change{names({"unheard_of", "voskel"}), names({"tarrow", "pimsel"}), {}};
  // The space and the newline must be gone once the image is in the config.
  change.images.emplace(intern_service_name("unheard_of"), " registry.test/unheard:1\n");
  auto plan = plan_service_change(f.config, f.contracts, change);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  // `auto` makes a copy here, so it still holds the state from before the change when it is
  // compared below.
  const auto pimsel_databases = hub_service_by_name(f.config, "pimsel").databases;

  apply_service_changes_to_config(f.config, *plan);
  // This order is not alphabetical, unlike the plan's `after`: the service with no place in the
  // default set comes last.
  EXPECT_THAT(texts(enabled_service_names(f.config)),
              ElementsAre("cobbard", "wendle", "voskel", "zephran", "gryne", "unheard_of"));
  EXPECT_EQ(hub_service_by_name(f.config, "unheard_of").image, "registry.test/unheard:1");
  // No image was given for voskel, so applying the plan has to leave it with one from elsewhere.
  EXPECT_TRUE(hub_service_by_name(f.config, "voskel").image.has_value());
  const auto& pimsel = hub_service_by_name(f.config, "pimsel");
  // A removed service keeps its block, turned off and marked as retained, with its databases still
  // listed. That is what lets the data be picked up again when it is added back.
  EXPECT_FALSE(pimsel.enabled);
  EXPECT_TRUE(pimsel.retained);
  EXPECT_EQ(pimsel.databases, pimsel_databases);
  // Removing tarrow also resets the server setting, so the config no longer points to a local one.
  EXPECT_EQ(f.config.tarrow_server, "none");
}

TEST(ApplyServiceChanges, AddingTheTaskServiceMakesItLocal) {
  PlanFixture f;
  disable_hub_service(f.config, "tarrow");
  // A remote server is set first, so the change to "local" must come from applying the plan.
  f.config.tarrow_server = "https://tasks.example.org";
  auto plan = plan_service_change(f.config, f.contracts, ServiceChange{names({"tarrow"}), {}, {}});
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  apply_service_changes_to_config(f.config, *plan);
  EXPECT_EQ(f.config.tarrow_server, "local");
  EXPECT_TRUE(service_is_active(f.config, "tarrow"));
  EXPECT_FALSE(hub_service_by_name(f.config, "tarrow").retained);
}

TEST(TaskServiceHookNames, SkipsTheTaskServiceAndNamesWithoutBlockOrContract) {
  PlanFixture f;
  // Three of the four names drop out, each for its own reason: tarrow is the task service itself,
  // gryne has a block but no contract, and unheard_of has no block. Pimsel has both and names
  // tarrow as a peer.
  EXPECT_THAT(texts(task_service_hook_names(f.config, f.contracts, names({"tarrow", "gryne", "unheard_of", "pimsel"}))),
              ElementsAre("pimsel"));
}

TEST(ServiceDisplayName, TitlesCatalogueSlugsOnly) {
  // Lumbry is not part of the default hub and still gets its title, so the name does not depend on
  // what runs. A name outside the catalogue comes back unchanged.
  EXPECT_EQ(service_display_name("tarrow"), "Tarrow");
  EXPECT_EQ(service_display_name("lumbry"), "Lumbry");
  EXPECT_EQ(service_display_name("own_thing"), "own_thing");
}

}  // namespace
}  // namespace zimbrel::core
