// Where the writers put the bytes of a file: a string in memory, or a file on disk that takes
// its name only when complete. Writers write front to back and patch, once the stream has
// ended, the few fields they can only know then (lengths, sample counts).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvora::audio {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  /// Appends bytes at the end.
  virtual void write(std::string_view bytes) = 0;
  /// Overwrites bytes already written, starting at `offset`; the range must lie inside them.
  virtual void patch(uint64_t offset, std::string_view bytes) = 0;
  /// Bytes written so far.
  virtual uint64_t size() const = 0;
};

/// Collects the bytes in memory.
class StringSink : public ByteSink {
 public:
  void reserve(size_t bytes) { bytes_.reserve(bytes); }
  void write(std::string_view bytes) override { bytes_ += bytes; }
  void patch(uint64_t offset, std::string_view bytes) override;
  uint64_t size() const override { return bytes_.size(); }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

/// Writes "<path>.part" (parent folders created) through a buffer of its own, and renames it
/// to `path` on commit(). A sink destroyed without commit() removes its partial file, so a
/// failed encode leaves nothing behind. Failures throw AudioError with the system's message.
class FileSink : public ByteSink {
 public:
  explicit FileSink(std::string path);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void write(std::string_view bytes) override;
  void patch(uint64_t offset, std::string_view bytes) override;
  uint64_t size() const override { return written_ + buffer_.size(); }
  /// Flushes, closes and gives the file its final name.
  void commit();

 private:
  void flush();

  std::string path_;
  std::string part_;
  int fd_ = -1;
  std::string buffer_;
  uint64_t written_ = 0;
};

}  // namespace kelvora::audio
