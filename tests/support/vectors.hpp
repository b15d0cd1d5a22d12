// vectors.hpp: the one reader of public conformance vectors for the tests.
//
// The vectors (NIST ACVP, Wycheproof) live in a folder beside the project and
// are never copied into it. A test that needs a missing file skips with a
// message saying which file it looked for.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "quenlix/common.hpp"

#ifdef QUENLIX_HAVE_JSON
#include <nlohmann/json.hpp>
#endif

namespace quenlix::testing {

// vectors_dir is QUENLIX_VECTORS (environment) when set, else the folder the
// build was configured with.
inline std::filesystem::path vectors_dir() {
  if (const char* env = std::getenv("QUENLIX_VECTORS")) return env;
  return QUENLIX_VECTORS_DIR;
}

// vector_path returns the full path of `relative`, or absent when the file is
// missing.
inline std::optional<std::filesystem::path> vector_path(const std::string& relative) {
  auto p = vectors_dir() / relative;
  if (!std::filesystem::is_regular_file(p)) return std::nullopt;
  return p;
}

// hex decodes a hex string from a vector file; a malformed one fails the test.
inline Bytes hex(const std::string& s) {
  auto b = from_hex(s);
  if (!b) ADD_FAILURE() << "malformed hex in a vector file: " << s.substr(0, 40);
  return b.value_or(Bytes{});
}

#ifdef QUENLIX_HAVE_JSON
inline std::optional<nlohmann::json> load_json(const std::string& relative) {
  auto p = vector_path(relative);
  if (!p) return std::nullopt;
  std::ifstream in(*p);
  return nlohmann::json::parse(in);
}
#endif

}  // namespace quenlix::testing

// QUENLIX_LOAD_JSON_OR_SKIP(var, "wycheproof/x25519_test.json") loads a vector
// file into `var`, or skips the test with a clear message.
#ifdef QUENLIX_HAVE_JSON
#define QUENLIX_LOAD_JSON_OR_SKIP(var, relative)                                              \
  auto var##_opt = ::quenlix::testing::load_json(relative);                                   \
  if (!var##_opt) {                                                                           \
    GTEST_SKIP() << "vector file " << (::quenlix::testing::vectors_dir() / (relative)).string() \
                 << " not found; conformance cases skipped";                                  \
  }                                                                                           \
  const nlohmann::json& var = *var##_opt
#else
#define QUENLIX_LOAD_JSON_OR_SKIP(var, relative) \
  GTEST_SKIP() << "built without nlohmann_json; vector file " << (relative) << " not read"
#endif
