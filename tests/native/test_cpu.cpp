// The CPU probe against the kernel's own view of the processor, its
// once-only first use from many threads, and a log of the engines this run
// uses (the "fq-engine" lines; fq_show_engines checks the expectations).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/aes/engine.h"
#include "platform/cpu/probe.h"
#include "platform/fused/fused.h"
#include "platform/sha256/sha256.h"

namespace {

// The feature words of the first processor in /proc/cpuinfo ("flags" on
// x86, "Features" on AArch64); empty when there is no such line.
std::set<std::string> kernel_flags(const std::string& key) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(name.find_last_not_of(" \t") + 1);
    if (name != key) continue;
    std::istringstream words(line.substr(colon + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    return flags;
  }
  return {};
}

// First in this file, so that the threads race for the first probe.
TEST(CpuProbe, ConcurrentFirstCallsAgree) {
  std::vector<const fq::cpu::Features*> seen(16);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &fq::cpu::features(); });
  for (auto& t : threads) t.join();
  for (const auto* f : seen) EXPECT_EQ(f, seen.front());
}

// Each row of the feature table against the kernel's words for its bits:
// the kernel leaves out the words of state the OS does not save ("avx",
// "avx512f"), so the XCR0 condition is in them too.
TEST(CpuProbe, MatchesKernelFlags) {
  const fq::cpu::Features& f = fq::cpu::features();
#if defined(__x86_64__)
  // Under a user-mode emulator CPUID is the emulated CPU's and
  // /proc/cpuinfo the host's; the test command says so when it runs one.
  if (std::getenv("FQ_CPU_EMULATED") != nullptr) GTEST_SKIP() << "the CPU is emulated";
  const auto flags = kernel_flags("flags");
  if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  const auto vendor = kernel_flags("vendor_id");
  EXPECT_EQ(f.vendor_amd, vendor.count("AuthenticAMD") != 0);
#elif defined(__aarch64__)
  // Under qemu, /proc/cpuinfo is the host's; a preload that hides bits
  // from getauxval leaves the kernel's line as it is.
  const auto flags = kernel_flags("Features");
  if (flags.empty()) GTEST_SKIP() << "no Features line in /proc/cpuinfo (emulated?)";
  if (std::getenv("LD_PRELOAD") != nullptr) GTEST_SKIP() << "getauxval is interposed";
#else
  GTEST_SKIP() << "no probe for this architecture";
  const std::set<std::string> flags;
#endif
  for (const fq::cpu::Feature& feat : fq::cpu::kFeatures) {
    bool want = feat.arch == fq::cpu::kHostArch;
    std::string words;
    for (int i = 0; i < feat.nbits; ++i) {
      want = want && flags.count(feat.bits[i].cpuinfo) != 0;
      words += std::string(" ") + feat.bits[i].cpuinfo;
    }
    EXPECT_EQ(f.*feat.member, want) << feat.name << " needs" << words;
  }
}

// The feature table's shape: each member once, every row's bits within
// the table's room and each bit word once in a row.
TEST(CpuProbe, FeatureTableRows) {
  std::set<std::string> names;
  std::vector<bool fq::cpu::Features::*> members;
  for (const fq::cpu::Feature& feat : fq::cpu::kFeatures) {
    SCOPED_TRACE(feat.name);
    EXPECT_TRUE(names.insert(feat.name).second);
    EXPECT_EQ(std::count(members.begin(), members.end(), feat.member), 0);
    members.push_back(feat.member);
    ASSERT_GE(feat.nbits, 1);
    ASSERT_LE(feat.nbits, fq::cpu::kMaxBits);
    std::set<std::string> words;
    for (int i = 0; i < feat.nbits; ++i) EXPECT_TRUE(words.insert(feat.bits[i].cpuinfo).second);
  }
}

// Every backend's need is a row of the table (or none): a feature member
// without a row is never probed, so its backend would never run, and its
// tests would only ever be skipped.
template <class Available>
void needs_are_rows(std::span<const Available> all) {
  for (const Available& a : all) {
    if (a.backend->needs == nullptr) continue;
    const bool row = std::any_of(std::begin(fq::cpu::kFeatures), std::end(fq::cpu::kFeatures),
                                 [&](const fq::cpu::Feature& f) { return f.member == a.backend->needs; });
    EXPECT_TRUE(row) << a.backend->name << " needs a feature that has no row in cpu::kFeatures";
  }
}

TEST(CpuProbe, EveryBackendNeedsARowOfTheTable) {
  needs_are_rows(fq::aes::compiled());
  needs_are_rows(fq::sha256::compiled());
}

// One log line per family. The list is the family's order, best first: the
// chosen backend must be the first one that runs and is preferred here.
template <class Backend, class Available>
void report(const char* family, const Backend& selected, std::span<const Available> all) {
  std::string s = std::string("fq-engine ") + family + " selected=" + selected.name + " compiled:";
  const Backend* first_running = nullptr;
  for (const Available& a : all) {
    s += std::string(" ") + a.backend->name +
         (!a.runs       ? "(not on this CPU)"
          : a.preferred ? "(runs)"
                        : "(runs, not preferred here)");
    if (a.preferred && first_running == nullptr) first_running = a.backend;
  }
  std::printf("%s\n", s.c_str());
  ASSERT_NE(first_running, nullptr) << family << ": no compiled backend runs here";
  EXPECT_EQ(&selected, first_running) << family << ": " << selected.name
                                      << " is not the first listed that runs and is preferred (" << first_running->name
                                      << ")";
}

TEST(Engines, Report) {
  const fq::cpu::Features& f = fq::cpu::features();
  std::string cpu = "fq-cpu";
  for (const fq::cpu::Feature& feat : fq::cpu::kFeatures)
    cpu += std::string(" ") + feat.name + "=" + (f.*feat.member ? "1" : "0");
  std::printf("%s vendor_amd=%d\n", cpu.c_str(), f.vendor_amd);
  report("aes", fq::aes::selected(), fq::aes::compiled());
  report("sha256", fq::sha256::selected(), fq::sha256::compiled());
  // W and K of each AES backend: the blocks of one group, the blocks in
  // flight.
  std::string blocks = "fq-aes-blocks";
  for (const fq::aes::Available& a : fq::aes::compiled()) {
    blocks += std::string(" ") + a.backend->name + "=" + std::to_string(a.backend->group_blocks) + "/" +
              std::to_string(a.backend->in_flight);
  }
  std::printf("%s\n", blocks.c_str());
  // The opening job's fused kernel, or the chunked path when none is made
  // for the selected engines.
  const fq::fused::Kernel* open = fq::fused::selected();
  std::string s = std::string("fq-engine open selected=") + (open ? open->name : "chunked") + " compiled:";
  for (const fq::fused::Available& a : fq::fused::compiled()) {
    s += std::string(" ") + a.kernel->name + (a.runs ? "(runs)" : "(not on this CPU)");
  }
  if (fq::fused::compiled().empty()) s += " none";
  std::printf("%s\n", s.c_str());
}

}  // namespace
