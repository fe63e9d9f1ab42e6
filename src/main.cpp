// Process entry: everything happens in run().
#include "shell/run.hpp"

int main() {
  return korvaset::run();
}
