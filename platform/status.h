// The outcome of an operation that keeps the kind of its code: an errno
// value (or one of the program's own file errors, such as a file that
// changed while read) is never mistaken for an SQLite result code of the
// same number.
#pragma once

#include <string>
#include <utility>

namespace varnotel {

class Status {
 public:
  enum class Kind { kOk, kFile, kCatalogue };

  Status() = default;  // success
  // A file operation that failed with errno value (or kErrorChangedWhileRead);
  // the text is the system's.
  static Status File(int error);
  // A catalogue statement that failed with an SQLite result code, and the
  // connection's message.
  static Status Catalogue(int code, std::string text) { return Status(Kind::kCatalogue, code, std::move(text)); }

  bool ok() const { return kind_ == Kind::kOk; }
  Kind kind() const { return kind_; }
  int code() const { return code_; }
  const std::string& text() const { return text_; }

 private:
  Status(Kind kind, int code, std::string text) : kind_(kind), code_(code), text_(std::move(text)) {}
  Kind kind_ = Kind::kOk;
  int code_ = 0;
  std::string text_;
};

}  // namespace varnotel
