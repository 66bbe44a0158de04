/*
 * Checks how container records are counted and written as JSON. Small builders make records with
 * just a service and a state, and the expected values show one rule behind both counting
 * functions: init containers are left out, and the tally also leaves out one-off runs. The JSON
 * document lists the containers it is given, left-out ones included, beside the tally.
 */
#include "core/engine/containers.hpp"

#include <gtest/gtest.h>

namespace zimbrel::core {
namespace {

ContainerRecord container(std::optional<std::string> service, std::optional<std::string> state) {
  ContainerRecord r;
  r.service = std::move(service);
  r.state = std::move(state);
  return r;
}

// A container compose made for one run of the service's command.
ContainerRecord one_off(std::string service, std::string state, std::string oneoff = "True") {
  ContainerRecord r = container(std::move(service), std::move(state));
  // The label's text decides, not its presence: `False` marks an ordinary service container.
  r.labels = std::map<std::string, std::string>{{"com.docker.compose.oneoff", std::move(oneoff)}};
  return r;
}

TEST(TallyRunningContainers, LeavesOutInitContainers) {
  struct Case {
    const char* name;
    std::vector<ContainerRecord> containers;
    ContainerCounts want;
  };
  // The middle number counts running containers and the last the counted total, so `none` means
  // that nothing was left to count, not that nothing runs. `minio_init` is skipped while `initdb`
  // counts. `restarting` adds to the total alone, which makes one of two, `partial`.
  const Case cases[] = {
      {"nothing", {}, {RunState::none, 0, 0}},
      {"only init containers", {container("minio_init", "exited"), container("db_init", "exited")}, {RunState::none, 0, 0}},
      {"init and a stopped service", {container("minio_init", "exited"), container("pimsel", "exited")},
       {RunState::stopped, 0, 1}},
      {"all running, init exited", {container("db", "running"), container("minio_init", "exited"), container("pimsel", "running")},
       {RunState::running, 2, 2}},
      {"partial", {container("db", "running"), container("pimsel", "restarting")}, {RunState::partial, 1, 2}},
      {"a container without a service counts", {container(std::nullopt, "running"), container("db", "exited")},
       {RunState::partial, 1, 2}},
      {"init as a word inside counts", {container("initdb", "running")}, {RunState::running, 1, 1}},
      // A job of pimsel's, finished or left behind, is not pimsel.
      {"a one-off run beside its running service", {container("pimsel", "running"), one_off("pimsel", "exited")},
       {RunState::running, 1, 1}},
      {"a service container as compose labels it", {one_off("pimsel", "exited", "False")}, {RunState::stopped, 0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(tally_running_containers(c.containers), c.want) << c.name;
}

TEST(CountedContainers, LeaveInitContainersOut) {
  const std::vector<ContainerRecord> containers = {container("db", "running"), container("minio_init", "exited"),
                                                   container("rustfs_init", "exited"), container(std::nullopt, "running"),
                                                   container("initial", "running")};
  const auto counted = counted_containers(containers);
  ASSERT_EQ(counted.size(), 3u);
  // The result points into the given vector rather than copying, so that vector has to outlive it.
  EXPECT_EQ(counted[0], &containers[0]);
  EXPECT_EQ(counted[1], &containers[3]);
  EXPECT_EQ(counted[2], &containers[4]);
}

TEST(SerializeContainerRecord, WritesEveryMemberInKeyOrder) {
  ContainerRecord full;
  full.id = "abc";
  full.names = std::vector<std::string>{"/hub-db-1"};
  full.image = "postgres:16";
  full.image_id = "sha256:1";
  full.labels = std::map<std::string, std::string>{{"z", "1"}, {"com.docker.compose.service", "db"}};
  full.status = "Up";
  full.state = "running";
  full.service = "db";
  EXPECT_EQ(serialize_container_record(full).dump(),
            R"({"id":"abc","image":"postgres:16","image_id":"sha256:1","labels":{"com.docker.compose.service":"db","z":"1"},)"
            R"("names":["/hub-db-1"],"service":"db","state":"running","status":"Up"})");
  // Absent members are written as null and not left out, so a reader finds the same eight keys in
  // each record.
  EXPECT_EQ(serialize_container_record(ContainerRecord{}).dump(),
            R"({"id":null,"image":null,"image_id":null,"labels":null,"names":null,"service":null,"state":null,"status":null})");
}

TEST(PsJsonDocument, CarriesTheContainersAndTheirCounts) {
  EXPECT_EQ(ps_json_document({}).dump(2),
            "{\n  \"containers\": [],\n  \"run\": {\n    \"running\": 0,\n    \"state\": \"none\",\n    \"total\": 0\n  }\n}");
  const std::vector<ContainerRecord> two = {container("minio_init", "exited"), container("pimsel", "exited")};
  const auto doc = ps_json_document(two);
  // Two containers are listed against a total of one: the init container is shown but not counted.
  EXPECT_EQ(doc["containers"].size(), 2u);
  EXPECT_EQ(doc["run"].dump(), R"({"running":0,"state":"stopped","total":1})");
}

}  // namespace
}  // namespace zimbrel::core
