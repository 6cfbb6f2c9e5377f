// The pieces of the self-update that need no store: the release key forms, the signature
// check, the settings from the environment and the installation step.
#include "app/update/update.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/update/install.h"
#include "app/update/release_signature.h"
#include "unit/app/temp_dir.h"
#include "unit/app/update/file_state.h"
#include "unit/app/update/signing_key.h"

namespace veskfs {
namespace {

using testing::Mode;
using testing::Names;
using testing::SigningKey;
using testing::Slurp;

TEST(ReleaseKeyTest, EveryDocumentedFormGivesTheRawKey) {
  SigningKey key;
  ASSERT_TRUE(key.ok());
  std::string b64 = key.Base64();
  std::string upperHex = key.Hex();
  for (char& c : upperHex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {key.Pem(), "\n  " + key.Pem() + "\n", key.Hex(), upperHex, b64,
                                  b64.substr(0, b64.find('=')), " " + key.Hex() + "\n"}) {
    auto raw = ParseReleaseKey(text);
    ASSERT_TRUE(raw.ok()) << text << ": " << raw.err.message();
    EXPECT_EQ(raw.value, key.Raw()) << text;
  }
}

std::string EcPem() {
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  std::string pem = SigningKey::PemOf(ec);
  EVP_PKEY_free(ec);
  return pem;
}

TEST(ReleaseKeyTest, RefusesWhatIsNotAnEd25519PublicKey) {
  SigningKey key;
  std::string pem = key.Pem();
  std::string hex = key.Hex();
  std::string b64 = key.Base64();
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"short hex", hex.substr(1)},
      {"long hex", hex + "00"},
      {"not hex", std::string(64, 'g')},
      {"31 bytes of Base64", SigningKey::ToBase64(key.Raw().substr(1))},
      {"Base64 with a foreign character", "*" + b64.substr(1)},
      {"Base64 with wrong padding", b64.substr(0, 43) + "=="},
      {"Base64 with stray low bits", b64.substr(0, 42) + "B="},
      {"cut PEM", pem.substr(0, pem.size() / 2)},
      {"P-256 key", EcPem()},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseReleaseKey(c.text).ok()) << c.what;
  }
}

TEST(VerifyReleaseTest, AcceptsOnlyTheSignedBytesUnderTheRightKey) {
  SigningKey key, other;
  std::string release =
      "\x7f"
      "ELF release bytes";
  std::string sig = key.Sign(release);
  ASSERT_EQ(sig.size(), 64u);
  for (const std::string& form : {sig, SigningKey::ToHex(sig), SigningKey::ToBase64(sig) + "\n"}) {
    EXPECT_TRUE(VerifyRelease(release, form, key.Raw()).ok()) << form;
  }

  std::string flipped = release;
  flipped[3] ^= 1;
  std::string badSig = sig;
  badSig[10] ^= 0x40;
  struct Case {
    const char* what;
    std::string release, sig, key;
  } cases[] = {
      {"tampered byte", flipped, sig, key.Raw()},
      {"cut release", release.substr(0, release.size() - 1), sig, key.Raw()},
      {"appended byte", release + "x", sig, key.Raw()},
      {"tampered signature", release, badSig, key.Raw()},
      {"other key", release, sig, other.Raw()},
      {"short signature", release, sig.substr(1), key.Raw()},
      {"empty signature", release, "", key.Raw()},
      {"signature of other bytes", release, key.Sign("other"), key.Raw()},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(VerifyRelease(c.release, c.sig, c.key).ok()) << c.what;
  }
}

class UpdateSettingsTest : public ::testing::Test {
 protected:
  UpdateSettingsTest() {
    env_ = {{"VESKFS_UPDATE_ENDPOINT", "store.example"},
            {"VESKFS_UPDATE_BUCKET", "releases"},
            {"VESKFS_UPDATE_ACCESS_KEY", "AK"},
            {"VESKFS_UPDATE_SECRET_KEY", "SK"},
            {"VESKFS_UPDATE_PUBLIC_KEY", key_.Hex()}};
  }
  Result<UpdateSettings> Read() {
    return UpdateSettingsFromEnv([this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    });
  }

