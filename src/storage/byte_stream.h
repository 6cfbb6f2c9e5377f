// Byte streams that carry object contents across the storage interface: upload bodies are
// read once to their end, download bodies are read straight into the caller's buffers.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace veskfs {

// A source of bytes, read from start to end by one thread at a time.
class Reader {
 public:
  virtual ~Reader() = default;

  // Copies up to n bytes into dst and returns how many; 0 with no error is the end of the
  // stream (a reader never returns 0 bytes before its end when n > 0).
  virtual Result<size_t> Read(char* dst, size_t n) = 0;

  // The unread bytes when the stream already holds them in memory, so that an upload can
  // send them without a copy; nullopt for real streams. Does not consume them.
  virtual std::optional<std::string_view> InMemory() const { return std::nullopt; }
};

// A stream that holds a resource (a connection) until it is closed. The destructor closes
// it too; Close may be called more than once.
class ReadCloser : public Reader {
 public:
  virtual void Close() = 0;
};

// The empty stream: every read is the end. Used as the body of zero-length objects
// (directory markers, metadata-only copies).
class NullBuf final : public Reader {
 public:
  Result<size_t> Read(char*, size_t) override { return {}; }
  std::optional<std::string_view> InMemory() const override { return std::string_view(); }
};

// A stream over bytes the caller keeps alive for the reader's life.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string_view bytes) : rest_(bytes) {}
  Result<size_t> Read(char* dst, size_t n) override {
    size_t k = n < rest_.size() ? n : rest_.size();
    if (k > 0) std::memcpy(dst, rest_.data(), k);
    rest_.remove_prefix(k);
    return {k, {}};
  }
  std::optional<std::string_view> InMemory() const override { return rest_; }

 private:
  std::string_view rest_;
};

// Reads r to its end. The first read error ends the call with that error.
Result<std::string> ReadAll(Reader& r);

}  // namespace veskfs
