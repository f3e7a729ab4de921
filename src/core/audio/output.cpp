/*
 * Implements the two byte sinks that encoders append to and patch, one in memory and one on disk.
 * FileSink gathers writes in a buffer and sends them to a ".part" file, and commit() renames that
 * file to the final path once it is complete. Without a commit the destructor deletes the partial
 * file, so an interrupted encoding does not replace an existing one.
 */
#include "audio/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "audio/tag_set.h"

namespace kelvora::audio {

namespace {

constexpr size_t kFileBuffer = size_t{1} << 20;

[[noreturn]] void failWith(int err) { throw AudioError(std::strerror(err)); }

// Loops because the system may accept fewer bytes than asked. A positioned write leaves the file
// position alone, so later appends continue at the end.
void writeAll(int fd, std::string_view bytes, uint64_t offset, bool positioned) {
  while (!bytes.empty()) {
    ssize_t n = positioned ? ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset))
                           : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failWith(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
}

}  // namespace

void StringSink::patch(uint64_t offset, std::string_view bytes) {
  if (offset + bytes.size() > bytes_.size()) throw AudioError("encoding failed");
  std::memcpy(bytes_.data() + offset, bytes.data(), bytes.size());
}

FileSink::FileSink(std::string path) : path_(std::move(path)), part_(path_ + ".part") {
  const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // The error is not examined here; a missing directory makes open() below fail and report it.
    std::filesystem::create_directories(parent, ec);
  }
  fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) failWith(errno);
  buffer_.reserve(kFileBuffer);
}

FileSink::~FileSink() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(part_.c_str());
  }
}

void FileSink::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kFileBuffer) {
    flush();
    // Large blocks skip the buffer; the flush before keeps them in order.
    if (bytes.size() >= kFileBuffer) {
      writeAll(fd_, bytes, 0, false);
      written_ += bytes.size();
      return;
    }
  }
  buffer_ += bytes;
}

void FileSink::patch(uint64_t offset, std::string_view bytes) {
  if (offset + bytes.size() > size()) throw AudioError("encoding failed");
  // The part still in the buffer is patched there, the rest in the file.
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint64_t at = offset + i;
    // With 100 bytes written, a 5-byte patch at 98 puts its last three bytes at buffer positions 0
    // to 2 and its first two in the file.
    if (at >= written_) buffer_[static_cast<size_t>(at - written_)] = bytes[i];
  }
  if (offset < written_) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), written_ - offset));
    writeAll(fd_, bytes.substr(0, n), offset, true);
  }
}

void FileSink::flush() {
  writeAll(fd_, buffer_, 0, false);
  written_ += buffer_.size();
  buffer_.clear();
}

void FileSink::commit() {
  // If this throws, fd_ is still open and the destructor cleans up.
  flush();
  if (::close(fd_) != 0) {
    // Saved first, because unlink() may overwrite errno.
    const int err = errno;
    fd_ = -1;
    ::unlink(part_.c_str());
    failWith(err);
  }
  // Tells the destructor that there is nothing left to close or delete.
  fd_ = -1;
  if (::rename(part_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(part_.c_str());
    failWith(err);
  }
}

}  // namespace kelvora::audio
