#include "app/update/update.h"

#include <chrono>
#include <cstdlib>

#include "app/update/install.h"
#include "app/update/release_signature.h"
#include "zorb/request.h"

namespace veskfs {

namespace {

constexpr std::chrono::hours kUrlValidity{24};

// The error without the signed URL's query (Expires, Signature, VireoPublicKey), which
// transport errors quote with the URL.
Error WithoutQuery(const Error& e, const std::string& url) {
  size_t q = url.find('?');
  if (q == std::string::npos) return e;
  std::string text = e.message();
  for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at)) {
    text.replace(at, url.size(), url.substr(0, q));
  }
  return text == e.message() ? e : Error::New(std::move(text));
}

Result<std::string> Fetch(zorb::ZorbRequest& client, const std::string& key) {
  std::string url = client.GetPrivateURL(key, kUrlValidity);
  if (Error e = client.Download(url)) return {{}, WithoutQuery(e, url)};
  return {std::move(client.LastResponseBody), {}};
}

}  // namespace

Result<UpdateSettings> UpdateSettingsFromEnv(
    const std::function<const char*(const char*)>& getenv) {
  UpdateSettings s;
  struct Var {
    const char* name;
    std::string* field;
    bool required;
  };
  std::string publicKey;
  for (const Var& v : {Var{"VESKFS_UPDATE_ENDPOINT", &s.endpoint, true},
                       Var{"VESKFS_UPDATE_BUCKET", &s.bucket, true},
                       Var{"VESKFS_UPDATE_ACCESS_KEY", &s.accessKey, true},
                       Var{"VESKFS_UPDATE_SECRET_KEY", &s.secretKey, true},
                       Var{"VESKFS_UPDATE_PUBLIC_KEY", &publicKey, true},
                       Var{"VESKFS_UPDATE_OBJECT", &s.object, false},
                       Var{"VESKFS_UPDATE_TARGET", &s.target, false},
                       Var{"VESKFS_UPDATE_CA_FILE", &s.caFile, false}}) {
    const char* value = getenv(v.name);
    if (value != nullptr && *value != '\0') {
      *v.field = value;
    } else if (v.required) {
      return {{}, Error::Format("{} is not set", v.name)};
    }
  }
  auto key = ParseReleaseKey(publicKey);
  if (!key.ok()) return {{}, Error::Format("VESKFS_UPDATE_PUBLIC_KEY: {}", key.err)};
  s.releaseKey = std::move(key.value);
  return {std::move(s), {}};
}

Result<Release> UpdateRelease(const UpdateSettings& settings) {
  zorb::Config config;
  config.PublicKey = settings.accessKey;
  config.PrivateKey = settings.secretKey;
  config.BucketName = settings.bucket;
  config.FileHost = settings.endpoint;
  config.VerifyUploadMD5 = false;
  zorb::HttpClientOptions http;
  http.ca_file = settings.caFile;
  auto client = zorb::NewFileRequest(config, zorb::HttpClient::New(http));
  if (!client.ok()) return {{}, client.err};
  Release release;
  auto bytes = Fetch(*client.value, settings.object);
  if (!bytes.ok()) return {{}, bytes.err};
  release.bytes = std::move(bytes.value);
  std::string sigKey = settings.object + ".sig";
  auto sig = Fetch(*client.value, sigKey);
  if (!sig.ok()) return {{}, Error::Format("signature {}: {}", sigKey, sig.err)};
  release.signature = std::move(sig.value);
  return {std::move(release), {}};
}

Error RunUpdate(const UpdateSettings& settings, std::ostream& out, std::ostream& err) {
  auto release = UpdateRelease(settings);
  if (!release.ok()) {
    err << fmt::format("Update Error: {}\n", release.err);
    return release.err;
  }
  if (Error e = VerifyRelease(release.value.bytes, release.value.signature, settings.releaseKey)) {
    err << fmt::format("Update verify Error: {}, nothing installed\n", e);
    return e;
  }
  if (Error e = InstallRelease(release.value.bytes, settings.target, err)) return e;
  out << fmt::format("Update Succ, latest veskfs in {}\n", settings.target);
  return {};
}

Error RunUpdateFromEnvironment(std::ostream& out, std::ostream& err) {
  auto settings = UpdateSettingsFromEnv([](const char* name) { return std::getenv(name); });
  if (!settings.ok()) {
    err << fmt::format("Update Error: {}\n", settings.err);
    return settings.err;
  }
  return RunUpdate(settings.value, out, err);
}

}  // namespace veskfs
