/*
 * Hands the process arguments to WinMain and returns its exit code.
 */
#include "app/startup.h"

int main(int argc, char** argv) { return varnotel::WinMain(argc, argv); }
