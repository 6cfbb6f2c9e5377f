#include "common/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace veskfs {

namespace {
const std::string& NilText() {
  static const std::string* nil = new std::string("<nil>");
  return *nil;
}
}  // namespace

Error Error::Make(std::string message, int sys_errno) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), sys_errno}));
}

Error Error::New(std::string message) { return Make(std::move(message), 0); }

const std::string& Error::message() const { return rep_ ? rep_->message : NilText(); }

Error SysError(int errnum) {
  static std::mutex mu;
  static auto* values = new std::map<int, Error>();
  std::lock_guard<std::mutex> lock(mu);
  auto it = values->find(errnum);
  if (it != values->end()) return it->second;
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  Error e = Error::Make(std::move(text), errnum);
  values->emplace(errnum, e);
  return e;
}

const Error ErrEEXIST = Error::New("file exists");
const Error ErrEINVAL = Error::New("invalid argument");
const Error ErrEIO = Error::New("input/output error");
const Error ErrENOATTR = Error::New("no data available");
const Error ErrENOENT = Error::New("no such file or directory");
const Error ErrENOSYS = Error::New("function not implemented");
const Error ErrENOTDIR = Error::New("not a directory");
const Error ErrEISDIR = Error::New("is a directory");
const Error ErrENOTEMPTY = Error::New("directory not empty");
const Error ErrPartSize = Error::New("part size err");

}  // namespace veskfs
