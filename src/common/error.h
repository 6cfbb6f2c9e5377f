// Error values: success is an empty value and costs nothing; a failure holds a shared,
// immutable record. Shared values (the errno-like ones below, and system errors made by
// SysError) are single objects compared by identity, never by text.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace veskfs {

class Error {
 public:
  Error() = default;  // no error

  // A new error with its own identity (a store reply, a parse failure, ...).
  static Error New(std::string message);
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when this is an error

  // The text; "<nil>" for no error, as the log lines print it.
  const std::string& message() const;
  // The system errno for values made by SysError, else 0.
  int sys_errno() const { return rep_ ? rep_->sys_errno : 0; }

  // Identity: two errors are equal only when they are the same object (or both empty).
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    int sys_errno = 0;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  static Error Make(std::string message, int sys_errno);
  friend Error SysError(int errnum);

  std::shared_ptr<const Rep> rep_;
};

// The operating system's own error value for errnum (EPERM, ENOTSUP, EISDIR, ...): one
// object per number for the life of the process, with strerror's text in lower case.
Error SysError(int errnum);

// The shared values. Names carry an Err prefix because the plain names are <cerrno> macros.
extern const Error ErrEEXIST;     // "file exists"
extern const Error ErrEINVAL;     // "invalid argument"
extern const Error ErrEIO;        // "input/output error"
extern const Error ErrENOATTR;    // "no data available"
extern const Error ErrENOENT;     // "no such file or directory"
extern const Error ErrENOSYS;     // "function not implemented"
extern const Error ErrENOTDIR;    // "not a directory"
extern const Error ErrEISDIR;     // "is a directory"
extern const Error ErrENOTEMPTY;  // "directory not empty"
extern const Error ErrPartSize;   // "part size err"

// A value or an error, for functions that produce something.
template <typename T>
struct Result {
  T value{};
  Error err;
  bool ok() const { return err.ok(); }
};

}  // namespace veskfs

template <>
struct fmt::formatter<veskfs::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const veskfs::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
