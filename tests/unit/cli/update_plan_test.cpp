/*
 * Checks how the rows of an update check become a plan, and what is said of images that could not
 * be checked. plan_update takes the rows, the frozen services, newer infrastructure tags, the
 * user's choices, a test for infrastructure names and the containers to bring along. It sorts them
 * into what moves, what is only listed and what is held back, and update_list joins the services
 * to update. The unchecked functions work on the same rows and leave frozen services out of the
 * count.
 */
#include "cli/update_plan.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zimbrel::cli {
namespace {

using core::ImageMove;
using core::ImageState;
using core::UpdateCheckRow;
using Names = std::vector<std::string>;

// The image is always the service with tag 1, which is why the expected move of tarrow starts from
// "tarrow:1".
UpdateCheckRow row(std::string service, ImageState state, std::optional<std::string> major = std::nullopt) {
  return UpdateCheckRow{service, service + ":1", state, std::nullopt, std::nullopt, std::move(major)};
}

// A hub whose pimsel and wendle have moved, whose db digest moved, whose tarrow has a newer major
// and whose redis has a newer tag of its line; wendle is frozen.
struct Case {
  const char* name;
  // In the order infra, major, one service named: {true, false, false} is `--infra`.
  UpdateChoices choices;
  Names frozen;
  Names containers;        // given when the files move or an earlier update is finished
  Names moving;            // services of the moving rows
  // moves to another tag that are carried out
  std::vector<ImageMove> newer;
  // newer majors that are only reported
  std::vector<ImageMove> majors;
  Names held_infrastructure;
  // names from moving, newer and containers, without repeats
  Names update_list;
};

TEST(PlanUpdate, ChoicesDecideWhatMovesAndWhatIsHeld) {
  // The row of redis is current: its newer tag reaches the plan through the infra argument and not
  // through its state. gryne could not be checked and must turn up in no list.
  const std::vector<UpdateCheckRow> rows = {
      row("pimsel", ImageState::newer), row("wendle", ImageState::missing), row("db", ImageState::newer),
      row("tarrow", ImageState::current, "tarrow:8"), row("redis", ImageState::current),
      row("gryne", ImageState::unknown)};
  const ImageMove redis{"redis", "redis:8.10.1", "redis:8.10.2"};
  const ImageMove tarrow{"tarrow", "tarrow:1", "tarrow:8"};
  const std::set<std::string> infrastructure = {"db", "redis", "gateway"};
  // In the last case pimsel is both moving and a container, and tarrow both a newer move and a
  // container, yet each is listed once: {"pimsel", "tarrow", "wendle"}. wendle is there although
  // it is frozen, since a frozen service still comes along when its container is given.
  const Case cases[] = {
      {"plain: infrastructure held, major listed, frozen left out", {}, {"wendle"}, {}, {"pimsel"}, {}, {tarrow},
       {"db"}, {"pimsel"}},
      {"--infra moves the database and the newer infrastructure tag", {true, false, false}, {"wendle"}, {},
       {"pimsel", "db"}, {redis}, {tarrow}, {}, {"pimsel", "db", "redis"}},
      {"--major moves the newer major and lists none", {false, true, false}, {"wendle"}, {}, {"pimsel"}, {tarrow}, {},
       {"db"}, {"pimsel", "tarrow"}},
      {"nothing frozen: a missing image moves too", {}, {}, {}, {"pimsel", "wendle"}, {}, {tarrow}, {"db"},
       {"pimsel", "wendle"}},
      {"a frozen service's major is neither moved nor listed", {false, true, false}, {"tarrow", "wendle"}, {},
       {"pimsel"}, {}, {}, {"db"}, {"pimsel"}},
      {"files that move bring every service container, once, before the newer moves", {false, true, false},
       {"wendle"}, {"tarrow", "pimsel", "wendle"}, {"pimsel"}, {tarrow}, {}, {"db"},
       {"pimsel", "tarrow", "wendle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, records::Frozen> frozen;
    for (const auto& name : c.frozen) frozen.emplace(name, records::Frozen{1});
    // The redis move is handed in only together with the infra choice, so the other cases must
    // leave redis alone.
    const std::vector<ImageMove> infra = c.choices.infra ? std::vector<ImageMove>{redis} : std::vector<ImageMove>{};
    const UpdatePlan plan = plan_update(rows, frozen, infra, c.choices,
                                        [&](std::string_view name) { return infrastructure.contains(std::string(name)); },
                                        c.containers);
    Names moving;
    for (const auto& r : plan.moving) moving.push_back(r.service);
    EXPECT_EQ(moving, c.moving);
    EXPECT_EQ(plan.newer, c.newer);
    EXPECT_EQ(plan.majors, c.majors);
    EXPECT_EQ(plan.held_infrastructure, c.held_infrastructure);
    EXPECT_EQ(plan.update_list, c.update_list);
  }
}

TEST(PlanUpdate, OneServiceNamedMovesItsInfrastructureWithoutInfra) {
  // `--service db` narrowed the rows to the database: its moved digest is updated.
  const std::vector<UpdateCheckRow> rows = {row("db", ImageState::newer)};
  // The third choice alone lets db move. With the choices all false the same row is held, as the
  // plain case above shows.
  const UpdatePlan plan = plan_update(rows, {}, {}, UpdateChoices{false, false, true},
                                      [](std::string_view name) { return name == "db"; }, {});
  EXPECT_EQ(plan.update_list, Names{"db"});
  EXPECT_TRUE(plan.held_infrastructure.empty());
}

TEST(PlanUpdate, NothingMovesWhenOnlyMajorsArePublished) {
  const std::vector<UpdateCheckRow> rows = {row("tarrow", ImageState::current, "tarrow:8")};
  // With default choices a newer major is reported but does not count as work, so update_list
  // stays empty.
  const UpdatePlan plan = plan_update(rows, {}, {}, {}, [](std::string_view) { return false; }, {});
  EXPECT_TRUE(plan.moving.empty());
  EXPECT_TRUE(plan.newer.empty());
  EXPECT_EQ(plan.majors.size(), 1u);
  EXPECT_TRUE(plan.update_list.empty());
}

// A row as it stands after a failed check: state unknown, with the reason in error.
UpdateCheckRow unchecked(std::string service, std::string error) {
  UpdateCheckRow out = row(std::move(service), ImageState::unknown);
  out.error = std::move(error);
  return out;
}

TEST(UncheckedImages, NoneCheckedFailsWithWhatTheRegistriesAnsweredSomeCheckedIsNamed) {
  const std::map<std::string, records::Frozen> frozen{{"wendle", records::Frozen{1}}};
  const std::vector<UpdateCheckRow> none = {unchecked("pimsel", "connection refused"),
                                            unchecked("db", "connection refused"), unchecked("redis", "timed out"),
                                            row("wendle", ImageState::current)};
  // The parentheses keep the commas in the braces from splitting the macro's arguments. The names
  // come in row order.
  EXPECT_EQ(unchecked_services(none, frozen), (Names{"pimsel", "db", "redis"}));
  const auto error = nothing_checked_error(none, frozen);
  ASSERT_TRUE(error.has_value()) << "a frozen image that was checked does not count";
  // Services with the same answer share one entry, so "connection refused" is written once for
  // pimsel and db.
  EXPECT_EQ(error->alternate_text(),
            "not one image of this hub could be checked \u2014 the registries answered: pimsel, db: connection "
            "refused; redis: timed out");

  const std::vector<UpdateCheckRow> some = {unchecked("pimsel", "connection refused"), row("db", ImageState::current),
                                            unchecked("redis", "timed out")};
  // One checked image that is not frozen, here db, is enough for the run to go on; the other two
  // are then named in a verdict instead of an error.
  EXPECT_EQ(nothing_checked_error(some, {}), std::nullopt);
  EXPECT_EQ(unchecked_services(some, {}), (Names{"pimsel", "redis"}));
  EXPECT_EQ(unchecked_verdict(unchecked_services(some, {})),
            "2 images could not be checked: pimsel, redis \u2014 whether they are up to date is not known.");
  // A single image changes the noun, and "they are" to "it is".
  EXPECT_EQ(unchecked_verdict(Names{"redis"}),
            "1 image could not be checked: redis \u2014 whether it is up to date is not known.");

  EXPECT_EQ(nothing_checked_error(std::vector<UpdateCheckRow>{}, {}), std::nullopt) << "nothing to check";
  EXPECT_EQ(nothing_checked_error(std::vector<UpdateCheckRow>{unchecked("wendle", "x")}, frozen), std::nullopt)
      << "only a frozen one, which is left alone";
}

}  // namespace
}  // namespace zimbrel::cli
