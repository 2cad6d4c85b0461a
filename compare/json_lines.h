// JSON Lines on standard output (--json): one object a line, each line a
// whole JSON text in UTF-8, whatever bytes the names of the files hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnotel {

// One JSON object, its members in the order added. Keys are plain ASCII
// given by the program.
class JsonObject {
 public:
  // A text member. Text that is not UTF-8 has each byte of a broken
  // sequence written as U+FFFD.
  JsonObject& Text(std::string_view key, std::string_view value);
  // A file's path: "key" as text as above, and where the bytes are not
  // UTF-8, "key_bytes" besides, the bytes themselves in base64 (RFC 4648,
  // with padding), so no name is lost.
  JsonObject& Path(std::string_view key, std::string_view bytes);
  JsonObject& Number(std::string_view key, int64_t value);
  // A number with three decimals (seconds).
  JsonObject& Seconds(std::string_view key, uint32_t milliseconds);
  JsonObject& Bool(std::string_view key, bool value);
  JsonObject& Object(std::string_view key, const JsonObject& value);
  // An array of objects, in the order given.
  JsonObject& Array(std::string_view key, const std::vector<JsonObject>& values);

  // The object as one line, its final '\n' included.
  std::string Line() const { return "{" + members_ + "}\n"; }

 private:
  void Key(std::string_view key);
  std::string members_;
};

// Writes the object's line to standard output in one write.
void WriteJsonLine(const JsonObject& object);

// True when text is well-formed UTF-8 (no overlong form, no surrogate, no
// code point above U+10FFFF).
bool IsUtf8(std::string_view text);

// The bytes in base64 (RFC 4648 section 4, with padding).
std::string Base64(std::string_view bytes);

// A time in nanoseconds since 1970 as ISO 8601 in UTC with nine decimals:
// "2024-06-01T12:34:56.123456789Z".
std::string IsoTimeNs(int64_t nanoseconds);

}  // namespace varnotel
