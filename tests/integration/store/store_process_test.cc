// The StoreProcess helper that other tests start vesk-store with: ready line, endpoint,
// faults and counters through the control listener, restart with a data directory.
#include "support/store_process.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace veskfs::testing {
namespace {

// A signer of its own, from the wire rules, so that this test depends on no client code.
std::string Sign(const std::string& secret, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  // Base64 turns every 3 bytes, or a started group, into 4 characters: the 20 bytes of SHA-1 give
  // 28. EVP_EncodeBlock also writes a final zero byte, which lands on the string's own terminator.
  std::string out(4 * ((len + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len));
  return out;
}

// Reports the whole block as consumed; a smaller number would make libcurl abort the transfer.
size_t Ignore(char*, size_t size, size_t n, void*) { return size * n; }

// One signed request through curl to BUCKET.localhost:PORT; returns the status (0: no reply).
long Send(const StoreProcess& store, const std::string& method, const std::string& key,
          const std::string& body = "") {
  CURL* curl = curl_easy_init();
  std::string type = "text/plain";
  char date[64];
  time_t now = time(nullptr);
  struct tm tm;
  // Formatted once, because the signed text and the Date header must carry the same string.
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", gmtime_r(&now, &tm));
  // The key enters the signature and the URL unescaped, so callers should pass only keys that need
  // no escaping.
  std::string text = method + "\n\n" + type + "\n" + date + "\n/" + store.bucket() + "/" + key;
  std::string auth =
      "Authorization: Vireo " + store.access_key() + ":" + Sign(store.secret_key(), text);
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, (std::string("Date: ") + date).c_str());
  headers = curl_slist_append(headers, ("Content-Type: " + type).c_str());
  std::string url = "http://" + store.bucket() + "." + store.endpoint() + "/" + key;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Ignore);
  // Turns off proxies for all hosts, whatever the environment says.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Without this, libcurl would wait for the body that a HEAD reply's Content-Length announces but
  // never sends.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (method == "PUT") {
    // libcurl does not copy these bytes, so body must stay alive until the transfer is done.
    // CURLOPT_CUSTOMREQUEST keeps the method at PUT although the option belongs to POST.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  }
  // The list has to outlive the transfer, so it is freed only here.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

TEST(StoreProcessTest, ServesSignedRequestsAndCountsThem) {
  StoreProcess store;
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_EQ(store.endpoint(), "localhost:" + std::to_string(store.port()));
  EXPECT_EQ(Send(store, "PUT", "dir/a.txt", "hello"), 200);
  EXPECT_EQ(Send(store, "HEAD", "dir/a.txt"), 200);
  EXPECT_EQ(Send(store, "HEAD", "missing"), 404);
  auto heads = store.Count("head");
  ASSERT_TRUE(heads.ok()) << heads.err.message();
  // Both answers count, the 200 and the 404.
  EXPECT_EQ(heads.value, 2);
  EXPECT_EQ(store.Count("head", 404).value, 1);
  EXPECT_EQ(store.Count("put", 200).value, 1);
  ASSERT_TRUE(store.ResetStats().ok());
  EXPECT_EQ(store.Count("head").value, 0);
}

TEST(StoreProcessTest, FaultsFireAsManyTimesAsAskedAndClear) {
  StoreProcess store;
  ASSERT_TRUE(store.ok()) << store.error().message();
  ASSERT_EQ(Send(store, "PUT", "k", "v"), 200);
  auto id = store.AddFault("head:status=503,count=1");
  ASSERT_TRUE(id.ok()) << id.err.message();
  EXPECT_EQ(Send(store, "HEAD", "k"), 503);
  EXPECT_EQ(Send(store, "HEAD", "k"), 200);
  // No count is given, so it is ClearFaults that ends this fault.
  ASSERT_TRUE(store.AddFaultJson(R"({"operation": "head", "kind": "status", "status": 500})").ok());
  EXPECT_EQ(Send(store, "HEAD", "k"), 500);
  ASSERT_TRUE(store.ClearFaults().ok());
  EXPECT_EQ(Send(store, "HEAD", "k"), 200);
  // An unknown kind of fault is reported as an error and not silently ignored.
  EXPECT_FALSE(store.AddFault("head:explode").ok());
}

TEST(StoreProcessTest, RestartKeepsPortAndDataDirectory) {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/vesk-store-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  {
    // The inner block destroys the helper before the directory is removed.
    StoreProcess store({{"--data", dir}, "photos"});
    ASSERT_TRUE(store.ok()) << store.error().message();
    EXPECT_EQ(store.bucket(), "photos");
    ASSERT_EQ(Send(store, "PUT", "kept", "bytes"), 200);
    // Saved beforehand, since the endpoint stays valid for clients only if the restart takes the
    // same port again.
    uint16_t port = store.port();
    ASSERT_TRUE(store.Restart().ok());
    EXPECT_EQ(store.port(), port);
    EXPECT_EQ(Send(store, "HEAD", "kept"), 200);
    EXPECT_TRUE(store.Stop().ok());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace veskfs::testing
