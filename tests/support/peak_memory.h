// The process's peak resident size, for the tests that check that memory
// does not grow with what a call reads.
#ifndef MAILQUARRY_TESTS_SUPPORT_PEAK_MEMORY_H
#define MAILQUARRY_TESTS_SUPPORT_PEAK_MEMORY_H

#include <fstream>
#include <string>

namespace testing_support {

// The peak resident size in KiB (VmHWM); -1 when it cannot be read.
inline long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Resets the peak to the present size, so that a call's own peak can be read.
inline bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

// AddressSanitizer holds freed memory back (up to 256 MB) to catch its use;
// under it the peak says nothing of what a reader or a call keeps.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakShowsWhatIsKept = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPeakShowsWhatIsKept = false;
#else
constexpr bool kPeakShowsWhatIsKept = true;
#endif
#else
constexpr bool kPeakShowsWhatIsKept = true;
#endif

}  // namespace testing_support

#endif
