/*
 * Holds both directions of a service image's contract: field tables that tell the shared record
 * reader how to fill a `Description` and its nested records, and writers that turn them back into
 * ordered JSON. An image's output enters through `parse_image_description`, which reads the whole
 * document and then checks the health path. Defaults are filled in while reading, so the writers
 * put them out as ordinary values. A key added to a record needs a member, a table row and a line
 * in its writer.
 */
#include "records/contract.hpp"

#include <algorithm>
#include <array>

namespace zimbrel::records {

// These defaults serve twice, as initial values of the struct members and as the fills in the
// tables below, so a record built in code and one read without the key agree.
std::vector<std::string> default_needed_databases() { return {"main"}; }
std::vector<std::string> default_signal_kinds() { return {"CREATED"}; }
std::string default_workspace_path() { return "/workspace"; }
std::string default_descriptor_type() { return "ANY"; }

// Takes the member initial values: databases `{"main"}`, `redis` and `admin` true, `instance_key`
// false and the other lists empty.
Needs default_needs() { return Needs{}; }

namespace {

// `true` allows the array form for these records, and no hooks are given. `T` is named at each
// call because a `std::array` converts to the span only when `T` need not be deduced from it.
template <class T>
constexpr RecordSpec<T> spec_of(std::string_view name, std::span<const FieldSpec<T>> fields,
                                UnknownKeys unknown = UnknownKeys::skip) {
  return RecordSpec<T>{name, fields, true, unknown};
}

constexpr std::array scope_fields{
    json_field<&Scope::key>("key"),
    json_field<&Scope::description>("description", Need::defaulted),
};

// The lambdas set the value for a missing key. `{"redis": false}` therefore still gives databases
// `{"main"}` and `admin` true, while a written `"databases": []` stays empty. The true and false
// values repeat the initial values of `Needs` in the header, so the two places have to change
// together.
constexpr std::array needs_fields{
    json_field<&Needs::databases>("databases", Need::defaulted, [](Needs& n) { n.databases = default_needed_databases(); }),
    json_field<&Needs::redis>("redis", Need::defaulted, [](Needs& n) { n.redis = true; }),
    json_field<&Needs::storage>("storage", Need::defaulted),
    json_field<&Needs::scopes>("scopes", Need::defaulted),
    json_field<&Needs::roles>("roles", Need::defaulted),
    json_field<&Needs::instance_key>("instance_key", Need::defaulted, [](Needs& n) { n.instance_key = false; }),
    json_field<&Needs::admin>("admin", Need::defaulted, [](Needs& n) { n.admin = true; }),
    json_field<&Needs::peers>("peers", Need::defaulted),
    json_field<&Needs::secrets>("secrets", Need::defaulted),
};

constexpr std::array offers_fields{
    json_field<&Offers::health>("health", Need::defaulted),
    json_field<&Offers::endpoints>("endpoints", Need::defaulted),
};

constexpr std::array job_fields{
    json_field<&Job::command>("command"),
    json_field<&Job::summary>("summary", Need::defaulted),
    json_field<&Job::includes>("includes", Need::defaulted),
};

constexpr std::array sidecar_fields{
    json_field<&Sidecar::name>("name"),
    json_field<&Sidecar::image>("image"),
    json_field<&Sidecar::summary>("summary", Need::defaulted),
    json_field<&Sidecar::optional>("optional", Need::defaulted, [](Sidecar& s) { s.optional = false; }),
};

// Only `repository` is required; without a `path` the source is taken to lie at "/workspace".
constexpr std::array source_fields{
    json_field<&Source::repository>("repository"),
    json_field<&Source::revision>("revision", Need::defaulted),
    json_field<&Source::path>("path", Need::defaulted, [](Source& s) { s.path = default_workspace_path(); }),
};

constexpr std::array descriptor_fields{
    json_field<&Descriptor::key>("key"),
    json_field<&Descriptor::type>("type", Need::defaulted, [](Descriptor& d) { d.type = default_descriptor_type(); }),
    json_field<&Descriptor::description>("description", Need::defaulted),
};

constexpr std::array structure_fields{
    json_field<&Structure::identifier>("identifier"),
    json_field<&Structure::label>("label", Need::defaulted),
    json_field<&Structure::description>("description", Need::defaulted),
    json_field<&Structure::descriptors>("descriptors", Need::defaulted),
};

// A signal that names no kinds gets the single kind "CREATED", not an empty list.
constexpr std::array signal_fields{
    json_field<&Signal::identifier>("identifier"),
    json_field<&Signal::kinds>("kinds", Need::defaulted, [](Signal& s) { s.kinds = default_signal_kinds(); }),
    json_field<&Signal::descriptors>("descriptors", Need::defaulted),
    json_field<&Signal::description>("description", Need::defaulted),
};

constexpr std::array hosts_fields{
    json_field<&Hosts::structures>("structures", Need::defaulted),
    json_field<&Hosts::signals>("signals", Need::defaulted),
};

// Only `contract`, `name` and `identifier` must be present. When the whole `needs` key is missing,
// its fill gives the same result as an empty `needs` object, because both lead to the same
// defaults. The key `requires` goes to `requirements`, since `requires` is a C++ keyword and
// cannot name a member.
constexpr std::array description_fields{
    json_field<&Description::contract>("contract"),
    json_field<&Description::name>("name"),
    json_field<&Description::summary>("summary", Need::defaulted),
    json_field<&Description::identifier>("identifier"),
    json_field<&Description::render>("render", Need::defaulted),
    json_field<&Description::serve>("serve", Need::defaulted),
    json_field<&Description::debug>("debug", Need::defaulted),
    json_field<&Description::jobs>("jobs", Need::defaulted),
    json_field<&Description::prepare>("prepare", Need::defaulted),
    json_field<&Description::sidecars>("sidecars", Need::defaulted),
    json_field<&Description::needs>("needs", Need::defaulted, [](Description& d) { d.needs = default_needs(); }),
    json_field<&Description::offers>("offers", Need::defaulted),
    json_field<&Description::requirements>("requires", Need::defaulted),
    json_field<&Description::upgrade_from>("upgrade_from", Need::defaulted),
    json_field<&Description::hosts>("hosts", Need::defaulted),
    json_field<&Description::source>("source", Need::defaulted),
};

constexpr auto scope_spec = spec_of<Scope>("Scope", scope_fields);
// The only record here that refuses unknown keys: a misspelt need such as "databses" fails the
// reading, where skipping it would quietly leave the default in place. The other specs skip what
// they do not know.
constexpr auto needs_spec = spec_of<Needs>("Needs", needs_fields, UnknownKeys::refuse);
constexpr auto offers_spec = spec_of<Offers>("Offers", offers_fields);
constexpr auto job_spec = spec_of<Job>("Job", job_fields);
constexpr auto sidecar_spec = spec_of<Sidecar>("Sidecar", sidecar_fields);
constexpr auto source_spec = spec_of<Source>("Source", source_fields);
constexpr auto descriptor_spec = spec_of<Descriptor>("Descriptor", descriptor_fields);
constexpr auto structure_spec = spec_of<Structure>("Structure", structure_fields);
constexpr auto signal_spec = spec_of<Signal>("Signal", signal_fields);
constexpr auto hosts_spec = spec_of<Hosts>("Hosts", hosts_fields);
constexpr auto description_spec = spec_of<Description>("Description", description_fields);

using Json = nlohmann::ordered_json;

Json text_list(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& text : texts) out.push_back(text);
  return out;
}

// The map is walked in key order, so equal maps give the same text, and an empty one gives `{}`.
Json text_map(const std::map<std::string, std::string>& map) {
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// `write` turns one record into JSON, so lists nest by passing the writer of the inner record; the
// order of the vector is kept.
template <class T, class Write>
Json record_list(const std::vector<T>& records, Write write) {
  Json out = Json::array();
  for (const auto& record : records) out.push_back(write(record));
  return out;
}

}  // namespace

// These overloads are how a nested record's table is found from its type alone; a record type used
// inside another one needs its own here.
const RecordSpec<Scope>& json_record_spec(std::type_identity<Scope>) { return scope_spec; }
const RecordSpec<Needs>& json_record_spec(std::type_identity<Needs>) { return needs_spec; }
const RecordSpec<Offers>& json_record_spec(std::type_identity<Offers>) { return offers_spec; }
const RecordSpec<Job>& json_record_spec(std::type_identity<Job>) { return job_spec; }
const RecordSpec<Sidecar>& json_record_spec(std::type_identity<Sidecar>) { return sidecar_spec; }
const RecordSpec<Source>& json_record_spec(std::type_identity<Source>) { return source_spec; }
const RecordSpec<Descriptor>& json_record_spec(std::type_identity<Descriptor>) { return descriptor_spec; }
const RecordSpec<Structure>& json_record_spec(std::type_identity<Structure>) { return structure_spec; }
const RecordSpec<Signal>& json_record_spec(std::type_identity<Signal>) { return signal_spec; }
const RecordSpec<Hosts>& json_record_spec(std::type_identity<Hosts>) { return hosts_spec; }
const RecordSpec<Description>& json_record_spec(std::type_identity<Description>) { return description_spec; }

bool read_description_json(JsonReader& reader, Description& out) { return read_json_record(reader, out, description_spec); }

namespace {

// Whether the offered health path, white space around it aside, can stand in an address as it is:
// the characters of a path segment and '/'. A line feed or a space would end up in the files that
// name the address.
bool is_address_path(std::string_view path) {
  const auto first = path.find_first_not_of(" \t\r\n\f\v");
  // An empty or blank path passes, because `health` may be missing from the contract and then
  // stays empty.
  if (first == std::string_view::npos) return true;
  // For " /up\n" the first kept character is at 1 and the last at 3, so the length is 3 - 1 + 1 =
  // 3 and "/up" remains. The second search cannot fail, since the first one found a character.
  path = path.substr(first, path.find_last_not_of(" \t\r\n\f\v") - first + 1);
  constexpr std::string_view marks = "-._~!$&'()*+,;=:@%/";
  // The ranges are written out so that the result does not depend on the locale, and a byte
  // outside ASCII matches none of them. '?' and '#' are not among the marks, so "/up?full=1" is
  // refused at the '?'.
  return std::all_of(path.begin(), path.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           marks.find(c) != std::string_view::npos;
  });
}

}  // namespace

