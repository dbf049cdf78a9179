// zelvar_battery: the bit-for-bit regression battery over the library's entry points.
//
// What it guards: every result of every entry point, bit for bit, on the calls below. Each call
// prints one line, "<case> <outputs>", where every output array appears as name[count]=hash of
// its exact bytes and every output scalar as its exact value (%a, or the integer). The golden
// files in tests/regression/golden/<family>.txt hold these lines as recorded from the library
// before any reshape; the CTest tests regression.battery.<family> rerun the calls and compare.
// The same golden lines must come out of every build: plain and sanitized, GCC and Clang, with
// and without multi-versioned kernels (the project compiles with -ffp-contract=off, and the
// data are made by plain arithmetic, see battery.h).
//
// Usage:
//   zelvar_battery [--family F]...            print the lines (all families, or those named)
//   zelvar_battery --check DIR [--family F]   compare with DIR/<family>.txt; prints every
//                                             changed, missing and new case; exit 1 if any
//   zelvar_battery --write DIR [--family F]   record DIR/<family>.txt: new cases are added,
//                                             existing lines are kept only if unchanged (a changed
//                                             case is refused unless --accept-changes is given)
//   zelvar_battery --list                     the registered families
//
// Adding cases, for a new entry point or a new family:
//   1. Put the calls in tests/regression/battery_<family>.cpp, opening with
//        BATTERY_FAMILY(<family>) { ... sink.emit("<entry>_/<case>", record); ... }
//      Case names start with the entry point's name. Include only "frame/entry_points.h" for
//      the library (the battery sees the public boundary, nothing internal) and battery.h or
//      model_scenarios.h for the data and the records; record every array and scalar the call
//      may write. The CMake glob picks the file up and registers regression.battery.<family>.
//   2. Record its golden file from the library as it is before a change you want to guard:
//        build/tests/regression/zelvar_battery --write tests/regression/golden --family <family>
//      and commit tests/regression/golden/<family>.txt with the source. New entry points get
//      their own family (their golden is recorded when they land), so the baseline lines of
//      the existing families are never rewritten; adding cases to an existing family with
//      --write keeps its recorded lines and refuses any that changed.
//   3. A case whose result is meant to change (a fault mended) is re-recorded with
//      --write ... --accept-changes, and the commit says which cases changed and why.
// The models' cases come from one scenario table (model_scenarios.h): a new covariance model
// needs only a ModelCalls row with its five shims and array sizes.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "battery.h"

namespace {

struct Lines : battery::Sink {
  std::vector<std::string> names;
  std::map<std::string, std::string> line_of;
  bool duplicate = false;
  void emit(const std::string& case_name, const battery::Record& record) override {
    if (line_of.count(case_name)) {
      std::fprintf(stderr, "duplicate case name %s\n", case_name.c_str());
      duplicate = true;
      return;
    }
    names.push_back(case_name);
    line_of[case_name] = case_name + record.fields();
  }
};

struct Golden {
  bool found = false;
  std::vector<std::string> header;  // comment lines, kept on rewrite
  std::vector<std::string> names;
  std::map<std::string, std::string> line_of;
};

Golden read_golden(const std::string& path) {
  Golden golden;
  std::ifstream in(path);
  if (!in) return golden;
  golden.found = true;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      golden.header.push_back(line);
      continue;
    }
    const std::string name = line.substr(0, line.find(' '));
    golden.names.push_back(name);
    golden.line_of[name] = line;
  }
  return golden;
}

int check(const battery::Family& family, const Lines& now, const std::string& dir) {
  const std::string path = dir + "/" + family.name + ".txt";
  const Golden golden = read_golden(path);
  if (!golden.found) {
    std::printf("%s: no golden file %s (record it with --write)\n", family.name, path.c_str());
    return 1;
  }
  int changed = 0, missing = 0, added = 0;
  for (const std::string& name : golden.names) {
    const auto it = now.line_of.find(name);
    if (it == now.line_of.end()) {
      std::printf("missing %s\n  golden: %s\n", name.c_str(), golden.line_of.at(name).c_str());
      ++missing;
    } else if (it->second != golden.line_of.at(name)) {
      std::printf("changed %s\n  golden: %s\n  now:    %s\n", name.c_str(),
                  golden.line_of.at(name).c_str(), it->second.c_str());
      ++changed;
    }
  }
  for (const std::string& name : now.names)
    if (!golden.line_of.count(name)) {
      std::printf("new %s (not in the golden file)\n  now:    %s\n", name.c_str(),
                  now.line_of.at(name).c_str());
      ++added;
    }
  std::printf("%s: %zu cases, %d changed, %d missing, %d new\n", family.name, now.names.size(),
              changed, missing, added);
  return changed + missing + added == 0 ? 0 : 1;
}

int write(const battery::Family& family, const Lines& now, const std::string& dir,
          bool accept_changes) {
  const std::string path = dir + "/" + family.name + ".txt";
  const Golden golden = read_golden(path);
  int refused = 0, added = 0, changed = 0;
  for (const std::string& name : now.names) {
    const auto it = golden.line_of.find(name);
    if (it == golden.line_of.end()) {
      ++added;
    } else if (it->second != now.line_of.at(name)) {
      ++changed;
      if (!accept_changes) {
        std::printf(
            "refused %s: its line differs from the recorded one\n  golden: %s\n"
            "  now:    %s\n",
            name.c_str(), it->second.c_str(), now.line_of.at(name).c_str());
        ++refused;
      }
    }
  }
  if (refused) {
    std::printf("%s: nothing written; %d recorded cases changed (--accept-changes to re-record)\n",
                family.name, refused);
    return 1;
  }
  std::ofstream out(path);
  if (golden.header.empty())
    out << "# " << family.name
        << ": one line per call, recorded by zelvar_battery --write (see battery_main.cpp)\n";
  for (const std::string& line : golden.header) out << line << '\n';
  for (const std::string& name : now.names) out << now.line_of.at(name) << '\n';
  if (!out) {
    std::printf("%s: cannot write %s\n", family.name, path.c_str());
    return 1;
  }
  std::printf("%s: wrote %s (%zu cases, %d new, %d re-recorded)\n", family.name, path.c_str(),
              now.names.size(), added, changed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string check_dir, write_dir;
  std::set<std::string> selected;
  bool accept_changes = false, list = false;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--check" && a + 1 < argc) {
      check_dir = argv[++a];
    } else if (arg == "--write" && a + 1 < argc) {
      write_dir = argv[++a];
    } else if (arg == "--family" && a + 1 < argc) {
      selected.insert(argv[++a]);
    } else if (arg == "--accept-changes") {
      accept_changes = true;
    } else if (arg == "--list") {
      list = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--check DIR | --write DIR [--accept-changes]] [--family F]... "
                   "| --list\n",
                   argv[0]);
      return 2;
    }
  }
  int status = 0;
  std::set<std::string> known;
  for (const battery::Family& family : battery::families()) {
    known.insert(family.name);
    if (list) {
      std::printf("%s\n", family.name);
      continue;
    }
    if (!selected.empty() && !selected.count(family.name)) continue;
    Lines now;
    family.run(now);
    if (now.duplicate) status = 1;
    if (!check_dir.empty()) {
      status |= check(family, now, check_dir);
    } else if (!write_dir.empty()) {
      status |= write(family, now, write_dir, accept_changes);
    } else {
      for (const std::string& name : now.names) std::printf("%s\n", now.line_of.at(name).c_str());
    }
  }
  for (const std::string& name : selected)
    if (!known.count(name)) {
      std::fprintf(stderr, "no family %s\n", name.c_str());
      status = 1;
    }
  return status;
}
