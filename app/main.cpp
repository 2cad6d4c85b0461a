#include "app/startup.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // A search runs a few dozen threads at a time (the walks' helpers, then
  // the hashing threads), and glibc gives each of up to eight per core a
  // heap of its own: what one leaves freed between the catalogue's cached
  // pages stays with the process. Sixteen heaps keep that within bounds
  // (blocks of a megabyte and more are not kept in them at all); with
  // eight, the threads of four walks queued on the heaps' locks.
  varnotel::LimitHeaps(16);
  return varnotel::WinMain(argc, argv);
}
