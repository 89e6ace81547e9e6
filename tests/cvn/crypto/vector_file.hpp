// Reads the published test-vector files (NIST .rsp and the RFC-derived "NAME = value" files):
// a record ends where one of its field names appears again or a "[SECTION]" line starts;
// '#' comments and blank lines are skipped (some files put blank lines inside a record).
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/hex.hpp"

namespace cvn::crypto::testing {

inline const std::filesystem::path kVectorRoot = "/usr/lib/python3/dist-packages/cryptography_vectors";

struct VectorRecord {
  std::string section;  // e.g. "ENCRYPT", empty when the file has none
  std::map<std::string, std::string> fields;

  bool has(const std::string& k) const { return fields.count(k) != 0; }
  const std::string& text(const std::string& k) const { return fields.at(k); }
  Bytes bytes(const std::string& k) const {
    auto b = platform::hex::decode(fields.at(k));
    if (!b) throw std::runtime_error("bad hex in field " + k);
    return *b;
  }
};

inline std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Fails the calling test (and returns no records) when the file is missing.
inline std::vector<VectorRecord> read_vector_file(const std::filesystem::path& relative) {
  std::vector<VectorRecord> out;
  std::ifstream in(kVectorRoot / relative);
  if (!in) {
    ADD_FAILURE() << "vector file missing: " << (kVectorRoot / relative)
                  << " (scripts/setup.sh installs python3-cryptography-vectors)";
    return out;
  }
  std::string section;
  VectorRecord current;
  auto flush = [&] {
    if (!current.fields.empty()) out.push_back(current);
    current = VectorRecord{section, {}};
  };
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      flush();
      section = line.substr(1, line.size() - 2);
      current.section = section;
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (current.fields.count(trim(line.substr(0, eq))) != 0) flush();
    current.fields[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  flush();
  return out;
}

}  // namespace cvn::crypto::testing
