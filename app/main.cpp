#include "app/startup.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // A search runs a few dozen threads at a time (the walks' helpers, then
  // the hashing threads), and glibc gives each of up to eight per core a
  // heap of its own: what one leaves freed between the catalogue's cached
  // pages stays with the process, some 30 to 60 MiB at a million files a
  // side. Eight heaps keep that within bounds, at a few per cent of the
  // walk's speed.
  varnotel::LimitHeaps(8);
  return varnotel::WinMain(argc, argv);
}