// Works in two steps: the JSON must read as a contract, then the health path must fit into an
// address. The record is local, so a caller gets either a complete description or an error, never
// a partly filled one. The check trims only its own view: `offers.health` is returned with any
// white space around it, which users of the path have to allow for.
std::expected<Description, ReadingError> parse_image_description(std::string_view output) {
  Description description;
  ReadingError error;
  if (!read_json_document(output, description, error, read_description_json)) return std::unexpected(std::move(error));
  if (!is_address_path(description.offers.health)) {
    // Dumping the path as JSON puts it in quotes and escapes control and non-ASCII characters, so
    // a line feed shows as `\n` and the message stays on one line.
    return std::unexpected(ReadingError{
        "invalid value: health path " + Json(description.offers.health).dump(-1, ' ', true) +
        ", expected the path of an address: letters, digits and -._~!$&'()*+,;=:@%/"});
  }
  return description;
}

// Serves both `scopes` and `roles`, which hold the same record.
Json write_scope_json(const Scope& scope) {
  Json out = Json::object();
  out["key"] = scope.key;
  out["description"] = scope.description;
  return out;
}

// Writes the needs in force, defaults included: needs read from `{}` come out with `"databases":
// ["main"]` and `"redis": true`, so reading them again does not rely on the defaults. The keys
// must match the table of `Needs` exactly, as its reader refuses any other.
Json write_needs_json(const Needs& needs) {
  Json out = Json::object();
  out["databases"] = text_list(needs.databases);
  out["redis"] = needs.redis;
  out["storage"] = text_list(needs.storage);
  out["scopes"] = record_list(needs.scopes, write_scope_json);
  out["roles"] = record_list(needs.roles, write_scope_json);
  out["instance_key"] = needs.instance_key;
  out["admin"] = needs.admin;
  out["peers"] = text_list(needs.peers);
  out["secrets"] = text_list(needs.secrets);
  return out;
}

