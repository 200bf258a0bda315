// ks-core: the packaged start-up first, then one mode for the process's life.
#include "ks_core/frozen.hpp"
#include "ks_core/main.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  ks_core::frozen::bootstrap();
  return ks_core::main(std::vector<std::string>(argv + 1, argv + argc));
}
