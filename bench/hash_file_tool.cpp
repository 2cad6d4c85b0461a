// hash_file_tool: prints Varnotel's checksum of each file named on the
// command line ("<40 hex digits>  <path>"), as the catalogue would store it.
// Used by bench/hash_file_bench.sh to time HashFile on whole files.
//   hash_file_tool FILE...   checksums; exit status 1 if any file failed
//   hash_file_tool --engine  prints the compression engine this run uses
//                            (VARNOTEL_SHA1=portable forces the portable one)
#include <cstdio>
#include <cstring>
#include <string>

#include "hash/sha1.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE... | --engine\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "--engine") == 0) {
    const bool extensions = varnotel::ActiveSha1Engine() == varnotel::Sha1Engine::ShaExtensions;
    std::printf("%s\n", extensions ? "sha-extensions" : "portable");
    return 0;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::string checksum;
    const int error = varnotel::HashFile(argv[i], &checksum);
    if (error != 0) {
      std::fprintf(stderr, "%s: %s\n", argv[i], varnotel::ErrorText(error).c_str());
      status = 1;
      continue;
    }
    std::printf("%s  %s\n", checksum.c_str(), argv[i]);
  }
  return status;
}
