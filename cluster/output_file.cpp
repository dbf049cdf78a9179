// Whole-or-nothing output files: a temporary file beside the target, renamed over it at the end.
#include "cluster/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

namespace zelvar::cluster {

namespace {

// Six letters for a temporary name: the process id, a clock and a counter mixed by SplitMix64,
// so that two runs writing the same target at once, and two files of one run, draw different
// names; O_EXCL settles any collision that remains.
std::string suffix(unsigned attempt) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint64_t x =
      static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(attempt) << 40) ^ reinterpret_cast<std::uintptr_t>(&attempt);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  std::string s(6, 'a');
  for (char& c : s) {
    c = kLetters[x % (sizeof kLetters - 1)];
    x /= sizeof kLetters - 1;
  }
  return s;
}

// What a path names, for comparing two paths: the device and inode of an existing file, or else
// the name it would be created under, its directory resolved (so "a/../b.csv", "./b.csv" and
// "b.csv" agree).
struct Identity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;

  explicit Identity(const struct stat& status)
      : exists(true), device(status.st_dev), inode(status.st_ino) {}
  explicit Identity(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
      exists = true;
      device = status.st_dev;
      inode = status.st_ino;
      return;
    }
    const auto slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char* resolved = ::realpath(directory.c_str(), nullptr);
    name = (resolved ? std::string(resolved) : directory) + "/" + base;
    std::free(resolved);
  }
  bool same(const Identity& other) const {
    if (exists != other.exists) return false;
    return exists ? device == other.device && inode == other.inode : name == other.name;
  }
};

}  // namespace

std::string output_conflict(const std::string& input, const std::vector<OutputName>& outputs) {
  // "-" is standard input, and when that was redirected from a file ("- -o data.csv <
  // data.csv"), the file it reads is the one to protect: its identity comes from the
  // descriptor, not from a path named "-".
  const bool standard_input = input == "-";
  struct stat status {};
  const bool input_is_file =
      (standard_input ? ::fstat(STDIN_FILENO, &status) : ::stat(input.c_str(), &status)) == 0 &&
      S_ISREG(status.st_mode);
  const Identity source = standard_input ? Identity(status) : Identity(input);
  struct stat out {};
  const bool stdout_is_file = ::fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode);
  const Identity null_device("/dev/null");
  std::vector<std::pair<const OutputName*, Identity>> seen;
  for (const OutputName& output : outputs) {
    if (output.path.empty()) continue;
    const Identity target(output.path);
    const std::string named = output.option + " '" + output.path + "'";
    if (input_is_file && target.same(source))
      return named + ": that is the input file; refusing to overwrite it";
    if (stdout_is_file && target.exists && target.device == out.st_dev &&
        target.inode == out.st_ino)
      return named + ": that is the file standard output goes to; give another";
    if (null_device.exists && target.same(null_device)) continue;
    for (const auto& [earlier, identity] : seen)
      if (target.same(identity))
        return named + ": the same file as " + earlier->option + " '" + earlier->path +
               "'; give each output its own file";
    seen.emplace_back(&output, target);
  }
  return "";
}

namespace {
int standard_output_error = 0;  // errno of the first failed flush of standard output
}  // namespace

void flush_standard_output() {
  errno = 0;
  if (std::fflush(stdout) != 0 && standard_output_error == 0)
    standard_output_error = errno != 0 ? errno : EIO;
}

void write_standard_output(const std::string& text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && standard_output_error == 0)
    standard_output_error = errno != 0 ? errno : EIO;
  flush_standard_output();
}

std::string standard_output_problem() {
  std::cout.flush();
  flush_standard_output();
  if (standard_output_error == 0 && !std::ferror(stdout) && std::cout.good()) return "";
  return std::string("standard output: cannot write") +
         (standard_output_error != 0 ? std::string(": ") + std::strerror(standard_output_error)
                                     : std::string(": a write failed"));
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)), target_(path_) {
  struct stat existing {};
  const bool exists = ::stat(path_.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) attach(fd);
    return;
  }
  // A file that may not be written stays so, as for a plain create: the rename alone would
  // need only the directory's permission.
  if (exists && ::access(path_.c_str(), W_OK) != 0) return;
  // A symbolic link stays a link: the file it names is the one replaced, as a plain create
  // would have written through the link.
  struct stat link {};
  if (exists && ::lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* resolved = ::realpath(path_.c_str(), nullptr)) {
      target_ = resolved;
      std::free(resolved);
    }
  }
  const auto slash = target_.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
  // The name is cut so that the temporary name fits wherever the target's name does.
  const std::string name =
      (slash == std::string::npos ? target_ : target_.substr(slash + 1)).substr(0, 200);
  for (unsigned attempt = 0; attempt < 64; ++attempt) {
    temporary_ = directory + "." + name + "." + suffix(attempt);
    // 0666 less the umask, as fopen(path, "w") creates a new file; an existing target's mode
    // and owner carry over (the owner only where the process may give it away).
    const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    if (exists) {
      if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        // Not the owner's to give: the file belongs to whoever writes it, as after a remove.
      }
      ::fchmod(fd, existing.st_mode & 07777);
    }
    if (attach(fd)) return;
    const int error = errno;
    ::unlink(temporary_.c_str());
    errno = error;
    break;
  }
  if (errno == EEXIST) errno = EAGAIN;  // 64 names taken: give up rather than loop
  temporary_.clear();
}

// The stream writes through these two functions rather than stdio's own, so that the first
// failure's cause is kept: stdio drops a large block that failed part way, and a later flush
// then succeeds with nothing to write, leaving only a bare error flag.
bool OutputFile::attach(int fd) {
  static const cookie_io_functions_t kFunctions = {
      nullptr,
      [](void* cookie, const char* data, std::size_t size) -> ssize_t {
        auto* self = static_cast<OutputFile*>(cookie);
        std::size_t done = 0;
        while (done < size) {
          const ssize_t wrote = ::write(self->fd_, data + done, size - done);
          if (wrote < 0 && errno == EINTR) continue;
          if (wrote <= 0) {
            if (self->error_ == 0) self->error_ = wrote < 0 ? errno : EIO;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
          }
          done += static_cast<std::size_t>(wrote);
        }
        return static_cast<ssize_t>(done);
      },
      nullptr,
      [](void* cookie) -> int {
        auto* self = static_cast<OutputFile*>(cookie);
        const int result = ::close(std::exchange(self->fd_, -1));
        if (result != 0 && self->error_ == 0) self->error_ = errno;
        return result;
      }};
  fd_ = fd;
  file_ = ::fopencookie(this, "w", kFunctions);
  if (file_ == nullptr) {
    const int error = errno;
    ::close(std::exchange(fd_, -1));
    errno = error;
    return false;
  }
  return true;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  const int error = errno;
  if (file_ != nullptr) std::fclose(std::exchange(file_, nullptr));
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  errno = error;
}

bool OutputFile::commit() {
  if (file_ == nullptr) {
    errno = EBADF;
    return false;
  }
  // fclose flushes; error_ holds the first failure of any write or of the close itself.
  const bool clean = !std::ferror(file_);
  std::fclose(std::exchange(file_, nullptr));
  int error = error_;
  if (error == 0 && !clean) error = EIO;
  if (error == 0 && !temporary_.empty() && std::rename(temporary_.c_str(), target_.c_str()) != 0)
    error = errno;
  if (error != 0) {
    discard();
    errno = error;
    return false;
  }
  temporary_.clear();
  return true;
}

}  // namespace zelvar::cluster
