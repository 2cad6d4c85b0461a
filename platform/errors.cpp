#include "platform/platform.h"

#include <cstring>

#include "platform/file_read.h"
#include "platform/status.h"

namespace varnotel {

std::string ErrorText(int code) {
  if (code == kErrorChangedWhileRead) return "The file changed while it was being read";
  char buffer[256] = {};
  // The GNU variant may return a static text instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  if (text == nullptr || text[0] == '\0') return "Unknown error " + std::to_string(code);
  return text;
}

Status Status::File(int error) { return Status(Kind::kFile, error, ErrorText(error)); }

}  // namespace varnotel
