/*
 * Unbuffers stdout and stderr; must run before anything is written to them.
 */
#include "platform/platform.h"

#include <cstdio>
#include <iostream>

namespace varnotel {

void SetUpConsoleStreams() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::ios::sync_with_stdio(true);
}

}  // namespace varnotel
