// tour.hpp: the example program is a tour of the library's flows. Each flow
// lives in its own file and registers itself as a numbered step; main runs the
// steps in order.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tour {

struct Step {
  int order;
  std::string title;
  std::function<bool()> run;  // false: the step found something wrong
};

inline std::vector<Step>& steps() {
  static std::vector<Step> all;
  return all;
}

struct Register {
  Register(int order, std::string title, std::function<bool()> run) {
    steps().push_back({order, std::move(title), std::move(run)});
  }
};

// say prints one indented line of a step's narration.
inline void say(const char* text) { std::printf("  %s\n", text); }
template <typename Arg, typename... Args>
void say(const char* fmt, Arg arg, Args... args) {
  std::printf("  ");
  std::printf(fmt, arg, args...);
  std::printf("\n");
}

}  // namespace tour

#define QUENLIX_TOUR_CONCAT2(a, b) a##b
#define QUENLIX_TOUR_CONCAT(a, b) QUENLIX_TOUR_CONCAT2(a, b)
// QUENLIX_TOUR_STEP(10, "Identities", fn) registers fn as step 10.
#define QUENLIX_TOUR_STEP(order, title, fn) \
  static ::tour::Register QUENLIX_TOUR_CONCAT(tour_step_, __LINE__)(order, title, fn)
