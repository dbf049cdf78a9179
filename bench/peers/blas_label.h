// Names the BLAS this process has actually loaded, as one token for the peer tables: the file
// behind the mapped BLAS library (Debian's alternatives and LD_LIBRARY_PATH decide which one a
// process gets, so the link line alone does not tell), with OpenBLAS's own version string and
// thread count and the core whose kernels it runs when it is OpenBLAS, e.g.
// "openblas-0.3.21/1thr/Cooperlake" or "reference:libblas.so.3.11.0".
#ifndef ZELVAR_BENCH_PEERS_BLAS_LABEL_H
#define ZELVAR_BENCH_PEERS_BLAS_LABEL_H

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

inline std::string loaded_blas() {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return "unknown";
  std::string found;
  char line[4096];
  while (std::fgets(line, sizeof line, maps)) {
    std::string text(line);
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) continue;
    std::string path = text.substr(slash);
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    const std::string base = path.substr(path.rfind('/') + 1);
    if (base.find("blas") == std::string::npos || base.find("cblas") != std::string::npos) continue;
    found = path;
    if (base.find("openblas") != std::string::npos) break;
  }
  std::fclose(maps);
  if (found.empty()) return "none";
  if (found.find("openblas") == std::string::npos)
    return "reference:" + found.substr(found.rfind('/') + 1);
  std::string label = "openblas";
  if (void* handle = dlopen(found.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    using Config = char*();
    using Threads = int();
    if (auto* config = reinterpret_cast<Config*>(dlsym(handle, "openblas_get_config"))) {
      // "OpenBLAS 0.3.21 DYNAMIC_ARCH ..." : keep the version.
      std::string text = config();
      const std::size_t space = text.find(' ');
      if (space != std::string::npos)
        label += "-" + text.substr(space + 1, text.find(' ', space + 1) - space - 1);
    }
    if (auto* threads = reinterpret_cast<Threads*>(dlsym(handle, "openblas_get_num_threads")))
      label += "/" + std::to_string(threads()) + "thr";
    // The kernels it runs: the machine's own unless OPENBLAS_CORETYPE names another core.
    if (auto* core = reinterpret_cast<Config*>(dlsym(handle, "openblas_get_corename")))
      label += std::string("/") + core();
    dlclose(handle);
  }
  return label;
}

#endif  // ZELVAR_BENCH_PEERS_BLAS_LABEL_H
