/*
 * Builds JSON objects as text and writes them to standard output. A JsonObject gathers its members
 * in one string without the outer braces: each adding method puts down the key through Key, then
 * the value, and returns the object so that calls can be chained. Strings pass through Quoted,
 * which relies on the same UTF-8 test as IsUtf8, so a path gets its extra Base64 member exactly
 * when Quoted had to replace bytes.
 */
#include "compare/json_lines.h"

#include <cstdio>
#include <ctime>

namespace varnotel {
namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0 when the
// byte there begins none.
size_t SequenceAt(std::string_view text, size_t i) {
  // Past the end this gives 0, which is no continuation byte, so a sequence cut off by the end of
  // the text counts as broken.
  const auto byte = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  const unsigned first = byte(i);
  if (first < 0x80) return 1;
  auto continuation = [&](size_t k) { return (byte(k) & 0xC0u) == 0x80u; };
  // C0 and C1 could only begin overlong forms, so they fall through to 0, as does a continuation
  // byte standing alone.
  if (first >= 0xC2 && first <= 0xDF) return continuation(i + 1) ? 2 : 0;
  if (first >= 0xE0 && first <= 0xEF) {
    const unsigned second = byte(i + 1);
    // No overlong form (E0 below A0) and no surrogate (ED from A0 on).
    if ((first == 0xE0 && second < 0xA0) || (first == 0xED && second >= 0xA0)) return 0;
    return continuation(i + 1) && continuation(i + 2) ? 3 : 0;
  }
  if (first >= 0xF0 && first <= 0xF4) {
    const unsigned second = byte(i + 1);
    // No overlong form (F0 below 90) and nothing above U+10FFFF.
    if ((first == 0xF0 && second < 0x90) || (first == 0xF4 && second >= 0x90)) return 0;
    return continuation(i + 1) && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
  }
  return 0;
}

// text as a JSON string, quotes included: '"', '\\' and every control
// character escaped, U+2028 and U+2029 too (as JavaScript needs), each
// byte of a broken sequence as U+FFFD.
std::string Quoted(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size();) {
    const size_t length = SequenceAt(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a good character right after a broken start survives: E2 82
      // 41 gives two U+FFFD and then "A".
      ++i;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (length == 3 && c == 0xE2 && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out + "\"";
}

}  // namespace

bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = SequenceAt(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Three bytes make four characters, and '=' fills the places of missing bytes: the single byte 4D
// gives the group 4D0000, whose first two six-bit values are 19 and 16, so "TQ==".
std::string Base64(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

std::string IsoTimeNs(int64_t nanoseconds) {
  // Whole seconds rounded down, so times before 1970 keep a positive
  // fraction.
  int64_t seconds = nanoseconds / 1000000000;
  int64_t fraction = nanoseconds % 1000000000;
  // For -1 the division gives 0 seconds and a fraction of -1; this turns them into -1 and
  // 999999999, printed as 1969-12-31T23:59:59.999999999Z.
  if (fraction < 0) {
    fraction += 1000000000;
    --seconds;
  }
  const time_t whole = static_cast<time_t>(seconds);
  struct tm utc {};
  gmtime_r(&whole, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d.%09lldZ",
                static_cast<long long>(utc.tm_year) + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                utc.tm_sec, static_cast<long long>(fraction));
  return text;
}

// Must come right before the value is appended, as the comma depends on what members_ already
// holds. A key used twice is written twice.
void JsonObject::Key(std::string_view key) {
  if (!members_.empty()) members_ += ',';
  members_ += Quoted(key);
  members_ += ':';
}

JsonObject& JsonObject::Text(std::string_view key, std::string_view value) {
  Key(key);
  members_ += Quoted(value);
  return *this;
}

JsonObject& JsonObject::Path(std::string_view key, std::string_view bytes) {
  Text(key, bytes);
  // The text above has lost the broken bytes, so the exact ones follow under a second key: for
  // "path" and the byte FF, "path_bytes" holds "/w==".
  if (!IsUtf8(bytes)) Text(std::string(key) + "_bytes", Base64(bytes));
  return *this;
}

JsonObject& JsonObject::Number(std::string_view key, int64_t value) {
  Key(key);
  members_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::Seconds(std::string_view key, uint32_t milliseconds) {
  char text[32];
  // The padding to three digits keeps the value right: 1005 gives 1.005, not 1.5. It is written
  // unquoted, as a number.
  std::snprintf(text, sizeof text, "%u.%03u", milliseconds / 1000, milliseconds % 1000);
  Key(key);
  members_ += text;
  return *this;
}

JsonObject& JsonObject::Bool(std::string_view key, bool value) {
  Key(key);
  members_ += value ? "true" : "false";
  return *this;
}

// Copies the members value has now; what is added to value later does not appear here.
JsonObject& JsonObject::Object(std::string_view key, const JsonObject& value) {
  Key(key);
  members_ += "{" + value.members_ + "}";
  return *this;
}

JsonObject& JsonObject::Array(std::string_view key, const std::vector<JsonObject>& values) {
  Key(key);
  members_ += "[";
  for (size_t i = 0; i < values.size(); ++i) members_ += (i == 0 ? "{" : ",{") + values[i].members_ + "}";
  members_ += "]";
  return *this;
}

void WriteJsonLine(const JsonObject& object) {
  const std::string line = object.Line();
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed after each object, so that a program reading through a pipe gets it at once instead of
  // when the buffer fills.
  std::fflush(stdout);
}

}  // namespace varnotel
