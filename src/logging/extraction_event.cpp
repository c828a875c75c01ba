#include "logging/extraction_event.h"

#include "logging/compact_json.h"

#include <charconv>
#include <cmath>

namespace zarvin {
namespace {

using ObjectWriter = CompactJsonMembers;

// Writes one listed member of a record; the value's type picks its JSON form.
class MemberWriter {
 public:
  MemberWriter(ObjectWriter& w, std::string& out) : w_(w), out_(out) {}

  void operator()(std::string_view key, const std::string& v) { w_.str(key, v); }
  void operator()(std::string_view key, bool v) { w_.boolean(key, v); }
  void operator()(std::string_view key, double v) { w_.f64(key, v); }
  void operator()(std::string_view key, uint64_t v) { w_.u64(key, v); }
  void operator()(std::string_view key, uint32_t v) { w_.u64(key, v); }
  void operator()(std::string_view key, uint16_t v) { w_.u64(key, v); }
  void operator()(std::string_view key, CountIfAny v) {
    if (v.value > 0) w_.u64(key, v.value);
  }
  void operator()(std::string_view key, const TextIfAny& v) {
    if (!v.text.empty()) w_.str(key, v.text);
  }
  void operator()(std::string_view key, const std::vector<ExtractedFile>& files) {
    w_.key(key);
    out_.push_back('[');
    for (size_t i = 0; i < files.size(); ++i) {
      if (i) out_.push_back(',');
      const size_t before = out_.size();
      write_object(out_, files[i]);
      // A run's list can be megabytes: room for the rest is made once, from
      // the first object's length less its name plus every name, rather than
      // by doubling (which holds the old and the new text at once).
      if (i == 0 && files.size() > 1)
        out_.reserve(out_.size() + rest_length(files, out_.size() - before));
    }
    out_.push_back(']');
  }
  void operator()(std::string_view, const RunCounters& c) {
    for (const CounterField& f : kRunCounterFields) w_.u64(f.key, c.*f.member);
  }

  // About what the objects after the first take, the first being `first`
  // bytes long; names may grow when escaped, so each gets a margin.
  static size_t rest_length(const std::vector<ExtractedFile>& files, size_t first) {
    const size_t frame = first > files[0].name.size() ? first - files[0].name.size() : first;
    size_t total = 1;  // the closing bracket
    for (size_t i = 1; i < files.size(); ++i) total += 1 + frame + files[i].name.size() + 8;
    return total;
  }

  template <typename Record>
  static void write_object(std::string& out, const Record& record) {
    out.push_back('{');
    ObjectWriter w(out);
    visit_fields(record, MemberWriter(w, out));
    out.push_back('}');
  }

 private:
  ObjectWriter& w_;
  std::string& out_;
};

// Writes the members of the event (without braces) into an object in progress.
void write_event_members(ObjectWriter& w, std::string& out, const ExtractionEvent& e) {
  w.str("type", event_tag(e));
  std::visit([&](const auto& v) { visit_fields(v, MemberWriter(w, out)); }, e);
}

constexpr std::string_view kTags[] = {"started",
                                      "sourceOpened",
                                      "fileStarted",
                                      "fileCompleted",
                                      "headerRejected",
                                      "skippedRepeat",
                                      "promoted",
                                      "alreadyInFolder",
                                      "resynced",
                                      "falsePositiveMagic",
                                      "damagedName",
                                      "progress",
                                      "scanning",
                                      "incompleteLeftovers",
                                      "folderIndexUnavailable",
                                      "finished",
                                      "failed"};
static_assert(std::size(kTags) == std::variant_size_v<ExtractionEvent>);

}  // namespace

std::string_view event_tag(const ExtractionEvent& e) { return kTags[e.index()]; }

bool is_terminal(const ExtractionEvent& e) {
  return std::holds_alternative<event::Finished>(e) || std::holds_alternative<event::Failed>(e);
}

std::string event_to_json(const ExtractionEvent& e) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  ObjectWriter w(out);
  write_event_members(w, out, e);
  out.push_back('}');
  return out;
}

std::string extracted_file_to_json(const ExtractedFile& f) {
  std::string out;
  MemberWriter::write_object(out, f);
  return out;
}

std::string report_ready_to_json(const DiagnosticReportReady& r) {
  std::string out;
  MemberWriter::write_object(out, r);
  return out;
}

std::string envelope_to_json(std::string_view run_id, const ExtractionEvent& e,
                             const DiagnosticReportReady* report) {
  std::string out;
  out.reserve(160);
  out.push_back('{');
  ObjectWriter w(out);
  w.str("runId", run_id);
  write_event_members(w, out, e);
  // Only a terminal event announces a report; a stray one is not passed on.
  if (report && is_terminal(e)) {
    w.key("report");
    MemberWriter::write_object(out, *report);
  }
  out.push_back('}');
  return out;
}

}  // namespace zarvin
