// Stand-in hubs that run, each with a row in its database, and what a test reads of them from the
// engine and the registry: the checks that a hub's containers, volumes, networks and data stay whole.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.hpp"

namespace zimbrel::e2e {

// The text's non-empty lines, sorted.
std::vector<std::string> lines_of(const std::string& text);

// Everything that carries the hub's mark: "container ID NAME STATE", "volume NAME", "network ID NAME", sorted.
std::vector<std::string> marked_objects(const std::string& hub_id);
// Removes every container, volume and network that carries the hub's mark.
void remove_marked(const std::string& hub_id);
// The same lines without the engine's ids: what stays when a container is made again under its name.
std::vector<std::string> without_ids(const std::vector<std::string>& objects);

// A registry row as the earlier release wrote it: no hub id, device or inode.
std::string earlier_registry_row(const std::string& id, const std::string& name, const std::filesystem::path& folder);
// Writes the sandbox's registry with those rows.
void write_registry(const Sandbox& box, const std::vector<std::string>& rows);

// The first line of the folder's id file; empty when there is none.
std::string id_in(const std::filesystem::path& folder);

// psql in the database container of the compose project, run from the folder, statements on standard input.
RunResult hub_sql(const Sandbox& box, const std::filesystem::path& folder, const std::string& project,
                  const std::string& statements);

// Gives a hub's copy a gateway port of its own, in its profile and its compose file, so that its
// stack can start beside the original's.
void give_own_port(const std::filesystem::path& copy);

// A stand-in hub (a service, its database, its cache and its gateway) that runs, with the table
// keep_me holding one row in its database.
struct StartedHub {
  std::string name;  // its registry row's name
  std::filesystem::path folder;  // where it is now
  std::string project;
  std::string id;
  std::string network;
  std::string kept;  // the value of the row
  std::vector<std::string> objects;  // what carries its mark

  RunResult sql(const Sandbox& box, const std::string& statements) const {
    return hub_sql(box, folder, project, statements);
  }
  // The row as the database holds it now: ["kept"] while the data is whole.
  std::vector<std::string> rows(const Sandbox& box) const { return lines_of(sql(box, "SELECT v FROM keep_me;\n").out); }
};

// Makes a stand-in hub in `folder` (made by the sandbox), starts it and writes its row; why not.
std::expected<StartedHub, std::string> start_hub_with_row(const Sandbox& box, const std::string& name,
                                                         const std::filesystem::path& folder, const std::string& kept);

}  // namespace zimbrel::e2e
