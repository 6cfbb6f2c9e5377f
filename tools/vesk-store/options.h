// The command line of vesk-store and the accounts file.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "auth.h"
#include "common/error.h"
#include "faults.h"

namespace veskfs::store {

struct Options {
  std::vector<std::string> listen;  // "127.0.0.1:9000" when none given
  bool memory = false;
  std::string data_dir;  // DefaultDataDir() when neither --memory nor --data
  std::vector<Account> accounts;
  std::vector<std::pair<std::string, std::string>> buckets;  // bucket, owner's public key
  uint64_t blk_size = 4194304;
  std::string admin;
  std::vector<FaultSpec> faults;
  uint32_t log_level = 4;
  int idle_timeout_s = 120;
  std::string tls_cert;  // PEM certificate chain; with tls_key, the listeners speak TLS
  std::string tls_key;
  int64_t max_clock_skew_s = 900;  // 0: the Date of signed requests is not checked
  bool help = false;
};

// Parses argv (reading --accounts files). The private key of every --account argument is
// overwritten in argv afterwards, so that it does not stay readable in the process list.
Result<Options> ParseArgs(int argc, char** argv);
std::string HelpText();
// $XDG_DATA_HOME/vesk-store, else $HOME/.local/share/vesk-store.
std::string DefaultDataDir();

}  // namespace veskfs::store
