// The engine process's memory and descriptors as /proc shows them, and the share a sanitizer
// adds on top of a memory bound, for the tests that hold the engine to a budget while attacked.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace qv::testing::e2e {

// A sanitizer's share on top of a budget: AddressSanitizer keeps up to 256 MiB of freed memory in
// quarantine and pads every allocation; ThreadSanitizer's shadow is several times what is in use.
// ThreadSanitizer's share was set from the peaks of runs under it, phase by phase: besides the
// shadow of what the attacks hold, its allocator and the metadata of every mutex and atomic it
// has seen grow with the connections an attack opens and cuts (thousands in the first crowd
// phases) and are not given back, a growth no other build has. The fixed 768 MiB covers that
// growth with room to spare, while an attack that cost even 0.4 GB in a release build still
// goes over its bound. AddressSanitizer's share was set the same way: the phases that open and
// cut thousands of connections fill its quarantine and leave its allocator's pages spread over
// more than the quarantine's 256 MiB (a crowd phase +389 to +393 MiB, against +63 MiB with the
// quarantine off).
#if defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kSanitizerFactor = 4;
inline constexpr std::size_t kSanitizerMib = 768;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kSanitizerFactor = 2;
inline constexpr std::size_t kSanitizerMib = 384;
#else
inline constexpr std::size_t kSanitizerFactor = 1;
inline constexpr std::size_t kSanitizerMib = 0;
#endif
// A budget of `mib` MiB in KiB, with the sanitizer's share.
constexpr std::size_t budget_kib(std::size_t mib) { return (mib * kSanitizerFactor + kSanitizerMib) * 1024; }

// The engine process as /proc shows it.
struct Footprint {
  std::size_t rss_kib = 0;   // VmRSS: resident now
  std::size_t peak_kib = 0;  // VmHWM: the most it was ever resident
  std::size_t descriptors = 0;
};

inline Footprint footprint_of(pid_t pid) {
  Footprint out;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) out.rss_kib = std::stoul(line.substr(6));
    if (line.starts_with("VmHWM:")) out.peak_kib = std::stoul(line.substr(6));
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    ++out.descriptors;
  }
  return out;
}

}  // namespace qv::testing::e2e