Json write_offers_json(const Offers& offers) {
  Json out = Json::object();
  out["health"] = offers.health;
  out["endpoints"] = text_map(offers.endpoints);
  return out;
}

// A missing revision is kept as null, while `path` is written even when it came from the default.
Json write_source_json(const Source& source) {
  Json out = Json::object();
  out["repository"] = source.repository;
  out["revision"] = text_or_null(source.revision);
  out["path"] = source.path;
  return out;
}

Json write_job_json(const Job& job) {
  Json out = Json::object();
  out["command"] = text_list(job.command);
  out["summary"] = job.summary;
  out["includes"] = text_list(job.includes);
  return out;
}

Json write_sidecar_json(const Sidecar& sidecar) {
  Json out = Json::object();
  out["name"] = sidecar.name;
  out["image"] = sidecar.image;
  out["summary"] = sidecar.summary;
  out["optional"] = sidecar.optional;
  return out;
}

// `type` is always written, so a descriptor read without one comes out with "ANY".
Json write_descriptor_json(const Descriptor& descriptor) {
  Json out = Json::object();
  out["key"] = descriptor.key;
  out["type"] = descriptor.type;
  if (descriptor.description) out["description"] = *descriptor.description;
  return out;
}

Json write_structure_json(const Structure& structure) {
  Json out = Json::object();
  out["identifier"] = structure.identifier;
  if (structure.label) out["label"] = *structure.label;
  if (structure.description) out["description"] = *structure.description;
  out["descriptors"] = record_list(structure.descriptors, write_descriptor_json);
  return out;
}

