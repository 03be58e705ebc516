// Reads the known-answer files in tests/vectors/, the same files the Python
// tests read. A file names its fields once ("# fields: A B C"); each record
// is a "[label]" line and one "Name = hex" line per field, in that order.
// Anything else (an unknown, missing, repeated or reordered field, or a
// declared field the caller does not use) throws, so a typo cannot quietly
// drop a check.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_util.h"

#ifndef FQ_TEST_VECTORS_DIR
#error "FQ_TEST_VECTORS_DIR must name tests/vectors"
#endif

namespace fq_test {

struct Vector {
  std::string label;
  std::map<std::string, Bytes> fields;
  const Bytes& operator[](const std::string& name) const { return fields.at(name); }
};

inline std::vector<Vector> load_vectors(const std::string& file, const std::vector<std::string>& uses) {
  const std::string path = std::string(FQ_TEST_VECTORS_DIR) + "/" + file;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<std::string> declared;
  std::vector<Vector> records;
  std::vector<std::string> order;  // fields of the open record, as read
  bool open = false;
  int lineno = 0;
  const auto fail = [&](const std::string& why) {
    throw std::runtime_error(file + ":" + std::to_string(lineno) + ": " + why);
  };
  const auto close = [&] {
    if (open && order != declared) fail("record [" + records.back().label + "] lacks or reorders fields");
  };
  for (std::string raw; std::getline(in, raw);) {
    ++lineno;
    const auto b = raw.find_first_not_of(" \t\r");
    const std::string line = b == std::string::npos ? "" : raw.substr(b, raw.find_last_not_of(" \t\r") - b + 1);
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (line.rfind("# fields:", 0) == 0) {
        if (!declared.empty()) fail("fields declared twice");
        std::istringstream words(line.substr(9));
        for (std::string w; words >> w;) declared.push_back(w);
        if (declared != uses) fail("the caller's fields differ from the declared ones");
      }
      continue;
    }
    if (declared.empty()) fail("a record before the fields line");
    if (line.front() == '[' && line.back() == ']') {
      close();
      records.push_back({line.substr(1, line.size() - 2), {}});
      order.clear();
      open = true;
      continue;
    }
    const auto eq = line.find('=');
    if (!open || eq == std::string::npos) fail("expected [label] or Name = hex");
    std::string name = line.substr(0, eq);
    name.erase(name.find_last_not_of(' ') + 1);
    order.push_back(name);
    if (order.size() > declared.size() || order.back() != declared[order.size() - 1])
      fail("field " + name + " out of place");
    records.back().fields[name] = hex(line.substr(eq + 1));
  }
  close();
  if (records.empty()) fail("no records");
  return records;
}

}  // namespace fq_test
