// A stand-in for the serving core's run machinery, for tests that kill it:
// the real run manager over real parts on an install folder.
//
//   ks_run_host <root> first <plan.json>...  makes one pump project per plan,
//       starts them all (one runs, the rest wait), prints their ids one a
//       line, then runs until it is killed;
//   ks_run_host <root> again  does what a core does once at start-up (rows a
//       killed run left in flight go back to pending, the saved queue becomes
//       an offer), accepts the offer and exits 0 once every offered run ended.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "../unit/run_parts.hpp"
#include "../unit/support/test_server.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: ks_run_host <root> first <plan.json>... | again\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const std::string mode = argv[2];
  ks_test::RunParts parts(root, 1);
  if (mode == "first") {
    std::vector<ks_core::projects::Project> made;
    for (int i = 3; i < argc; ++i)
      made.push_back(parts.add_project("Project " + std::to_string(i - 2),
                                       ks_sdk::Json::parse(ks_test::slurp(argv[i]))));
    for (const auto& project : made) parts.start(project);
    for (const auto& project : made) std::cout << project.id() << "\n";
    std::cout.flush();
    parts.run_until([] { return false; }, 3600);
    return 1;
  }
  if (mode != "again") return 2;
  ks_core::run::release_unfinished(parts.core_db, parts.paths,
                                   [&](std::int64_t files, std::int64_t bytes) { parts.lifetime.add(files, bytes); });
  const auto offered = static_cast<int>(parts.manager->open_saved_queue().entries.size());
  int added = 0;
  parts.on_loop([&]() -> boost::asio::awaitable<void> { added = co_await parts.manager->accept_restore(); });
  const bool ended = parts.run_until([&] { return parts.ends >= offered; }, 240);
  parts.close();
  std::cout << "offered " << offered << " added " << added << " ended " << parts.ends << "\n";
  return ended && added == offered ? 0 : 1;
}