// `descriptors` is a plain list of texts here, unlike in a structure, where the same key holds
// records.
Json write_signal_json(const Signal& signal) {
  Json out = Json::object();
  out["identifier"] = signal.identifier;
  out["kinds"] = text_list(signal.kinds);
  out["descriptors"] = text_list(signal.descriptors);
  if (signal.description) out["description"] = *signal.description;
  return out;
}

Json write_hosts_json(const Hosts& hosts) {
  Json out = Json::object();
  out["structures"] = record_list(hosts.structures, write_structure_json);
  out["signals"] = record_list(hosts.signals, write_signal_json);
  return out;
}

// Puts the nested writers together into the whole contract. The assignments follow the order of
// the field table, and the ordered JSON keeps it, so moving a line changes the written text.
Json write_description_json(const Description& description) {
  Json out = Json::object();
  out["contract"] = description.contract;
  out["name"] = description.name;
  out["summary"] = description.summary;
  out["identifier"] = description.identifier;
  out["render"] = text_list(description.render);
  out["serve"] = text_list(description.serve);
  out["debug"] = text_list(description.debug);
  // Starting from an object makes a contract without jobs write `{}`; the job names come out in
  // the map's sorted order.
  Json jobs = Json::object();
  for (const auto& [name, job] : description.jobs) jobs[name] = write_job_json(job);
  out["jobs"] = std::move(jobs);
  out["prepare"] = text_or_null(description.prepare);
  out["sidecars"] = record_list(description.sidecars, write_sidecar_json);
  out["needs"] = write_needs_json(description.needs);
  out["offers"] = write_offers_json(description.offers);
  // The key must stay `requires`, the name the reader looks for, although the member is called
  // `requirements`.
  out["requires"] = text_map(description.requirements);
  out["upgrade_from"] = text_or_null(description.upgrade_from);
  out["hosts"] = write_hosts_json(description.hosts);
  // The optional is tested before it is dereferenced, and `Json(nullptr)` gives both branches the
  // same type.
  out["source"] = description.source ? write_source_json(*description.source) : Json(nullptr);
  return out;
}

}  // namespace zimbrel::records
