/*
 * Shared helpers for tokenizer tests: they build paths into the fixture folder, read and write
 * whole files as binary, and parse the cases file.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/TempDir.hpp"

namespace parlune::testing {

// The fixtures of tools/make_tokenizer_fixtures.py.
inline std::filesystem::path tokenizerFixture(const std::string& name) { return testDataDir() / "tokenizers" / name; }

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream flushes and closes at the end of this statement.
  std::ofstream(path, std::ios::binary) << text;
}

inline const nlohmann::ordered_json& tokenizerCases() {
  // A function-local static, so the file is parsed on the first call and every later test shares
  // it.
  static const nlohmann::ordered_json cases = nlohmann::ordered_json::parse(readText(tokenizerFixture("cases.json")));
  return cases;
}

}  // namespace parlune::testing
