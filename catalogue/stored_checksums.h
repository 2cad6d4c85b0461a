// Checksums written into the catalogue many rows at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_state.h"

namespace varnotel {

// A checksum for the catalogue row `key`: its 40 hex digits, the time in
// seconds taken just before its file was opened (mtimechecksum) and the
// state the file showed while it was read (the hashed* columns).
struct ChecksumToStore {
  int64_t key = 0;
  std::array<char, 40> checksum{};
  int64_t checked_at = 0;
  FileState state;
};

// Writes each checksum of rows into its catalogue row with one statement on
// CatalogueConnection, so that the rows cost no statement of their own: all
// of them or, when the statement fails, none. A key that names no row (a
// row removed meanwhile) changes nothing. Returns SQLITE_DONE when written,
// else the SQLite code with the connection's message in *message. Any
// thread.
int StoreChecksums(const std::vector<ChecksumToStore>& rows, std::string* message);

}  // namespace varnotel
