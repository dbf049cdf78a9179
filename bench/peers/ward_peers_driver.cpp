// Side-by-side driver, our side: writes the seeded data set that every peer reads, and times
// hceii_ (p >= 2) or hc1e_ (p = 1) on it. Each run starts from fresh copies of x and ic made
// outside the timed region; d is allocated once at its minimal length max(n (n - 1) / 2, 3 ns).
//
//   ward_peers_driver generate <n> <p> <file>
//       data file: int32 n, int32 p, then n * p doubles, column-major
//   ward_peers_driver time <file> <runs> <costs> <plain|advised>
//       one line per run: seconds; then the peak resident set (VmHWM, MiB), the resident set
//       before the arrays, the size of the caller's arrays and how much of the process sat in
//       transparent huge pages right after the last call (MiB); the costs of the last run go to
//       <costs>. Every run gets a fresh d, allocated and written outside the timed region.
//       `plain`: d is a zero-filled std::vector, as most callers (R among them) hand it over,
//       in 4 KiB pages; the routine hands the triangle's pages back for 2 MiB ones before its
//       fill, and the time includes that. `advised`: d is mapped and advised for transparent
//       huge pages before its first touch, which is what numpy does for every array of 4 MiB
//       or more, so scipy's own condensed matrix gets the same treatment.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "frame/entry_points.h"
#include "support/data.h"

namespace {

// A "Key:   <n> kB" line of a /proc file, in MiB; -1 when the file has no such line.
double proc_field_mib(const char* path, const std::string& key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
  }
  return -1.0;
}

double resident_peak_mib() { return proc_field_mib("/proc/self/status", "VmHWM:"); }

// Resident memory of the process in transparent huge pages (MiB), right after a call: how
// much of d ended up in 2 MiB pages.
double anonymous_huge_mib() { return proc_field_mib("/proc/self/smaps_rollup", "AnonHugePages:"); }

int generate(int n, int p, const char* path) {
  const auto data = zelvar::testing::clustered_data(n, p, 4, 20261221);
  std::FILE* file = std::fopen(path, "wb");
  if (!file) return 1;
  const std::int32_t header[2] = {n, p};
  std::fwrite(header, sizeof header, 1, file);
  std::fwrite(data.x.data(), sizeof(double), data.x.size(), file);
  return std::fclose(file) == 0 ? 0 : 1;
}

// The caller's cost array, in one of the two allocation modes.
struct CostArray {
  double* data = nullptr;
  std::size_t bytes = 0;
  std::vector<double> plain;
  CostArray(std::int64_t length, bool advised) : bytes(std::size_t(length) * sizeof(double)) {
    if (!advised) {
      plain.assign(std::size_t(length), 0.0);
      data = plain.data();
      return;
    }
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) std::abort();
    madvise(memory, bytes, MADV_HUGEPAGE);
    data = static_cast<double*>(memory);
    std::memset(data, 0, bytes);
  }
  ~CostArray() {
    if (plain.empty() && data) munmap(data, bytes);
  }
};

int time_runs(const char* path, int runs, const char* costs_path, bool advised) {
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return 1;
  std::int32_t header[2];
  if (std::fread(header, sizeof header, 1, file) != 1) return 1;
  const int n = header[0], p = header[1], ns = n - 1;
  const double before = resident_peak_mib();
  std::vector<double> data(static_cast<std::size_t>(n) * p);
  if (std::fread(data.data(), sizeof(double), data.size(), file) != data.size()) return 1;
  std::fclose(file);

  const std::int64_t length = std::max<std::int64_t>(std::int64_t(n) * (n - 1) / 2, 3 * ns);
  const int nd = int(length);
  std::vector<double> x(data.size()), v(static_cast<std::size_t>(p));
  std::vector<int> ic(static_cast<std::size_t>(n));
  std::vector<double> costs(static_cast<std::size_t>(ns));
  double huge = 0.0;
  for (int run = 0; run < runs; ++run) {
    // A fresh d for every call, as R allocates one for every .Fortran call and numpy one for
    // every linkage.
    CostArray d(length, advised);
    x = data;
    for (int k = 0; k < n; ++k) ic[static_cast<std::size_t>(k)] = k + 1;
    const auto start = std::chrono::steady_clock::now();
    if (p == 1) {
      hc1e_(x.data(), &n, ic.data(), &n, &ns, &nd, d.data);
    } else {
      hceii_(x.data(), &n, &p, ic.data(), &n, &ns, v.data(), &nd, d.data);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", elapsed.count());
    huge = anonymous_huge_mib();
    std::copy(d.data, d.data + ns, costs.begin());
  }
  // The caller's arrays: the data and its working copy, x's copy, ic, v and d.
  const double arrays = (2.0 * double(data.size()) + double(p) + double(length)) * 8.0 / 1048576.0 +
                        4.0 * n / 1048576.0;
  std::printf("peak %.1f before %.1f arrays %.1f huge %.1f\n", resident_peak_mib(), before, arrays,
              huge);
  std::FILE* out = std::fopen(costs_path, "wb");
  if (!out) return 1;
  std::fwrite(costs.data(), sizeof(double), costs.size(), out);
  return std::fclose(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "generate") == 0)
    return generate(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  if (argc == 6 && std::strcmp(argv[1], "time") == 0)
    return time_runs(argv[2], std::atoi(argv[3]), argv[4], std::strcmp(argv[5], "advised") == 0);
  std::fprintf(stderr,
               "usage: %s generate <n> <p> <file> | time <file> <runs> <costs> <plain|advised>\n",
               argv[0]);
  return 2;
}