  SigningKey key_;
  std::map<std::string, std::string> env_;
};

TEST_F(UpdateSettingsTest, ReadsEveryVariableWithDefaultsForObjectAndTarget) {
  auto s = Read();
  ASSERT_TRUE(s.ok()) << s.err.message();
  EXPECT_EQ(s.value.endpoint, "store.example");
  EXPECT_EQ(s.value.bucket, "releases");
  EXPECT_EQ(s.value.accessKey, "AK");
  EXPECT_EQ(s.value.secretKey, "SK");
  EXPECT_EQ(s.value.releaseKey, key_.Raw());
  EXPECT_EQ(s.value.object, "veskfs/veskfs");
  EXPECT_EQ(s.value.target, "/bin/veskfs");

  env_["VESKFS_UPDATE_OBJECT"] = "rel/v2";
  env_["VESKFS_UPDATE_TARGET"] = "/opt/bin/veskfs";
  s = Read();
  ASSERT_TRUE(s.ok()) << s.err.message();
  EXPECT_EQ(s.value.object, "rel/v2");
  EXPECT_EQ(s.value.target, "/opt/bin/veskfs");
}

TEST_F(UpdateSettingsTest, NoCredentialKeyHostOrBucketIsAssumed) {
  for (const char* name :
       {"VESKFS_UPDATE_ENDPOINT", "VESKFS_UPDATE_BUCKET", "VESKFS_UPDATE_ACCESS_KEY",
        "VESKFS_UPDATE_SECRET_KEY", "VESKFS_UPDATE_PUBLIC_KEY"}) {
    std::string saved = env_[name];
    for (bool empty : {false, true}) {
      if (empty) {
        env_[name] = "";
      } else {
        env_.erase(name);
      }
      auto s = Read();
      EXPECT_FALSE(s.ok()) << name;
      EXPECT_EQ(s.err.message(), std::string(name) + " is not set");
    }
    env_[name] = saved;
  }
  env_["VESKFS_UPDATE_PUBLIC_KEY"] = "not a key";
  auto s = Read();
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.err.message().rfind("VESKFS_UPDATE_PUBLIC_KEY: ", 0), 0u) << s.err.message();
}

TEST(InstallReleaseTest, ReplacesTheTargetWithExactBytesAndMode0755) {
  testing::TempDir dir;
  std::string target = dir.Write("veskfs", "old program");
  chmod(target.c_str(), 0600);
  std::string release(100000, '\0');
  for (size_t i = 0; i < release.size(); ++i) release[i] = static_cast<char>(i * 7);

  mode_t old = umask(077);  // the installed mode must not depend on the umask
  std::ostringstream console;
  Error e = InstallRelease(release, target, console);
  umask(old);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(console.str(), "");
  EXPECT_EQ(Slurp(target), release);
  EXPECT_EQ(Mode(target), 0755u);
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"veskfs"});
}

TEST(InstallReleaseTest, FailedStepsLeaveTheDirectoryAsItWas) {
  testing::TempDir dir;
  std::string blocker = dir.path() + "/veskfs";  // a directory cannot be renamed over
  std::filesystem::create_directory(blocker);
  std::ostringstream console;
  Error e = InstallRelease("new", blocker, console);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(console.str().rfind("Update rename Error: rename " + dir.path() + "/veskfs-update-", 0),
            0u)
      << console.str();
  EXPECT_NE(console.str().find(" " + blocker + ": "), std::string::npos) << console.str();
  EXPECT_TRUE(std::filesystem::is_directory(blocker));
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"veskfs"});

  console.str("");
  std::string missing = dir.path() + "/no/such/dir/veskfs";
  e = InstallRelease("new", missing, console);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(console.str(), "Update Create tempfile Error: createtemp " + dir.path() +
                               "/no/such/dir/veskfs-update-*: no such file or directory\n");
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"veskfs"});
}

}  // namespace
}  // namespace veskfs
