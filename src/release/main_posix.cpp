// Process entry of korvaset-release on Linux: the arguments are bytes, taken as they are.
#include <string>
#include <vector>

#include "release/release.hpp"

int main(int argc, char** argv) {
  return korvaset::release::run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
