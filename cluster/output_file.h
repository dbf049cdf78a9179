// Output files of zelvar02-cluster that are written whole or not at all.
//
// A file is written to a temporary name in the target's own directory and renamed over the
// target only once every byte has been handed to the system and the close succeeded. rename()
// within one directory is atomic, so a reader (or a crash, or a full disk) sees either the old
// file or the complete new one, never a mix, and a failure leaves no temporary file behind.
// Targets that are not regular files (a terminal, a pipe, /dev/null) are written in place: they
// hold nothing that could be lost, and renaming over a device node would replace the device.
#ifndef ZELVAR_CLUSTER_OUTPUT_FILE_H
#define ZELVAR_CLUSTER_OUTPUT_FILE_H

#include <cstdio>
#include <string>
#include <vector>

namespace zelvar::cluster {

class OutputFile {
 public:
  /// Opens the temporary file for `path` (or `path` itself when it is not a regular file).
  /// On failure the object is false and errno says why.
  explicit OutputFile(std::string path);
  /// Without a successful commit(), the temporary file is closed and removed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  explicit operator bool() const { return file_ != nullptr; }
  std::FILE* get() const { return file_; }
  const std::string& path() const { return path_; }

  /// Flushes, checks the stream's error state, closes and renames over the target. Returns
  /// false with errno set when any step failed; the target is then as it was before.
  bool commit();

 private:
  bool attach(int fd);
  void discard();

  std::string path_;       // as given, for messages
  std::string target_;     // what is replaced: path_, or the file a symbolic link names
  std::string temporary_;  // empty when writing in place
  std::FILE* file_ = nullptr;
  int fd_ = -1;
  int error_ = 0;  // errno of the first failed write or close
};

/// An output as the command line names it: the option ("-o", "--json", ...) and the path.
struct OutputName {
  std::string option;
  std::string path;
};

/// Checks, before anything is read or written, that no output would destroy data the run
/// needs or writes: an output that is the input file (the same device and inode, so through
/// "./", symbolic and hard links too; for "-", the file standard input was redirected from),
/// two outputs that are one file, or an output that is the file standard output was redirected
/// to. Outputs with an empty path are not given. Returns an empty string, or one line naming the
/// conflict. /dev/null may be named any number of times.
std::string output_conflict(const std::string& input, const std::vector<OutputName>& outputs);

/// Flushes standard output (C's stdio; C++'s streams are synchronized with it) and keeps the
/// cause of a failure for standard_output_problem(): stdio drops a block it could not write, so
/// the flush right after a report is where its cause is still known.
void flush_standard_output();

/// Writes text to standard output and flushes it, keeping the cause of a failure as
/// flush_standard_output does: a text longer than stdio's buffer is written inside the call,
/// where the failure's cause is seen.
void write_standard_output(const std::string& text);

/// Flushes standard output, C's and C++'s, and checks both for a write that failed at any time
/// during the run. Returns an empty string, or one line saying what went wrong.
std::string standard_output_problem();

}  // namespace zelvar::cluster

#endif  // ZELVAR_CLUSTER_OUTPUT_FILE_H
