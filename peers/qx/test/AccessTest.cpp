// qx against an orvex-sim that asks for a token, and one that speaks TLS with a self-signed pair made
// as the README says.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RunQx.h"
#include "dsqx/testing/OrvexSim.h"

namespace qxcli::testing {
namespace {

using dsqx::testing::OrvexSim;
using dsqx::testing::Subprocess;
namespace fs = std::filesystem;

// Runs qx as a process against a real orvex-sim that demands a token, first in the clear and then
// over TLS. The fixture gives a test a folder for its certificate and key, starts the simulator
// with the options the test asks for, and hands back the port and the token read from its stderr.
// A test that uses TLS has to make the certificate before it calls Start, whose arguments name the
// files. TearDown stops the simulator and then removes the folder.
constexpr auto kDeadline = std::chrono::seconds(30);

class QxAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    folder_ = fs::path(::testing::TempDir()) / ("qx-access-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // Null when a test ended before Start; otherwise the simulator must also exit with 0 once
    // stopped.
    if (sim_) {
      EXPECT_EQ(sim_->Stop(), 0) << sim_->process().Stderr();
    }
    fs::remove_all(folder_);
  }

  // orvex-sim with `args`; the port, and the token of its dashboard line ("" if none).
  std::pair<uint16_t, std::string> Start(std::vector<std::string> args) {
    args.insert(args.begin(), {ORVEX_SIM_PATH, "--extension", DSQX_PATH, "--dashboard", ""});
    sim_ = std::make_unique<OrvexSim>(std::move(args));
    const auto port = sim_->WaitUntilListening(kDeadline);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value;
    // value_or(0) below then keeps a missing port from being dereferenced.
    EXPECT_TRUE(port) << sim_->process().Stderr();
    EXPECT_TRUE(sim_->process().WaitForStderr("dashboard: ")) << sim_->process().Stderr();
    std::smatch match;
    // A named copy, because the match holds iterators into the string it searched, which must live
    // until the token is copied out in the return.
    const std::string err = sim_->process().Stderr();
    // The token is the second group, inside an optional first one; without a token in the line
    // that group is unmatched and converts to an empty string.
    std::regex_search(err, match, std::regex("dashboard: https?://[^/]+/(\\?token=([A-Za-z0-9._~-]+))?\\n"));
    return {port.value_or(0), match[2]};
  }

  // The README's self-signed pair, for 127.0.0.1.
  void MakeCertificate() {
    // The subject does not name the host, so the subjectAltName must: qx checks the certificate
    // against the host in the URL. -nodes leaves the key without a passphrase, so nothing prompts
    // for one.
    Subprocess openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "30", "-subj", "/CN=orvex-sim", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key(), "-out", cert()});
    ASSERT_EQ(openssl.Wait(), 0) << openssl.Stderr();
  }
  std::string cert() const { return (folder_ / "orvex-cert.pem").string(); }
  std::string key() const { return (folder_ / "orvex-key.pem").string(); }

  fs::path folder_;
  std::unique_ptr<OrvexSim> sim_;
};

TEST_F(QxAccess, WithTheTokenItDrivesTheRobotAndWithoutItItSaysWhatToGive) {
  const auto [port, token] = Start({"--token"});
  ASSERT_FALSE(token.empty()) << sim_->process().Stderr();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  const std::vector<std::string> set = {"--url", url, "--timeout", "30", "set", "/sim/DS_CONTROL/mode/auto?", "true"};

  QxResult none = RunQx(set);
  EXPECT_EQ(none.code, 1);  // no upgrade
  EXPECT_TRUE(Contains(none.err, "HTTP 401")) << none.err;
  EXPECT_TRUE(Contains(none.err, "give --token or set QX_TOKEN")) << none.err;

  std::vector<std::string> wrong = set;
  // As long as the real token but shifted by one: abc would become bcx.
  wrong.insert(wrong.begin(), {"--token", token.substr(1) + "x"});
  QxResult refused = RunQx(wrong);
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(Contains(refused.err, "it refused the token")) << refused.err;
  // The tail is part of both the real token and the wrong one, so showing either of them would
  // fail here.
  EXPECT_FALSE(Contains(refused.err, token.substr(1))) << "qx shows the token it was given";

  std::vector<std::string> given = set;
  given.insert(given.begin(), {"--token", token});
  EXPECT_EQ(RunQx(given).code, 0);
  // Reads the entry back to show that the write arrived, this time with the token from the
  // environment and not from the option.
  const QxResult get = RunQx({"--url", url, "--timeout", "30", "get", "/sim/DS_CONTROL/mode/auto?"}, {{"QX_TOKEN", token}});
  EXPECT_EQ(get.code, 0) << get.err;
  EXPECT_EQ(get.out, "true\n");
  // The token travels in an "Authorization: Bearer" header, which must not turn up in the
  // simulator's output.
  EXPECT_FALSE(Contains(sim_->process().Stderr(), "Bearer")) << sim_->process().Stderr();
}

TEST_F(QxAccess, WssWithTheSelfSignedPairChecksTheCertificate) {
  MakeCertificate();
  const auto [port, token] = Start({"--tls-cert", cert(), "--tls-key", key(), "--token"});
  ASSERT_FALSE(token.empty());
  EXPECT_TRUE(Contains(sim_->process().Stderr(), "dashboard: https://127.0.0.1:")) << sim_->process().Stderr();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // The three runs share the right token, so that what differs between them is the scheme and the
  // trust in the certificate.
  const std::map<std::string, std::string> env = {{"QX_TOKEN", token}};

  // A self-signed certificate is its own authority, so the server's certificate file serves as the
  // --ca-file.
  const QxResult trusted =
      RunQx({"--url", "wss://" + host + "/ws", "--ca-file", cert(), "--timeout", "30", "get", "/sim/DS_CONTROL/mode/teleop?"}, env);
  EXPECT_EQ(trusted.code, 0) << trusted.err;
  EXPECT_EQ(trusted.out, "true\n");

  // Without the certificate it is not trusted; in the clear the port does not answer.
  const QxResult untrusted = RunQx({"--url", "wss://" + host + "/ws", "--timeout", "30", "list"}, env);
  EXPECT_EQ(untrusted.code, 1);
  // The message has to name the option that would help.
  EXPECT_TRUE(Contains(untrusted.err, "--ca-file")) << untrusted.err;
  const QxResult plain = RunQx({"--url", "ws://" + host + "/ws", "--timeout", "5", "list"}, env);
  EXPECT_EQ(plain.code, 1);
  // Whatever the port does with plain text, no entry of the table may come out of it.
  EXPECT_FALSE(Contains(plain.out, "/sim/")) << plain.out;
}

}  // namespace
}  // namespace qxcli::testing
