// SuperNode keys and their registration: the parts that are ours, with the
// real ssh-keygen and a stand-in `flwr` for the ways registration fails.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "flower/supernode_key.h"
#include "testutil.h"
#include "util/file.h"
#include "util/process.h"

namespace corvane::flower {
namespace {

TEST(SuperNodeKey, FreshP384PairInFlowersFormat) {
  CORVANE_REQUIRE(process::LookPath("ssh-keygen").ok(), "ssh-keygen missing");
  testutil::TempDir dir;
  const std::string path = dir.path() + "/supernode_key";
  // A key left by an earlier attempt is replaced, not reused.
  ASSERT_TRUE(WriteFile(path, "old", 0600, 0700).ok());
  auto key = MakeSuperNodeKey(path);
  ASSERT_TRUE(key.ok()) << key.message();
  auto priv = ReadFile(key->privateFile);
  auto pub = ReadFile(key->publicFile);
  ASSERT_TRUE(priv.ok() && pub.ok());
  EXPECT_EQ(priv->rfind("-----BEGIN OPENSSH PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(pub->rfind("ecdsa-sha2-nistp384 ", 0), 0u) << pub.value();
  struct stat st {};
  ASSERT_EQ(::stat(key->privateFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto again = MakeSuperNodeKey(path);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_NE(ReadFile(again->publicFile).value(), pub.value());
}

TEST(FlowerCLIConfig, AddressCarriesTheCredentialsAndTheCA) {
  struct {
    std::string host, want;
  } cases[] = {
      {"10.213.0.11",
       "[superlink.corvane]\naddress = \"corvane:s3cret@10.213.0.11:9093\"\n"
       "root-certificates = \"/h/tls/ca.crt\"\n"},
      {"fd00::11",
       "[superlink.corvane]\naddress = \"corvane:s3cret@[fd00::11]:9093\"\n"
       "root-certificates = \"/h/tls/ca.crt\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FlowerCLIConfig({c.host, 9093, "corvane", "s3cret", "/h/tls/ca.crt"}), c.want);
  }
  // TOML quoting keeps an odd path one value.
  EXPECT_NE(FlowerCLIConfig({"n1", 9093, "corvane", "s", "/a \"b\"/ca.crt"})
                .find("root-certificates = \"/a \\\"b\\\"/ca.crt\"\n"),
            std::string::npos);
}

// `flwr` prints the address, credentials included: a failure is reported
// without its output, and the credentials are kept private on disk.
TEST(RegisterSuperNodeKey, FailureNeverShowsTheSecret) {
  testutil::TempDir dir;
  const std::string flwr = dir.path() + "/flwr";
  ASSERT_TRUE(WriteFile(flwr,
                        "#!/bin/sh\n"
                        "echo \"Using SuperLink: $(grep address \"$FLWR_HOME/config.toml\")\"\n"
                        "echo \"args: $*\"\n"
                        "echo 'Authentication failed' >&2\n"
                        "exit 1\n",
                        0700, 0700)
                  .ok());
  const ControlConnection connection{"10.0.0.5", 9093, "corvane", "topsecret-0123", "/h/ca.crt"};
  const std::string cliHome = dir.path() + "/cli";
  Status st =
      RegisterSuperNodeKey(flwr, cliHome, connection, {dir.path() + "/k", dir.path() + "/k.pub"});
  ASSERT_FALSE(st.ok());
  // One line, and nothing of what flwr said: it prints the address, secret included.
  EXPECT_EQ(st.message(), "flwr supernode register: exit status 1");
  struct stat s {};
  ASSERT_EQ(::stat((cliHome + "/config.toml").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(cliHome.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace corvane::flower
