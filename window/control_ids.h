// Control identifiers of the main dialog. The Qt widgets carry these names as
// their object names; the logic addresses status fields by number.
#pragma once

namespace varnotel {

inline constexpr int IDCANCEL = 2;
inline constexpr int IDC_LOG = 1012;
inline constexpr int IDC_PATH_A = 1016;
inline constexpr int IDC_PATH_B = 1017;
inline constexpr int IDC_PICK_A = 1018;
inline constexpr int IDC_PICK_B = 1019;
inline constexpr int IDC_COPY_SELECTED = 1021;
inline constexpr int IDC_COPY_ALL = 1022;
inline constexpr int IDC_RESULTS = 1023;
inline constexpr int IDC_DIRS_DONE_A = 1025;
inline constexpr int IDC_DIRS_DONE_B = 1026;
inline constexpr int IDC_FILES_A = 1027;
inline constexpr int IDC_FILES_B = 1028;
inline constexpr int IDC_DIRS_TOTAL_A = 1029;
inline constexpr int IDC_DIRS_TOTAL_B = 1031;
inline constexpr int IDC_CHECKSUMS_A = 1032;
inline constexpr int IDC_CHECKSUMS_B = 1036;
inline constexpr int IDC_SWAP = 1037;
inline constexpr int IDC_FULL_CHECKSUMS = 1038;
inline constexpr int IDC_GO = 1040;
inline constexpr int IDC_LABEL_A = 1041;
inline constexpr int IDC_LABEL_B = 1042;
inline constexpr int IDC_CLEAR_DB = 1044;
inline constexpr int IDC_BANNER = 1045;
// What a copy into B has done: "Copied: 5 of 6 (1 not copied)".
inline constexpr int IDC_COPY_STATUS = 1046;
// How many files the list holds: "3 files of A are in no backup".
inline constexpr int IDC_RESULT_COUNT = 1047;
// Opens the editor of the exclusion patterns, beside Full Checksums.
inline constexpr int IDC_EXCLUDE = 1048;
// Opens the list of backups searched besides Directory B, beside its Pick...
inline constexpr int IDC_MORE_BACKUPS = 1049;

// The scan's status fields, which a new search empties.
inline constexpr int kScanStatusFields[] = {IDC_DIRS_DONE_A, IDC_DIRS_TOTAL_A, IDC_FILES_A,    IDC_DIRS_DONE_B,
                                            IDC_DIRS_TOTAL_B, IDC_FILES_B,     IDC_CHECKSUMS_A, IDC_CHECKSUMS_B};

}  // namespace varnotel
