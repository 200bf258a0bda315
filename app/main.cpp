// ks-core: the packaged start-up first, then one mode for the process's life.
#include "ks_core/frozen.hpp"
#include "ks_core/main.hpp"
#include "ks_core/thumbs/pool.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  ks_core::frozen::bootstrap();
  // The picture pool's processes: no interpreter, no core log, no plugin code.
  if (argc > 1 && argv[1] == ks_core::thumbs::THUMB_WORKER)
    return ks_core::thumbs::thumb_worker_main(std::vector<std::string>(argv + 2, argv + argc));
  return ks_core::main(std::vector<std::string>(argv + 1, argv + argc));
}
