#include <nuvex/update/outcome.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace nuvex::update {
namespace {

// A text in double quotes with escapes.
void append_quoted(std::string& out, const std::string& text) {
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "Type { key: " and the text in quotes: the start of a record whose first field is a text.
void open_record(std::string& out, std::string_view type, std::string_view key,
                 const std::string& text) {
  out += type;
  out += " { ";
  out += key;
  out += ": ";
  append_quoted(out, text);
}

// ", key: " and the value in quotes, or none when it is absent.
void append_optional(std::string& out, std::string_view key,
                     const std::optional<std::string>& value) {
  out += ", ";
  out += key;
  out += ": ";
  if (value) {
    append_quoted(out, *value);
  } else {
    out += "none";
  }
}

// Every part is appended to one text, so a manifest with many files is written in one pass.
void append_file(std::string& out, const UpdateFile& file) {
  open_record(out, "UpdateFile", "url", file.url);
  append_optional(out, "md5", file.md5);
  append_optional(out, "sha256", file.sha256);
  out += ", size: ";
  out += file.size ? std::to_string(*file.size) : "none";
  out += " }";
}

void append_manifest(std::string& out, const Manifest& manifest) {
  open_record(out, "Manifest", "version", manifest.version);
  append_optional(out, "pub_date", manifest.pub_date);
  append_optional(out, "note", manifest.note);
  out += ", files: {";
  bool first = true;
  for (const auto& [key, file] : manifest.files) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, key);
    out += ": ";
    append_file(out, file);
  }
  out += "} }";
}

struct JsonWriter {
  nlohmann::ordered_json& out;
  void operator()(const Latest&) const { out["state"] = "latest"; }
  void operator()(const NoRelease&) const { out["state"] = "no_release"; }
  void operator()(const Available& available) const {
    out["state"] = "available";
    out["manifest"] = available.manifest;
  }
  void operator()(const Invalid& invalid) const {
    out["state"] = "invalid";
    out["reason"] = invalid.reason;
  }
};

struct DebugWriter {
  std::string operator()(const Latest&) const { return "Latest"; }
  std::string operator()(const NoRelease&) const { return "NoRelease"; }
  std::string operator()(const Available& available) const {
    std::string out = "Available { manifest: ";
    append_manifest(out, available.manifest);
    out += " }";
    return out;
  }
  std::string operator()(const Invalid& invalid) const {
    std::string out;
    open_record(out, "Invalid", "reason", invalid.reason);
    out += " }";
    return out;
  }
};

}  // namespace

void to_json(nlohmann::ordered_json& out, const UpdateOutcome& outcome) {
  out = nlohmann::ordered_json::object();
  std::visit(JsonWriter{out}, outcome);
}

std::string debug_form(const UpdateOutcome& outcome) { return std::visit(DebugWriter{}, outcome); }

}  // namespace nuvex::update
