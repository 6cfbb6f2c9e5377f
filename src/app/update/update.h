// The self-update action: download the latest release from the release bucket, check its
// Ed25519 signature, install it over the program's installed file.
//
// It runs before the settings file is read and before logging starts, so it reports only on
// the console. Its settings come from the environment and nothing is built in: no
// credential, no key, no store host, no bucket.
//
//   VESKFS_UPDATE_ENDPOINT    endpoint of the release bucket ([http://|https://]host[:port],
//                             as the settings file's endpoint: its scheme is the URLs')
//   VESKFS_UPDATE_BUCKET      release bucket
//   VESKFS_UPDATE_ACCESS_KEY  access (public) key of an account that may read the bucket
//   VESKFS_UPDATE_SECRET_KEY  that account's secret (private) key
//   VESKFS_UPDATE_PUBLIC_KEY  Ed25519 public key the releases are signed with
//   VESKFS_UPDATE_OBJECT      release object key; default "veskfs/veskfs"
//   VESKFS_UPDATE_TARGET      installed program; default "/bin/veskfs"
//   VESKFS_UPDATE_CA_FILE     PEM CA bundle for https instead of the system's; optional
//
// The signature is the object at the release key + ".sig". Runs on the start-up thread.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "common/error.h"

namespace veskfs {

struct UpdateSettings {
  std::string endpoint;
  std::string bucket;
  std::string accessKey;
  std::string secretKey;
  std::string releaseKey;  // the Ed25519 public key, raw 32 bytes
  std::string object = "veskfs/veskfs";
  std::string target = "/bin/veskfs";
  std::string caFile;
};

// Reads the settings through `getenv` (an empty value counts as unset). Fails naming the
// first required variable that is missing, or when the public key does not parse.
Result<UpdateSettings> UpdateSettingsFromEnv(const std::function<const char*(const char*)>& getenv);

// A downloaded release with the signature published beside it.
struct Release {
  std::string bytes;
  std::string signature;
};

// Downloads the release object and its signature through signed URLs valid for 24 hours.
// Errors carry no signed URL: its query is a read credential.
Result<Release> UpdateRelease(const UpdateSettings& settings);

// The whole action: download, verify, install. Writes the success line to `out` and every
// failure to `err`; returns an error when nothing was installed.
Error RunUpdate(const UpdateSettings& settings, std::ostream& out, std::ostream& err);

// RunUpdate with the settings of the process environment.
Error RunUpdateFromEnvironment(std::ostream& out, std::ostream& err);

}  // namespace veskfs
