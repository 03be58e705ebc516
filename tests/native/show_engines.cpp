// Test helper: prints the AES and SHA-256 backends this process selects, so
// that a run under emulation can show which engines it tested. Given
// expectations, it is also the engine test of a build configuration (the
// build's CMake cache names them), with the reasons on stderr:
//   FAMILY=first     the selected one is the first compiled one that runs
//   FAMILY=NAME      NAME is selected      FAMILY!=NAME   NAME is not
//   FAMILY:only=NAME NAME is the only backend compiled
//   all-run          every compiled backend runs on this CPU
// FAMILY is aes, sha256 or open (the opening job's fused kernel, "chunked"
// when none is selected).
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "platform/aes/engine.h"
#include "platform/fused/fused.h"
#include "platform/sha256/sha256.h"

namespace {

struct Family {
  std::string selected;
  std::vector<std::pair<std::string, bool>> compiled;  // name, runs here
};

template <class Available>
std::vector<std::pair<std::string, bool>> listed(std::span<const Available> all) {
  std::vector<std::pair<std::string, bool>> out;
  for (const Available& a : all) out.emplace_back(a.backend->name, a.runs);
  return out;
}

Family family(const std::string& name, bool& known) {
  known = true;
  if (name == "aes") return {fq::aes::selected().name, listed(fq::aes::compiled())};
  if (name == "sha256") return {fq::sha256::selected().name, listed(fq::sha256::compiled())};
  if (name == "open") {
    Family f{fq::fused::selected() != nullptr ? fq::fused::selected()->name : "chunked", {}};
    for (const fq::fused::Available& a : fq::fused::compiled()) f.compiled.emplace_back(a.kernel->name, a.runs);
    return f;
  }
  known = false;
  return {};
}

std::string describe(const Family& f) {
  std::string s = "selected=" + f.selected + " compiled:";
  for (const auto& [name, runs] : f.compiled) s += " " + name + (runs ? "(runs)" : "(not on this CPU)");
  if (f.compiled.empty()) s += " none";
  return s;
}

// Checks one expectation; false with the reason printed when it does not hold.
bool check(const std::string& want) {
  if (want == "all-run") {
    bool ok = true;
    for (const char* name : {"aes", "sha256", "open"}) {
      bool known = false;
      const Family f = family(name, known);
      for (const auto& [backend, runs] : f.compiled) {
        if (!runs) {
          std::fprintf(stderr, "FAIL all-run: %s backend %s is compiled but does not run here\n", name, backend.c_str());
          ok = false;
        }
      }
    }
    return ok;
  }
  const auto op = want.find_first_of(":!=");
  if (op == std::string::npos) {
    std::fprintf(stderr, "FAIL %s: not an expectation\n", want.c_str());
    return false;
  }
  const std::string name = want.substr(0, op);
  bool known = false;
  const Family f = family(name, known);
  if (!known) {
    std::fprintf(stderr, "FAIL %s: no engine family %s\n", want.c_str(), name.c_str());
    return false;
  }
  bool ok = false;
  if (want.compare(op, 6, ":only=") == 0) {
    ok = f.compiled.size() == 1 && f.compiled[0].first == want.substr(op + 6);
  } else if (want.compare(op, 2, "!=") == 0) {
    ok = f.selected != want.substr(op + 2);
  } else if (want.compare(op, std::string::npos, "=first") == 0) {
    for (const auto& [backend, runs] : f.compiled) {
      if (runs) {
        ok = backend == f.selected;
        break;
      }
    }
  } else if (want[op] == '=') {
    ok = f.selected == want.substr(op + 1);
  } else {
    std::fprintf(stderr, "FAIL %s: not an expectation\n", want.c_str());
    return false;
  }
  std::fprintf(stderr, "%s %s: %s %s\n", ok ? "ok  " : "FAIL", want.c_str(), name.c_str(), describe(f).c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("aes=%s sha256=%s\n", fq::aes::selected().name, fq::sha256::selected().name);
  bool ok = true;
  for (int i = 1; i < argc; ++i) ok = check(argv[i]) && ok;
  return ok ? 0 : 1;
}
