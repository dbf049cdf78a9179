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

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)), target_(path_) {
  struct stat existing {};
  const bool exists = ::stat(path_.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) attach(fd);
    return;
  }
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
