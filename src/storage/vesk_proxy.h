// Endpoint selection: when several service hosts are configured, every request to the store
// goes through one of them, chosen per request among the hosts that currently accept TCP
// connections. Hosts take the endpoint forms ([http://|https://]host[:port], zorb/endpoint.h);
// one without a port is checked on the configured port, by default its scheme's (80, 443).
// Select returns "scheme://host:port": the HTTP client sends plain requests to it as a
// forward proxy and opens https connections to it directly (TLS still verifying the
// bucket's own host name), so each host must serve the store itself.
//
// One task per host keeps its state: it connects (time-out 5 s, TCP keep-alive probes every
// 5 s), marks the host good, then waits on reads of the idle connection, so that a dead host
// fails the read through the keep-alive probes. A host that closes the idle connection (end
// of stream) still counts as reachable. Another task logs the states every 10 s.
//
// Threads: Select and the state getters may be called from any thread; the states are single
// atomics written only by their host's task. init runs once, before any Select.
// The destructor stops every task (interrupting connects, reads and waits) and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/duration.h"

namespace veskfs {

enum EP_STAT : int {
  EP_BAD = 1,   // the last connection attempt or probe failed
  EP_GOOD = 2,  // the last connection attempt succeeded and no probe has failed since
};

class VeskProxy {
 public:
  struct Options {
    int port = 0;      // for hosts that name none; 0: the scheme's. Tests move it.
    bool tls = false;  // hosts without a scheme are https (the endpoint's scheme)
    Nanos connectTimeout = std::chrono::seconds(5);
    Nanos keepAlive = std::chrono::seconds(5);
    // The pause between probes and between connection attempts. The default waits on a
    // condition that the destructor signals; tests may pass a sleep of their own (it must
    // return promptly once stopping() is true).
    std::function<void(Nanos)> sleep;
  };

  VeskProxy();
  explicit VeskProxy(Options options);
  ~VeskProxy();
  VeskProxy(const VeskProxy&) = delete;
  VeskProxy& operator=(const VeskProxy&) = delete;

  // One endpoint per host, in order; each gets its first check on this thread (up to the
  // connect time-out each), then its own task; then the status logger starts.
  void init(const std::vector<std::string>& hosts);

  // The address for one request ("http://host:80", "https://[::1]:9443"), or none when no
  // host is good.
  std::optional<std::string> Select();

  // One round of the status logger: "No.%d veskproxy host:%s is BAD" at info level,
  // "... is GOOD" at debug level.
  void logStates() const;

  size_t size() const { return es.size(); }
  const std::string& host(size_t i) const { return es[i]->host; }
  EP_STAT stat(size_t i) const { return es[i]->stat.load(); }
  // How many times the host's task has set it to s; WaitFor blocks until pred holds (it is
  // tested after every state write) or the time-out passes, and returns pred's last value.
  uint64_t setCount(size_t i, EP_STAT s) const;
  bool WaitFor(const std::function<bool()>& pred, Nanos timeout) const;

  bool stopping() const { return stop_.load(); }

 private:
  struct endpoint {
    std::string host;  // as configured, for the log lines
    std::string scheme = "http";
    std::string name;  // what to resolve: no brackets around an IPv6 address
    std::string addr;  // host:port of Select, brackets kept
    std::atomic<EP_STAT> stat{EP_GOOD};
    std::atomic<uint64_t> bad{0}, good{0};
  };

  void set(endpoint& e, const std::string& host);
  void check(endpoint& e, bool onlyOnce);
  void perf();
  void setStat(endpoint& e, EP_STAT s);
  void pause(Nanos d);
  // Connects; returns the socket or -1 with the error text in err.
  int dial(const endpoint& e, std::string& err);
  // Reads up to 4 bytes: >0 bytes, 0 end of stream, -1 error (text in err) or stopping.
  long probe(int fd, std::string& err);

  const Options options_;
  std::vector<std::unique_ptr<endpoint>> es;  // fixed after init
  std::vector<std::thread> tasks_;

  std::atomic<bool> stop_{false};
  int wakeFd_ = -1;  // eventfd, readable once stopping: interrupts connects and reads
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // signalled on every state write and at stop
};

}  // namespace veskfs
