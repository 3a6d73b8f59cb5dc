/*
 * Writes an output so that its final name shows either the old content or the complete new one.
 * Data passes from a stdio stream through write_cookie() into a temporary file beside the target,
 * and commit() flushes, syncs, closes and renames it. Without a commit the destructor discards the
 * temporary and leaves the target as it was. Devices and pipes cannot be replaced this way and are
 * written directly.
 */
#include "files/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim::files {

namespace {

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string follow_links(std::string path) {
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buffer[4096];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return path;
    const std::string link(buffer, static_cast<std::size_t>(n));
    // A relative link counts from the directory that holds it: "a/link" pointing to "b/x" becomes
    // "a/b/x".
    path = link[0] == '/' ? link : directory_of(path) + "/" + link;
  }
  return path;  // a loop: opening it reports ELOOP
}

namespace {

mode_t new_file_mode() {
  // The mask can only be read by setting it, so the second call puts it back. With a mask of 022
  // the result is 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

OutputFile::OutputFile(std::string label, const std::string& path)
    : label_(std::move(label)), target_(follow_links(path)) {
  struct stat existing;
  const bool exists = stat(target_.c_str(), &existing) == 0;
  // The destructor does not run when a constructor throws, so fail() does the cleaning up itself.
  if (exists && S_ISDIR(existing.st_mode)) fail("cannot create the file", EISDIR);
  if (exists && !S_ISREG(existing.st_mode)) {
    fd_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) fail("cannot open it for writing", errno);
  } else {
    const auto slash = target_.rfind('/');
    const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    // The temporary must share the target's directory, because rename() does not cross file
    // systems. "out/run.vcd" gives "out/.run.vcd." and six characters that mkostemp fills in.
    std::string pattern = directory_of(target_) + "/." + name + ".XXXXXX";
    fd_ = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) fail("cannot create the file", errno);
    temporary_ = pattern;
    // The new file takes the place of the old one: its permissions and, where allowed,
    // its owner; a file new to the directory gets what creating it would have given.
    if (exists) {
      (void)!fchown(fd_, existing.st_uid, existing.st_gid);
      // The mode comes after the owner, since changing the owner can clear the set-user-ID and
      // set-group-ID bits.
      fchmod(fd_, existing.st_mode & 07777);
    } else {
      fchmod(fd_, new_file_mode());
    }
  }
  // The stream keeps a pointer to this object, which must therefore stay at its address while the
  // stream is open.
  stream_ = fopencookie(this, "w", {nullptr, &OutputFile::write_cookie, &OutputFile::seek_cookie, nullptr});
  if (!stream_) {
    // Saved first, because discard() makes system calls that may change errno.
    const int error = errno;
    discard();
    fail("cannot create the file", error);
  }
  std::setvbuf(stream_, nullptr, _IOFBF, 1 << 18);
}

OutputFile::~OutputFile() { discard(); }

ssize_t OutputFile::write_cookie(void* cookie, const char* data, std::size_t size) {
  auto* self = static_cast<OutputFile*>(cookie);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(self->fd_, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // The first error is kept, as later ones may only follow from it. A write of 0 bytes sets no
      // errno and counts as EIO.
      if (self->write_error_ == 0) self->write_error_ = n < 0 ? errno : EIO;
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
  }
  // The disk takes the file while the run goes on: the sync before the rename then
  // waits for the last piece only, not for the whole file at the end.
  self->unqueued_ += done;
  if (!self->temporary_.empty() && self->unqueued_ >= kWriteBackBytes) {
    (void)sync_file_range(self->fd_, 0, 0, SYNC_FILE_RANGE_WRITE);  // 0, 0: the whole file
    self->unqueued_ = 0;
  }
  return static_cast<ssize_t>(done);
}

int OutputFile::seek_cookie(void* cookie, off64_t* offset, int whence) {
  // stdio expects the resulting absolute position back in *offset, whichever base the caller used.
  const off64_t at = lseek64(static_cast<OutputFile*>(cookie)->fd_, *offset, whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

void OutputFile::commit() {
  if (!stream_) throw std::logic_error(label_ + ": committed twice");
  const bool flushed = std::fflush(stream_) == 0;
  // Taken before fclose() can overwrite errno.
  const int flush_error = errno;
  std::fclose(stream_);  // the cookie has no close: the descriptor stays ours
  stream_ = nullptr;
  if (write_error_ != 0 || !flushed) fail("cannot write the file", write_error_ ? write_error_ : flush_error);
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!temporary_.empty() && fsync(fd_) != 0) fail("cannot write the file", errno);
  const int fd = fd_;
  // Given up before close(), so that discard() does not close the same number again if close()
  // fails.
  fd_ = -1;
  if (close(fd) != 0) fail("cannot write the file", errno);
  if (temporary_.empty()) return;
  if (rename(temporary_.c_str(), target_.c_str()) != 0) fail("cannot put the file in place", errno);
  // The temporary name no longer exists; clearing it keeps the destructor from trying to unlink
  // it.
  temporary_.clear();
}

void OutputFile::discard() {
  // The stream goes first, because closing it flushes the buffer through write_cookie(), which
  // needs fd_ open. Every member is reset, so a second call does nothing.
  if (stream_) std::fclose(stream_);
  stream_ = nullptr;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
}

// Does not return. The error comes in as a number because the cleanup may change errno before the
// message is built.
void OutputFile::fail(const std::string& what, int error) {
  discard();
  throw std::runtime_error(label_ + ": " + what + ": " + std::strerror(error));
}

}  // namespace sim::files
