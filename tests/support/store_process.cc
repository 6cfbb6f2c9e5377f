#include "support/store_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

namespace veskfs::testing {
namespace {

std::string RandomToken(size_t n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kChars[rd() % (sizeof kChars - 1)];
  return out;
}

uint16_t PortOf(const std::string& address) {
  return static_cast<uint16_t>(std::atoi(address.substr(address.rfind(':') + 1).c_str()));
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Waits until the child has exited; returns its wait status, or -1 when it did not in time.
int WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return 0;
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

StoreProcess::StoreProcess() : StoreProcess(Options{}) {}

StoreProcess::StoreProcess(Options options)
    : options_(std::move(options)),
      access_key_("AK" + RandomToken(16)),
      secret_key_(RandomToken(32)) {
  error_ = Start();
}

StoreProcess::~StoreProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (WaitFor(pid_, std::chrono::seconds(10)) == -1) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

Error StoreProcess::Start() {
  if (pid_ > 0) return Error::New("vesk-store is running already");
  const char* bin = std::getenv("VESK_STORE_BIN");
  if (bin == nullptr || *bin == '\0') return error_ = Error::New("VESK_STORE_BIN is not set");
  bool on_disk = false;
  for (const auto& a : options_.extra_args) on_disk = on_disk || a == "--data";
  std::vector<std::string> args = {bin,
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(port_),
                                   "--admin",
                                   "127.0.0.1:" + std::to_string(admin_port_),
                                   "--account",
                                   access_key_ + ":" + secret_key_,
                                   "--bucket",
                                   options_.bucket};
  if (!on_disk) args.push_back("--memory");
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return error_ = Error::Format("pipe: {}", std::strerror(errno));
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return error_ = Error::Format("fork: {}", std::strerror(errno));
  }
  if (pid == 0) {  // only async-signal-safe calls until exec
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    dup2(fds[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  pid_ = pid;
  stdout_fd_ = fds[0];

  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{stdout_fd_, POLLIN, 0};
    char buf[512];
    ssize_t n = 0;
    if (left.count() > 0 && poll(&p, 1, static_cast<int>(left.count())) > 0) {
      n = read(stdout_fd_, buf, sizeof buf);
    }
    if (n <= 0) {
      Stop();
      return error_ = Error::Format("vesk-store ({}) gave no ready line", bin);
    }
    line.append(buf, n);
  }
  line.resize(line.find('\n'));
  std::istringstream words(line);
  std::string word;
  bool listen_seen = false;
  while (words >> word) {
    if (word.rfind("listen=", 0) == 0 && !listen_seen) {
      port_ = PortOf(word);
      listen_seen = true;
    } else if (word.rfind("admin=", 0) == 0) {
      admin_port_ = PortOf(word);
    }
  }
  if (line.rfind("vesk-store ready", 0) != 0 || port_ == 0 || admin_port_ == 0) {
    Stop();
    return error_ = Error::Format("unexpected ready line \"{}\"", line);
  }
  return error_ = Error();
}

Error StoreProcess::Stop() {
  if (pid_ <= 0) return {};
  kill(pid_, SIGTERM);
  int status = WaitFor(pid_, std::chrono::seconds(10));
  if (status == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error::Format("vesk-store ended with wait status {}", status);
  }
  return {};
}

Error StoreProcess::Restart() {
  if (Error e = Stop()) return e;
  return Start();
}

Result<std::string> StoreProcess::Admin(const std::string& method, const std::string& path,
                                        const std::string& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {{}, Error::New("curl_easy_init failed")};
  std::string url = "http://" + admin_address() + path, reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (!body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK)
    return {{}, Error::Format("admin {} {}: {}", method, path, curl_easy_strerror(rc))};
  if (status >= 300) return {{}, Error::Format("admin {} {}: {} {}", method, path, status, reply)};
  return {reply, {}};
}

Result<int> StoreProcess::AddFault(const std::string& spec) {
  return AddFaultJson(nlohmann::json{{"spec", spec}}.dump());
}

Result<int> StoreProcess::AddFaultJson(const std::string& json) {
  auto r = Admin("POST", "/faults", json);
  if (!r.ok()) return {0, r.err};
  auto j = nlohmann::json::parse(r.value, nullptr, false);
  if (!j.is_object() || !j.contains("id")) return {0, Error::Format("bad reply {}", r.value)};
  return {j["id"].get<int>(), {}};
}

Error StoreProcess::ClearFaults() { return Admin("DELETE", "/faults", "").err; }

Error StoreProcess::ResetStats() { return Admin("DELETE", "/stats", "").err; }

Result<std::string> StoreProcess::StatsJson() { return Admin("GET", "/stats", ""); }

Result<int64_t> StoreProcess::Count(const std::string& operation, int status) {
  auto r = StatsJson();
  if (!r.ok()) return {0, r.err};
  auto j = nlohmann::json::parse(r.value, nullptr, false);
  if (!j.is_object()) return {0, Error::Format("bad stats {}", r.value)};
  const auto& requests = j["requests"];
  if (!requests.contains(operation)) return {0, {}};
  int64_t n = 0;
  for (const auto& [code, count] : requests[operation].items()) {
    if (status == 0 || code == std::to_string(status)) n += count.get<int64_t>();
  }
  return {n, {}};
}

}  // namespace veskfs::testing
