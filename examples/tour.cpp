// tour.cpp: runs every registered step of the tour in order.
#include <algorithm>
#include <cstdio>

#include "quenlix/lib.hpp"
#include "tour.hpp"

// Each registered step prints its title and runs in turn, and the exit status reports whether any
// step failed.
int main() {
  std::printf("quenlix_core %.*s: a tour of the library\n\n", static_cast<int>(quenlix::version().size()),
              quenlix::version().data());
  auto& all = tour::steps();
  // Steps register themselves from static initializers in separate files, and their order across
  // files is unspecified, so sorting by `order` fixes the sequence. The sort is stable, so steps
  // with equal numbers keep their registration order.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  int failed = 0;
  for (const auto& step : all) {
    std::printf("== %s\n", step.title.c_str());
    if (!step.run()) {
      std::printf("  !! this step did not behave as expected\n");
      ++failed;
    }
    std::printf("\n");
  }
  std::printf(failed == 0 ? "Tour complete.\n" : "Tour finished with %d failing step(s).\n", failed);
  // Exits with 1 when at least one step returned false, so a script can detect a failing tour.
  return failed == 0 ? 0 : 1;
}
