// Test helper: prints the AES and SHA-256 backends this process selects, so
// that a run under emulation can show which engines it tested. Given
// expectations, it is also the engine test of a build configuration (the
// build's CMake cache names them), with the reasons on stderr:
//   FAMILY=first     the selected one is the first compiled one that runs
//                    and is preferred on this CPU
//   FAMILY=NAME      NAME is selected      FAMILY!=NAME   NAME is not
//   FAMILY:only=NAME NAME is the only backend compiled
//   all-run          every compiled backend runs on this CPU
//   all-run-probed   every compiled backend runs whose CPU feature the probe
//                    reports (the emulated runs: what the emulated CPU has),
//                    and an opening kernel wherever its two engines run;
//                    the features the CPU lacks are named
// FAMILY is aes, sha256 or open (the opening job's fused kernel, "chunked"
// when none is selected).
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "platform/aes/engine.h"
#include "platform/cpu/probe.h"
#include "platform/fused/fused.h"
#include "platform/sha256/sha256.h"

namespace {

struct Entry {
  std::string name;
  bool runs;
  bool preferred;  // runs, and the family would choose it here
};

struct Family {
  std::string selected;
  std::vector<Entry> compiled;
};

template <class Available>
std::vector<Entry> listed(std::span<const Available> all) {
  std::vector<Entry> out;
  for (const Available& a : all) out.push_back({a.backend->name, a.runs, a.preferred});
  return out;
}

// The feature table's name for a backend's need ("none" where it has none).
const char* feature_name(bool fq::cpu::Features::* needs) {
  if (needs == nullptr) return "none";
  for (const fq::cpu::Feature& f : fq::cpu::kFeatures) {
    if (f.member == needs) return f.name;
  }
  return nullptr;
}

// all-run-probed for one engine family: a backend that does not run must
// need a feature the probe reports absent (the registry's only reason).
template <class Available>
bool runs_where_probed(const char* family, std::span<const Available> all) {
  bool ok = true;
  for (const Available& a : all) {
    const auto needs = a.backend->needs;
    const bool has = needs == nullptr || fq::cpu::features().*needs;
    if (feature_name(needs) == nullptr) {
      std::fprintf(stderr, "FAIL all-run-probed: %s backend %s needs a feature with no row in cpu::kFeatures\n", family,
                   a.backend->name);
      ok = false;
    } else if (a.runs != has) {
      std::fprintf(stderr, "FAIL all-run-probed: %s backend %s %s, but the CPU %s %s\n", family, a.backend->name,
                   a.runs ? "runs" : "does not run", has ? "reports" : "lacks", feature_name(needs));
      ok = false;
    } else if (!a.runs) {
      std::fprintf(stderr, "ok   all-run-probed: %s backend %s does not run: the CPU lacks %s\n", family,
                   a.backend->name, feature_name(needs));
    }
  }
  return ok;
}

Family family(const std::string& name, bool& known) {
  known = true;
  if (name == "aes") return {fq::aes::selected().name, listed(fq::aes::compiled())};
  if (name == "sha256") return {fq::sha256::selected().name, listed(fq::sha256::compiled())};
  if (name == "open") {
    Family f{fq::fused::selected() != nullptr ? fq::fused::selected()->name : "chunked", {}};
    for (const fq::fused::Available& a : fq::fused::compiled()) f.compiled.push_back({a.kernel->name, a.runs, a.runs});
    return f;
  }
  known = false;
  return {};
}

std::string describe(const Family& f) {
  std::string s = "selected=" + f.selected + " compiled:";
  for (const Entry& e : f.compiled) {
    s += " " + e.name + (!e.runs ? "(not on this CPU)" : e.preferred ? "(runs)" : "(runs, not preferred here)");
  }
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
      for (const Entry& e : f.compiled) {
        if (!e.runs) {
          std::fprintf(stderr, "FAIL all-run: %s backend %s is compiled but does not run here\n", name, e.name.c_str());
          ok = false;
        }
      }
    }
    return ok;
  }
  if (want == "all-run-probed") {
    bool ok = runs_where_probed("aes", fq::aes::compiled());
    ok = runs_where_probed("sha256", fq::sha256::compiled()) && ok;
    // An opening kernel runs wherever an AES backend of its layout and its
    // SHA-256 backend run.
    for (const fq::fused::Available& k : fq::fused::compiled()) {
      bool layout_runs = false, sha_runs = false;
      for (const fq::aes::Available& a : fq::aes::compiled())
        layout_runs |= a.runs && a.backend->layout == k.kernel->layout;
      for (const fq::sha256::Available& a : fq::sha256::compiled()) sha_runs |= a.runs && a.backend == k.kernel->sha;
      const bool own = k.kernel->cpu_supports == nullptr || k.kernel->cpu_supports();
      if (k.runs != (layout_runs && sha_runs && own)) {
        std::fprintf(stderr, "FAIL all-run-probed: open kernel %s %s, but its engines %s\n", k.kernel->name,
                     k.runs ? "runs" : "does not run", layout_runs && sha_runs && own ? "run" : "do not all run");
        ok = false;
      }
    }
    std::fprintf(stderr, "%s all-run-probed\n", ok ? "ok  " : "FAIL");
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
    ok = f.compiled.size() == 1 && f.compiled[0].name == want.substr(op + 6);
  } else if (want.compare(op, 2, "!=") == 0) {
    ok = f.selected != want.substr(op + 2);
  } else if (want.compare(op, std::string::npos, "=first") == 0) {
    for (const Entry& e : f.compiled) {
      if (e.preferred) {
        ok = e.name == f.selected;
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
