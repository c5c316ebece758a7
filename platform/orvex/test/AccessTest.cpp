// Who may reach orvex-sim's table server: the token it makes beyond loopback (or reads from a file), the
// one line that shows it, and what a request without it gets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "dsqx/testing/OrvexSim.h"
#include "dsqx/testing/Subprocess.h"

namespace {

using dsqx::testing::OrvexSim;
namespace fs = std::filesystem;

const std::string kSim = ORVEX_SIM_PATH;

// Puts the program and the shared options in front of the caller's, so that each test passes only
// the options it is about.
std::unique_ptr<OrvexSim> StartSim(std::vector<std::string> args) {
  args.insert(args.begin(), {kSim, "--dashboard", ""});
  return std::make_unique<OrvexSim>(std::move(args), std::map<std::string, std::string>{{"ORVEX_EXTENSIONS", ""}});
}

// The token of the dashboard line ("" for a line without one); fails the test if the line is missing.
std::string PrintedToken(OrvexSim& sim, uint16_t port) {
  // The simulator writes from another process, so the text is copied only after the line has been
  // awaited. A timeout does not return here: the search below then fails and reports the port as
  // well.
  EXPECT_TRUE(sim.process().WaitForStderr("dashboard: http")) << sim.process().Stderr();
  // The match holds iterators into this string, so it has to be a named variable that lives until
  // the token is returned.
  const std::string err = sim.process().Stderr();
  std::smatch match;
  // Group 1 is the whole optional query and group 2 the token alone. A URL that ends in "/"
  // matches too, with group 2 unmatched, which converts to an empty string.
  const std::regex line("dashboard: https?://127\\.0\\.0\\.1:" + std::to_string(port) + "/(\\?token=([^\\n]*))?\\n");
  if (!std::regex_search(err, match, line)) {
    ADD_FAILURE() << "no dashboard line for port " << port << ":\n" << err;
    return {};
  }
  return match[2];
}

// The search resumes one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa". An empty part counts 0, so a token that was not found cannot pass for one shown once.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); !part.empty() && at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Gives each test a folder of its own for the files it hands to the simulator; the process id in
// the name keeps test processes that run at the same time apart.
class OrvexSimTokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(::testing::TempDir()) / ("orvex-token-" + std::to_string(getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  // Every call writes the same file, so a later text replaces the earlier one. The temporary
  // stream closes at the end of its statement, so the text is complete before the permissions are
  // set, and these replace whatever the umask gave.
  std::string Write(const std::string& text, fs::perms perms) {
    const fs::path path = folder_ / "token";
    std::ofstream(path) << text;
    fs::permissions(path, perms);
    return path.string();
  }
  fs::path folder_;
};

TEST(OrvexSimAccess, BeyondLoopbackItMakesATokenAndShowsItOnlyInTheDashboardUrl) {
  // Port 0 lets the system pick a free port, so the real one has to be read back from the
  // simulator.
  auto sim = StartSim({"--listen", "0.0.0.0:0"});
  const auto port = sim->WaitUntilListening();
  ASSERT_TRUE(port) << sim->process().Stderr();
  const std::string token = PrintedToken(*sim, *port);
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{48}"))) << token;
  const std::string err = sim->process().Stderr();
  EXPECT_NE(err.find("orvex-sim: listening on 0.0.0.0:" + std::to_string(*port) + ": other devices open the dashboard URL below"),
            std::string::npos)
      << err;
  // Stopping first makes the count below cover what is written during shutdown too.
  EXPECT_EQ(sim->Stop(), 0);
  EXPECT_EQ(Count(sim->process().Stderr(), token), 1u) << sim->process().Stderr();
}

TEST(OrvexSimAccess, OnLoopbackThereIsNoTokenUnlessAskedFor) {
  auto plain = StartSim({});
  const auto plainPort = plain->WaitUntilListening();
  ASSERT_TRUE(plainPort) << plain->process().Stderr();
  EXPECT_EQ(PrintedToken(*plain, *plainPort), "");

  auto asked = StartSim({"--token"});
  const auto askedPort = asked->WaitUntilListening();
  ASSERT_TRUE(askedPort) << asked->process().Stderr();
  EXPECT_EQ(PrintedToken(*asked, *askedPort).size(), 48u) << asked->process().Stderr();
  // A token on loopback must not bring the hint for other devices, which belongs to a wider
  // listening address.
  EXPECT_EQ(asked->process().Stderr().find("other devices"), std::string::npos) << asked->process().Stderr();
}

TEST_F(OrvexSimTokenFile, AFileOnlyItsOwnerMayReadGivesTheToken) {
  // The spaces before the token and everything after its line must be dropped. The 20 characters
  // left include each punctuation mark a token may have.
  const std::string path = Write("  my-fixed.token_0123~\n# the rest is not read\n", fs::perms::owner_read | fs::perms::owner_write);
  auto sim = StartSim({"--token-file", path});
  const auto port = sim->WaitUntilListening();
  ASSERT_TRUE(port) << sim->process().Stderr();
  EXPECT_EQ(PrintedToken(*sim, *port), "my-fixed.token_0123~");
}

TEST_F(OrvexSimTokenFile, IsRefusedWhenOthersMayReadItOrItHoldsNoSoundToken) {
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  // Each row breaks one rule. The first two hold a sound token of 20 characters but open the file
  // to others; "short" has 5 characters; a leading newline leaves the first line empty, although
  // the second would do; and a space inside the token, unlike one before it, is an error.
  const std::vector<std::tuple<std::string, fs::perms, std::string>> cases = {
      {"0123456789abcdef0123", owner | fs::perms::group_read, "group or others may read it"},
      {"0123456789abcdef0123", owner | fs::perms::others_read, "chmod 600"},
      {"short", owner, "a token has 16 to 256"},
      {"\n0123456789abcdef0123", owner, "a token has 16 to 256"},
      {"0123456789abcdef 0123", owner, "A-Z and a-z, the digits and - . _ ~"},
      {"0123456789abcdef;0123", owner, "A-Z and a-z, the digits and - . _ ~"},
  };
  for (const auto& [text, perms, why] : cases) {
    SCOPED_TRACE(text);
    auto sim = StartSim({"--token-file", Write(text, perms)});
    EXPECT_EQ(sim->process().Wait(), 1);
    EXPECT_NE(sim->process().Stderr().find("--token-file "), std::string::npos) << sim->process().Stderr();
    EXPECT_NE(sim->process().Stderr().find(why), std::string::npos) << sim->process().Stderr();
    // The refusal must come before any dashboard line is printed.
    EXPECT_EQ(sim->process().Stderr().find("dashboard:"), std::string::npos) << sim->process().Stderr();
  }
  auto missing = StartSim({"--token-file", (folder_ / "none").string()});
  EXPECT_EQ(missing->process().Wait(), 1);
  EXPECT_NE(missing->process().Stderr().find("cannot open it"), std::string::npos) << missing->process().Stderr();
}

// A pair made with the README's command; `name` picks the files.
void MakePair(const fs::path& folder, const std::string& name) {
  // With -nodes the key is written without a passphrase, so neither openssl nor the simulator has
  // to ask for one.
  dsqx::testing::Subprocess openssl(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
       "30", "-subj", "/CN=orvex-sim", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
       (folder / (name + "-key.pem")).string(), "-out", (folder / (name + "-cert.pem")).string()});
  ASSERT_EQ(openssl.Wait(), 0) << openssl.Stderr();
}

TEST_F(OrvexSimTokenFile, ACertificateOrKeyItCannotUseStopsTheStart) {
  // Two pairs are needed for the last case below, where certificate and key are each valid but do
  // not belong together.
  MakePair(folder_, "a");
  MakePair(folder_, "b");
  const std::string notPem = Write("not a certificate\n", fs::perms::owner_read | fs::perms::owner_write);
  const auto file = [&](const char* name) { return (folder_ / name).string(); };
  // The part that cannot be used decides the message: a key that does not fit its certificate is
  // reported as a key error, like one that is not PEM.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {notPem, file("a-key.pem"), "cannot use the TLS certificate"},
      {file("a-cert.pem"), notPem, "cannot use the TLS key"},
      {file("a-cert.pem"), file("b-key.pem"), "cannot use the TLS key"},
  };
  for (const auto& [cert, key, why] : cases) {
    SCOPED_TRACE(why);
    auto sim = StartSim({"--tls-cert", cert, "--tls-key", key});
    EXPECT_EQ(sim->process().Wait(), 1);
    EXPECT_NE(sim->process().Stderr().find(why), std::string::npos) << sim->process().Stderr();
    EXPECT_EQ(sim->process().Stderr().find("dashboard:"), std::string::npos) << sim->process().Stderr();
    EXPECT_EQ(sim->process().Stderr().find("--listen"), std::string::npos) << "not a matter of the address";
  }
  auto alone = StartSim({"--tls-cert", file("a-cert.pem")});
  // A certificate without its key is a usage error, exit code 2, whereas files that turn out to be
  // unusable end the start with 1.
  EXPECT_EQ(alone->process().Wait(), 2) << alone->process().Stderr();
  auto both = StartSim({"--tls-cert", file("a-cert.pem"), "--tls-key", file("a-key.pem")});
  const auto port = both->WaitUntilListening();
  ASSERT_TRUE(port) << both->process().Stderr();
  // The scheme changes to https, and the newline right after "/" shows that TLS alone adds no
  // token on loopback.
  EXPECT_TRUE(both->process().WaitForStderr("dashboard: https://127.0.0.1:" + std::to_string(*port) + "/\n"))
      << both->process().Stderr();
}

}  // namespace
