/*
 * Holds the built-in services as one static table and answers questions about them: lookup by
 * exact slug, default image, and owned copies as a list or a map. The copies are made from the
 * table on each call, so a caller may change them freely, while rows and views returned by the
 * lookups point into the table itself. Separately, it decides which texts may name a service. That
 * check does not consult the table, so names outside the catalogue are accepted as well.
 */
#include "core/config/catalogue.hpp"
#include "core/config/catalogue_map.hpp"
#include "platform/debug_text.hpp"
#include "platform/unicode_space.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace zimbrel::core {

namespace {

using records::kCatalogueSlugs;

// Each row pairs a slug, taken by index, with texts written here, so the order of
// `kCatalogueSlugs` and of these rows must change together; otherwise a slug gets another
// service's title and image. The two closing flags are `in_default_template` and `experimental`,
// in that order. The sixth row has both false: it is neither in the default template nor marked
// experimental.
const std::array<CatalogueRecord, 12>& catalogue_table() {
  // Built on first use: the slugs are the records module's own texts.
  static const std::array<CatalogueRecord, 12> rows = {{
    {kCatalogueSlugs[0], "Tarrow", "Task orchestration and workflow execution",
     "The one every other service checks against. It hands out the work, runs it wherever an app has "
     "registered itself, and signs what happened so the result can be traced back to the code and the "
     "person that produced it.",
     "yormund/tarrow:7", true, false},
    {kCatalogueSlugs[1], "Pimsel", "Microscopy data management and analysis",
     "Where images and their metadata live. Acquisitions, stacks, regions of interest and the results of "
     "analysing them, stored so they can be found again by what they are rather than by filename.",
     "yormund/pimsel:7", true, false},
    {kCatalogueSlugs[2], "Wendle", "Workflow definition and management",
     "The workflow editor and the graphs it produces. Take the tasks Tarrow knows about, wire them into a "
     "pipeline, and keep it as something that can be run again and shared.",
     "yormund/wendle:4", true, false},
    {kCatalogueSlugs[3], "Cobbard", "Container and deployment management",
     "The app store. It tracks which analysis containers exist, what each one offers, and lets them be "
     "installed into this hub without anybody touching a compose file.",
     "yormund/cobbard:6", true, false},
    {kCatalogueSlugs[4], "Gryne", "Knowledge graph and data relationships",
     "The graph that ties the rest together: which sample an image came from, which experiment it "
     "belonged to, what was measured. For asking questions that span more than one dataset.",
     "yormund/gryne:2", true, false},
    {kCatalogueSlugs[5], "Voskel", "Electrophysiology traces and recordings",
     "What Pimsel is for images, Voskel is for electrophysiology: patch clamp and multi-electrode "
     "recordings, their stimuli and their metadata, stored so a trace can be found by what it is. Add it "
     "if this hub will hold recordings \u2014 it is off by default because a hub that will not gains a "
     "container and a database for nothing.",
     "yormund/voskel:5", false, false},
    {kCatalogueSlugs[6], "Zephran", "Language models, chat and agents",
     "Language models, and the chat and agent interfaces over them, offered to the platform as another "
     "kind of task. It needs a provider to talk to: its settings can run an Ollama container alongside "
     "this hub, or point at one that already exists.",
     "yormund/zephran:5", true, false},
    {kCatalogueSlugs[7], "Lumbry", "Live video and audio streams, over LiveKit",
     "Broadcasts and live streams \u2014 from people and from apps, such as a microscope's camera \u2014 "
     "carried by a LiveKit media server that runs alongside it. Media flows directly on ports 2757/tcp "
     "and 2758/udp, so it works on this machine's network, not across the internet or the mesh. "
     "Experimental.",
     "yormund/lumbry:3", false, true},
    {kCatalogueSlugs[8], "Coffrel", "Accounts at financial institutions, their transactions and budgets",
     "Link bank and broker accounts through one of two account-linking providers, or import statements, "
     "and get categories, budgets and recurring payments. Linking needs the first provider's credentials "
     "in its config. Experimental, meant for personal use.",
     "yormund/coffrel:5", false, true},
    {kCatalogueSlugs[9], "Postrel", "Your mailboxes, synced and searchable",
     "Link existing IMAP, Gmail or Outlook mailboxes to sync, search, organise and send mail. Postrel "
     "hosts no mailboxes itself. Experimental.",
     "yormund/postrel:5", false, true},
    {kCatalogueSlugs[10], "Pagerly", "Documents, their pages and their text",
     "Keep PDFs and other documents in datasets, page by page: each page's image, and the text an app "
     "recognised on it (OCR), so a document can be found by what it says. Experimental.",
     "yormund/pagerly:2", false, true},
    {kCatalogueSlugs[11], "Wayfell", "A backup of your phone's location timeline",
     "A self-hosted backup of a phone's location timeline: the phone records and segments its own points, "
     "visits and trips, and Wayfell keeps a copy it can restore from. Every user sees only their own "
     "data. Experimental, meant for personal use.",
     "yormund/wayfell:3", false, true},
  }};
  return rows;
}

// The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
// Bytes of multi-byte UTF-8 characters, such as the dashes in the descriptions, fall outside both
// tests whether `char` is signed or not.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A space is only remembered when white space is met and written when the next other character
// arrives. Trailing white space therefore vanishes, and leading white space is dropped because
// `out` is still empty. For example, "  a \n b " becomes "a b".
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (char c : text) {
    if (is_ascii_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::span<const CatalogueRecord> catalogue_rows() { return catalogue_table(); }

// Compares exactly, with no trimming or change of case. The returned pointer stays valid for the
// life of the process because the table is static; an unknown name gives a null pointer.
const CatalogueRecord* catalogue_entry(std::string_view name) {
  for (const CatalogueRecord& row : catalogue_table()) {
    if (row.slug == name) return &row;
  }
  return nullptr;
}

// The view points into the static table, so it may be kept without copying.
std::optional<std::string_view> catalogue_default_image(std::string_view name) {
  const CatalogueRecord* row = catalogue_entry(name);
  if (row == nullptr) return std::nullopt;
  return row->default_image;
}

std::vector<CatalogueEntry> catalogue_entries(std::span<const CatalogueRecord> rows) {
  std::vector<CatalogueEntry> entries;
  entries.reserve(rows.size());
  for (const CatalogueRecord& row : rows) {
    // Only the description has its white space collapsed; the other texts are copied as they
    // stand.
    entries.push_back(CatalogueEntry{
        .name = std::string(row.slug),
        .title = std::string(row.title),
        .summary = std::string(row.summary),
        .description = collapse_white_space(row.description),
        .in_default_template = row.in_default_template,
        .offered = true,
        .experimental = row.experimental,
    });
  }
  return entries;
}

std::vector<CatalogueEntry> catalogue_entries() { return catalogue_entries(catalogue_table()); }

std::vector<CatalogueEntry> service_catalogue() { return catalogue_entries(); }

std::map<std::string, CatalogueEntry, std::less<>> service_catalogue_map() {
  std::map<std::string, CatalogueEntry, std::less<>> out;
  for (auto& entry : catalogue_entries()) {
    // The key is a copy of its own, so the moved entry keeps its `name` field filled. Should a
    // slug occur twice, `emplace` keeps the earlier entry.
    std::string name = entry.name;
    out.emplace(std::move(name), std::move(entry));
  }
  return out;
}

// The empty test has to come first, since `front()` must not be called on an empty view. "my_app2"
// passes, while "2d", "_x" and "Tarrow" fail; upper case is rejected rather than lowered, and
// there is no limit on length.
bool is_valid_service_name(std::string_view text) {
  if (text.empty() || text.front() < 'a' || text.front() > 'z') return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string ServiceNameError::message() const {
  switch (kind) {
    case Kind::Shape:
      return fmt::format(
          "`{}` cannot be a service's name: a name is lower-case letters, digits and `_`, and starts with a "
          "letter",
          text);
    case Kind::Reserved:
      return fmt::format(
          "`{}` cannot be a service's name: a hub already runs something under it, beside its services", text);
  }
  // Both kinds return inside the switch, so this is reached only by a value outside the enum.
  return {};
}

std::string ServiceNameError::debug() const {
  return fmt::format("{}({})", kind == Kind::Shape ? "Shape" : "Reserved", platform::debug_quoted(text));
}

// The shape is checked before the reserved names, so " redis " is trimmed and reported as Reserved
// with the text "redis", while "Redis" is a Shape error because of its capital. Interning comes
// last, so a rejected text is not interned.
std::expected<ServiceName, ServiceNameError> parse_service_name(std::string_view text) {
  std::string_view trimmed = platform::trim_unicode(text);
  if (!is_valid_service_name(trimmed)) {
    return std::unexpected(ServiceNameError{ServiceNameError::Kind::Shape, std::string(trimmed)});
  }
  if (std::ranges::find(kInfrastructureNames, trimmed) != kInfrastructureNames.end()) {
    return std::unexpected(ServiceNameError{ServiceNameError::Kind::Reserved, std::string(trimmed)});
  }
  return intern_service_name(trimmed);
}

}  // namespace zimbrel::core
