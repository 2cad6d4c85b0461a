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
  // kFile: a file operation (errno); kCatalogue: an SQLite statement;
  // kBusy: the catalogue was held by another program past the waiting
  // budget; kStopped: a newer search or a signal asked the work to end;
  // kRefused: the system refused a resource (a thread, a descriptor);
  // kDamaged: the catalogue turned out to be damaged; kChanged: another
  // program changed the catalogue's rows under the work.
  enum class Kind { kOk, kFile, kCatalogue, kBusy, kStopped, kRefused, kDamaged, kChanged };

  Status() = default;  // success
  // A file operation that failed with errno value (or kErrorChangedWhileRead);
  // the text is the system's.
  static Status File(int error);
  // A catalogue statement that failed with an SQLite result code, and the
  // connection's message.
  // A busy or locked catalogue is told apart as kBusy.
  static Status Catalogue(int code, std::string text) {
    const int primary = code & 0xff;
    return Status(primary == 5 /* SQLITE_BUSY */ || primary == 6 /* SQLITE_LOCKED */ ? Kind::kBusy : Kind::kCatalogue,
                  code, std::move(text));
  }
  static Status Stopped() { return Status(Kind::kStopped, 0, "stopped"); }
  static Status Refused(std::string text) { return Status(Kind::kRefused, 0, std::move(text)); }
  static Status Damaged(std::string text) { return Status(Kind::kDamaged, 0, std::move(text)); }
  static Status Changed(std::string text) { return Status(Kind::kChanged, 0, std::move(text)); }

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
