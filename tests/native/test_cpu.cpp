// The CPU probe against the kernel's own view of the processor, its
// once-only first use from many threads, and a log of the engines this run
// uses (the "fq-engine" lines; fq_show_engines checks the expectations).
#include <gtest/gtest.h>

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

TEST(CpuProbe, MatchesKernelFlags) {
  const fq::cpu::Features& f = fq::cpu::features();
#if defined(__x86_64__)
  // Under a user-mode emulator CPUID is the emulated CPU's and
  // /proc/cpuinfo the host's; the test command says so when it runs one.
  if (std::getenv("FQ_CPU_EMULATED") != nullptr) GTEST_SKIP() << "the CPU is emulated";
  const auto flags = kernel_flags("flags");
  if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  const auto has = [&](const char* w) { return flags.count(w) != 0; };
  EXPECT_EQ(f.aesni, has("aes") && has("sse4_1"));
  EXPECT_EQ(f.shani, has("sha_ni") && has("sse4_1") && has("ssse3"));
  // The kernel drops "avx" when it does not save the YMM state.
  EXPECT_EQ(f.vaes, f.aesni && has("vaes") && has("avx") && has("avx2"));
  EXPECT_EQ(f.avx2_bmi2, has("avx") && has("avx2") && has("bmi1") && has("bmi2"));
  EXPECT_FALSE(f.arm_aes || f.arm_sha2);
#elif defined(__aarch64__)
  // Under qemu, /proc/cpuinfo is the host's; a preload that hides bits
  // from getauxval leaves the kernel's line as it is.
  const auto flags = kernel_flags("Features");
  if (flags.empty()) GTEST_SKIP() << "no Features line in /proc/cpuinfo (emulated?)";
  if (std::getenv("LD_PRELOAD") != nullptr) GTEST_SKIP() << "getauxval is interposed";
  EXPECT_EQ(f.arm_aes, flags.count("aes") != 0);
  EXPECT_EQ(f.arm_sha2, flags.count("sha2") != 0);
  EXPECT_FALSE(f.aesni || f.vaes || f.shani || f.avx2_bmi2);
#else
  GTEST_SKIP() << "no probe for this architecture";
#endif
}

// One log line per family. The list is the family's order, best first: the
// chosen backend must be the first one that runs here.
template <class Backend, class Available>
void report(const char* family, const Backend& selected, std::span<const Available> all) {
  std::string s = std::string("fq-engine ") + family + " selected=" + selected.name + " compiled:";
  const Backend* first_running = nullptr;
  for (const Available& a : all) {
    s += std::string(" ") + a.backend->name + (a.runs ? "(runs)" : "(not on this CPU)");
    if (a.runs && first_running == nullptr) first_running = a.backend;
  }
  std::printf("%s\n", s.c_str());
  ASSERT_NE(first_running, nullptr) << family << ": no compiled backend runs here";
  EXPECT_EQ(&selected, first_running) << family << ": " << selected.name << " is not the first listed that runs ("
                                      << first_running->name << ")";
}

TEST(Engines, Report) {
  const fq::cpu::Features& f = fq::cpu::features();
  std::printf("fq-cpu aesni=%d vaes=%d shani=%d avx2_bmi2=%d arm_aes=%d arm_sha2=%d\n", f.aesni, f.vaes, f.shani,
              f.avx2_bmi2, f.arm_aes, f.arm_sha2);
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
