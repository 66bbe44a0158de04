/*
 * Reads the registry document through field tables that hand records to a taker one at a time, and
 * writes it as pretty text without building a JSON tree. Reading goes from scan_registry_file_json
 * through registry_scan_spec to scan_deployments, which fills a single reused record;
 * read_registry_file_json is the same scan with a taker that moves the records into a vector.
 * Writing goes through DeploymentListText: its add calls, if there are any, come first, then one
 * finish. Key names stand in the field table, in append_pretty_record and in record_json, so a new
 * field has to be considered in all three.
 */
#include "records/registry_file.hpp"

#include <array>

#include "records/json_text.hpp"

namespace zimbrel::records {

namespace {

// The first nine entries are the ones the 9 in the spec below counts. hubId, device and inode
// stand after them, so an entry put in between would shift that count.
constexpr std::array deployment_record_fields{
    json_field<&DeploymentRecord::id>("id"),
    json_field<&DeploymentRecord::name>("name"),
    json_field<&DeploymentRecord::path>("path"),
    json_field<&DeploymentRecord::kind>("kind"),
    json_field<&DeploymentRecord::project>("project"),
    json_field<&DeploymentRecord::created_at>("createdAt"),
    json_field<&DeploymentRecord::last_generated_at>("lastGeneratedAt", Need::optional),
    json_field<&DeploymentRecord::coord_server>("coordServer", Need::optional),
    json_field<&DeploymentRecord::identifier>("identifier", Need::optional),
    json_field<&DeploymentRecord::hub_id>("hubId", Need::defaulted),
    json_field<&DeploymentRecord::device>("device", Need::defaulted),
    json_field<&DeploymentRecord::inode>("inode", Need::defaulted),
};

// A short array form is told of the nine fields the earlier release had.
constexpr RecordSpec<DeploymentRecord> deployment_record_spec{
    "DeploymentRecord", deployment_record_fields, true, UnknownKeys::skip, nullptr, nullptr, nullptr, nullptr, 9};

// What a scan fills: the file's version and device id, and one record that each element of the
// list is read into before it is handed over.
struct RegistryScan {
  RegistryFile& file;
  const DeploymentTaker& take;
  // A taker may move out of this record: the next element's required texts are read over whatever
  // the move left behind.
  DeploymentRecord record;
};

// The list as ListCodec reads it, each element read into the one record.
bool scan_deployments(JsonReader& reader, RegistryScan& scan) {
  const int c = reader.peek_space();
  // A negative peek means there is no character to judge, so it is reported as an end of text and
  // not as a wrong type.
  if (c != '[') return c < 0 ? reader.fail_peek(JsonSyntax::eof_value) : reader.fail_invalid_type("a sequence");
  if (!reader.begin_container()) return false;
  bool first = true;
  for (;;) {
    // A negative step is a failure, zero the end of the list, and anything else means an element
    // is ready to be read.
    const int step = reader.next_element(first);
    if (step < 0) return false;
    if (step == 0) break;
    // Every required text is read anew; an optional one that is absent stays as it was.
    scan.record.last_generated_at.reset();
    // Without these resets, a record with no coordServer would be handed over with the one of the
    // record before it.
    scan.record.coord_server.reset();
    scan.record.identifier.reset();
    scan.record.hub_id.reset();
    scan.record.device.reset();
    scan.record.inode.reset();
    if (!read_deployment_record_json(reader, scan.record)) return false;
    scan.take(scan.record);
  }
  return reader.end_array();
}

// A field of the file's head, read into the file itself.
template <auto Member>
bool read_head_field(JsonReader& reader, RegistryScan& scan) {
  // The member's own type picks the codec: `version` is read as a std::uint8_t, `deviceId` as a
  // std::string.
  return JsonCodec<member_value_t<Member>>::read(reader, scan.file.*Member);
}

constexpr std::array registry_scan_fields{
    FieldSpec<RegistryScan>{"version", Need::required, read_head_field<&RegistryFile::version>},
    FieldSpec<RegistryScan>{"deviceId", Need::required, read_head_field<&RegistryFile::device_id>},
    FieldSpec<RegistryScan>{"deployments", Need::required, scan_deployments},
};

// The registry file's fields: `version`, `deviceId` and `deployments`, the list read element by
// element.
constexpr RecordSpec<RegistryScan> registry_scan_spec{"RegistryFile", registry_scan_fields};

// Only the value is escaped, so the key must be a text that needs no escaping. Commas and line
// breaks are left to the caller.
void append_member(std::string& out, std::size_t indent, std::string_view key, std::string_view value) {
  out.append(indent, ' ');
  out.push_back('"');
  out.append(key);
  out.append("\": ");
  append_json_string(out, value);
}

// One record in its pretty form, its opening brace standing at `indent` spaces.
void append_pretty_record(std::string& out, const DeploymentRecord& record, std::size_t indent, bool whereabouts) {
  // In the registry file the list stands at 2 spaces, so a record's braces belong to column 4 and
  // its members to column 6.
  const std::size_t inner = indent + 2;
  out.append("{\n");
  append_member(out, inner, "id", record.id);
  out.append(",\n");
  append_member(out, inner, "name", record.name);
  out.append(",\n");
  append_member(out, inner, "path", record.path);
  out.append(",\n");
  append_member(out, inner, "kind", record.kind);
  out.append(",\n");
  append_member(out, inner, "project", record.project);
  out.append(",\n");
  append_member(out, inner, "createdAt", record.created_at);
  // Each optional member brings its own leading comma. That works because createdAt is always
  // written before it, and an absent one leaves no stray comma.
  const auto optional = [&](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    out.append(",\n");
    append_member(out, inner, key, *value);
  };
  optional("lastGeneratedAt", record.last_generated_at);
  optional("coordServer", record.coord_server);
  optional("identifier", record.identifier);
  // Without these three the text has the same keys as record_json, which leaves them out.
  if (whereabouts) {
    optional("hubId", record.hub_id);
    const auto number = [&](std::string_view key, const std::optional<std::uint64_t>& value) {
      if (!value) return;
      out.append(",\n");
      out.append(inner, ' ');
      out.push_back('"');
      out.append(key);
      out.append("\": ");
      out.append(std::to_string(*value));
    };
    number("device", record.device);
    number("inode", record.inode);
  }
  out.push_back('\n');
  out.append(indent, ' ');
  out.push_back('}');
}

// With ordered_json the keys keep the order of these assignments, which must match
// append_pretty_record for the two forms to agree.
template <class Json>
Json record_json(const DeploymentRecord& record) {
  Json out = Json::object();
  out["id"] = record.id;
  out["name"] = record.name;
  out["path"] = record.path;
  out["kind"] = record.kind;
  out["project"] = record.project;
  out["createdAt"] = record.created_at;
  if (record.last_generated_at) out["lastGeneratedAt"] = *record.last_generated_at;
  if (record.coord_server) out["coordServer"] = *record.coord_server;
  if (record.identifier) out["identifier"] = *record.identifier;
  return out;
}

}  // namespace


// The head is read straight into `out`, so a failure can leave its version or device id already
// changed.
bool scan_registry_file_json(JsonReader& reader, RegistryFile& out, const DeploymentTaker& take) {
  RegistryScan scan{out, take, {}};
  return read_json_record(reader, scan, registry_scan_spec);
}

bool read_registry_file_json(JsonReader& reader, RegistryFile& out) {
  // Records from an earlier reading must not mix with the new ones. After a failure the list holds
  // those read before the error.
  out.deployments.clear();
  // The taker stores only the address of `keep`, which therefore has to be a named object that
  // outlives the scan.
  auto keep = [&](DeploymentRecord& record) { out.deployments.push_back(std::move(record)); };
  return scan_registry_file_json(reader, out, DeploymentTaker(keep));
}

// Optional members are not cleared here, so a caller that reuses a record resets them first, as
// scan_deployments does.
bool read_deployment_record_json(JsonReader& reader, DeploymentRecord& out) {
  return read_json_record(reader, out, deployment_record_spec);
}

nlohmann::ordered_json write_deployment_record_json(const DeploymentRecord& record) {
  return record_json<nlohmann::ordered_json>(record);
}

void DeploymentListText::add(const DeploymentRecord& record) {
  // The separator goes before the record, so nothing is written for a list until its first record,
  // and finish can still choose "[]".
  out_.append(empty_ ? "[\n" : ",\n");
  empty_ = false;
  out_.append(indent_ + 2, ' ');
  append_pretty_record(out_, record, indent_ + 2, whereabouts_);
}

void DeploymentListText::finish() {
  if (empty_) {
    out_.append("[]");
    return;
  }
  out_.push_back('\n');
  out_.append(indent_, ' ');
  out_.push_back(']');
}

std::string registry_file_text(const RegistryFile& file) {
  std::string out;
  // An estimate only: two deployments reserve 96 + 640 = 736 bytes, and a longer text simply
  // grows.
  out.reserve(96 + 320 * file.deployments.size());
  out.append("{\n  \"version\": ");
  out.append(std::to_string(file.version));
  out.append(",\n  \"deviceId\": ");
  append_json_string(out, file.device_id);
  out.append(",\n  \"deployments\": ");
  DeploymentListText list(out, 2, true);
  for (const auto& record : file.deployments) list.add(record);
  list.finish();
  out.append("\n}\n");
  return out;
}

}  // namespace zimbrel::records
