// zelvar_fuzz_replay: runs fuzz inputs through the driver without libFuzzer, with any
// compiler: every file named (or every file in a folder named), then a number of seeded random
// inputs. It serves the seed corpus as a test in every build and reproduces a finding from a
// crash file.
//
//   zelvar_fuzz_replay GROUP [--random COUNT] [--survey] [FILE_OR_FOLDER]...
//
// --survey keeps going after a finding and prints one line per kind of finding with its count
// and first example (for drawing up the known-open list); without it the first finding aborts.
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "driver.h"

namespace {
const std::uint8_t* current_input = nullptr;
std::size_t current_size = 0;
bool survey = false;
std::map<std::string, std::pair<long, std::string>> findings;

void run(const std::uint8_t* data, std::size_t size, const char* group) {
  alarm(20);  // a call running longer than this is reported (SIGALRM) with its arguments
  current_input = data;
  current_size = size;
  if (!survey) {
    reliability::fuzz_one(data, size, group);
    return;
  }
  const std::string finding = reliability::examine(data, size, group);
  if (finding.empty()) return;
  const std::string kind = finding.substr(0, finding.find(" at "));
  auto& slot = findings[kind.substr(0, kind.find('\n'))];
  if (slot.first++ == 0) slot.second = finding;
}

void run_file(const std::filesystem::path& path, const char* group) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), group);
}
}  // namespace

extern "C" void report_signal(int signal) {
  // Not async-signal-safe in general; good enough to name the call that ended the process and
  // keep its input (in ./zelvar_fuzz_finding) for replaying it.
  std::fprintf(stderr, "\n*** signal %d during %s\n", signal, reliability::last_call());
  if (std::FILE* out = std::fopen("zelvar_fuzz_finding", "wb")) {
    std::fwrite(current_input, 1, current_size, out);
    std::fclose(out);
  }
  std::_Exit(128 + signal);
}

int main(int argc, char** argv) {
  std::signal(SIGFPE, report_signal);
  std::signal(SIGSEGV, report_signal);
  std::signal(SIGALRM, report_signal);
  std::signal(SIGABRT, report_signal);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s GROUP [--random COUNT] [FILE_OR_FOLDER]...\n", argv[0]);
    return 2;
  }
  const char* group = argv[1];
  long random_inputs = 0, files = 0;
  for (int a = 2; a < argc; ++a) {
    if (std::strcmp(argv[a], "--survey") == 0) {
      survey = true;
      continue;
    }
    if (std::strcmp(argv[a], "--random") == 0 && a + 1 < argc) {
      random_inputs = std::strtol(argv[++a], nullptr, 10);
      continue;
    }
    const std::filesystem::path path(argv[a]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& item : std::filesystem::directory_iterator(path))
        if (item.is_regular_file()) {
          run_file(item.path(), group);
          ++files;
        }
    } else {
      run_file(path, group);
      ++files;
    }
  }
  // splitmix64 bytes, lengths 1 .. 400.
  std::uint64_t state = 0x5eed0f2e11ab1e5ull;
  auto next = [&state] {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  std::vector<std::uint8_t> input;
  for (long r = 0; r < random_inputs; ++r) {
    input.resize(1 + next() % 400);
    for (std::uint8_t& b : input) b = std::uint8_t(next());
    run(input.data(), input.size(), group);
  }
  if (survey) {
    for (const auto& [kind, seen] : findings)
      std::printf("%6ld  %s\n        e.g. %s\n", seen.first, kind.c_str(), seen.second.c_str());
    return findings.empty() ? 0 : 1;
  }
  std::printf("%s: %ld files and %ld random inputs, no finding\n", group, files, random_inputs);
  return 0;
}
