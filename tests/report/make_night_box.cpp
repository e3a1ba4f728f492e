// make_night_box DIR: writes the box of night_box.h into DIR (created when
// missing), for the render test of tlreport's page.
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "night_box.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_night_box DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  if (dir.back() != '/') dir += '/';
  try {
    std::filesystem::create_directories(dir);
    tolvara::night_box::Make(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_night_box: %s\n", e.what());
    return 1;
  }
  return 0;
}
