#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include <nuvex/log/format.hpp>

#include <nuvex/base/utf8.hpp>

namespace nuvex::log {
namespace {

// Control characters (C0, DEL, C1) are always escaped, so a line stays one line and never
// carries terminal control sequences; bytes that are not UTF-8 become U+FFFD.
// Inside quotes, '"' and '\' are escaped too.
void append_escaped(std::string& out, std::string_view s, bool quoted) {
  while (!s.empty()) {
    const base::Utf8Step step = base::next_utf8(s);
    if (!step.valid) {  // one U+FFFD for each ill-formed byte
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
      continue;
    }
    const std::size_t length = step.length;
    std::uint32_t code = static_cast<std::uint8_t>(s[0]);
    if (length == 2) {
      code = ((code & 0x1F) << 6) | (static_cast<std::uint8_t>(s[1]) & 0x3F);
    }
    if (length == 1 && quoted && (code == '"' || code == '\\')) {
      out += '\\';
      out += static_cast<char>(code);
    } else if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code == '\t') {
      out += "\\t";
    } else if (code == 0) {
      out += "\\0";
    } else if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code);
    } else {
      out.append(s.substr(0, length));
    }
    s.remove_prefix(length);
  }
}

// The part of a text that is written whole: all of it, or its first kMaxValueBytes bytes
// without splitting a UTF-8 sequence.
std::string_view kept_part(std::string_view s) {
  if (s.size() <= kMaxValueBytes) return s;
  std::size_t end = kMaxValueBytes;
  // Back off over continuation bytes (at most three in a well-formed sequence).
  for (int step = 0; step < 3 && (static_cast<std::uint8_t>(s[end]) & 0xC0) == 0x80; ++step) --end;
  return s.substr(0, end);
}

// What follows a cut text: the ellipsis and the whole length.
void append_cut_note(std::string& out, std::string_view whole, std::string_view kept) {
  if (kept.size() == whole.size()) return;
  fmt::format_to(std::back_inserter(out), "\u2026 ({} bytes)", whole.size());
}

void append_field(std::string& out, const Field& field) {
  out += ' ';
  append_escaped(out, field.name, false);
  out += '=';
  auto it = std::back_inserter(out);
  switch (field.kind) {
    case FieldKind::number:
    case FieldKind::boolean:
      std::visit(
          [&](const auto& v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
              append_escaped(out, v, false);
            } else {
              fmt::format_to(it, "{}", v);
            }
          },
          field.value);
      break;
    case FieldKind::text:
    case FieldKind::display: {
      const std::string* value = std::get_if<std::string>(&field.value);
      const std::string_view shown = value != nullptr ? std::string_view(*value) : "";
      const std::string_view kept = kept_part(shown);
      const bool quoted = field.kind == FieldKind::text;
      if (quoted) out += '"';
      append_escaped(out, kept, quoted);
      if (quoted) out += '"';
      append_cut_note(out, shown, kept);  // after the quotes: the note is not part of the text
      break;
    }
  }
}

}  // namespace

void append_timestamp(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(when);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss time{micros - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                 time.seconds().count(), time.subseconds().count());
}

void append_line(std::string& out, std::chrono::system_clock::time_point when, Level level,
                 std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
  append_timestamp(out, when);
  out += ' ';
  out += level_label(level);
  out += ' ';
  append_escaped(out, target, false);
  out += ": ";
  const std::string_view kept = kept_part(message);
  append_escaped(out, kept, false);
  append_cut_note(out, message, kept);
  for (const Field& field : fields) {
    append_field(out, field);
  }
  out += '\n';
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  std::string out;
  out.reserve(64 + message.size());
  append_line(out, when, level, target, message, fields);
  return out;
}

}  // namespace nuvex::log
