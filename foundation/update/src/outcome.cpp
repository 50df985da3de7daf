#include <nuvex/update/outcome.hpp>

#include <fmt/format.h>

namespace nuvex::update {
namespace {

// A text in double quotes with escapes.
std::string json_quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string optional_form(const std::optional<std::string>& value) {
  return value ? json_quoted(*value) : "none";
}

std::string file_form(const UpdateFile& file) {
  return fmt::format("UpdateFile {{ url: {}, md5: {}, sha256: {}, size: {} }}",
                     json_quoted(file.url), optional_form(file.md5), optional_form(file.sha256),
                     file.size ? std::to_string(*file.size) : "none");
}

std::string manifest_form(const Manifest& manifest) {
  std::string files = "{";
  for (const auto& [key, file] : manifest.files) {
    if (files.size() > 1) files += ", ";
    files += fmt::format("{}: {}", json_quoted(key), file_form(file));
  }
  files += "}";
  return fmt::format("Manifest {{ version: {}, pub_date: {}, note: {}, files: {} }}",
                     json_quoted(manifest.version), optional_form(manifest.pub_date),
                     optional_form(manifest.note), files);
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
    return fmt::format("Available {{ manifest: {} }}", manifest_form(available.manifest));
  }
  std::string operator()(const Invalid& invalid) const {
    return fmt::format("Invalid {{ reason: {} }}", json_quoted(invalid.reason));
  }
};

}  // namespace

void to_json(nlohmann::ordered_json& out, const UpdateOutcome& outcome) {
  out = nlohmann::ordered_json::object();
  std::visit(JsonWriter{out}, outcome);
}

std::string debug_form(const UpdateOutcome& outcome) { return std::visit(DebugWriter{}, outcome); }

}  // namespace nuvex::update
