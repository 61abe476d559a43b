// The `openssl ts` command and the library agree: it reads and verifies the
// library's responses and tokens, the library answers and verifies what it
// writes. Skipped where no `openssl` command is on PATH (and on Windows).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "attest/timestamps.h"
#include "tsa_test_support.h"

namespace attest {
namespace {

using namespace attest::testing;
namespace fs = std::filesystem;

class OpensslTs : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the openssl command is not run on Windows";
#else
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command on PATH";
    std::string pattern = (fs::temp_directory_path() / "tsa-openssl-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
#endif
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  void write(const std::string& name, std::string_view bytes) const {
    std::ofstream(path(name), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Runs the command in the folder; its output is in `output`.
  int run(const std::string& command) {
    const int status = std::system(("cd '" + dir_ + "' && " + command + " >out.txt 2>&1").c_str());
    output = read("out.txt");
    return status;
  }

  std::string dir_;
  std::string output;
};

TEST_F(OpensslTs, VerifiesTheLibrarysResponsesAndTokens) {
  const Authority a = authority();
  const auto identity = TsaIdentity::load(a.key_pem(), a.chain_pem(), kNow);
  ASSERT_TRUE(identity);
  write("doc", "a document to stamp\n");
  write("root.pem", a.root_pem());
  ASSERT_EQ(run("openssl ts -query -data doc -sha256 -cert -out q.tsq"), 0) << output;
  const auto answered = answer(*identity, read("q.tsq"), TsaSettings{}, []() -> std::expected<Issue, QueryFailure> {
    return Issue{TsaSerial::from_uint64(12345), kNow * 1000 + 678};
  });
  ASSERT_TRUE(answered && !answered->failure);
  write("resp.tsr", answered->response);
  write("token.der", answered->token);
  const std::string at = " -attime " + std::to_string(kNow);

  ASSERT_EQ(run("openssl ts -reply -in resp.tsr -text"), 0) << output;
  EXPECT_NE(output.find("Status: Granted."), std::string::npos) << output;
  EXPECT_NE(output.find("Serial number: 0x3039"), std::string::npos) << output;
  EXPECT_NE(output.find("Time stamp: Dec 16 12:00:00.678 2026 GMT"), std::string::npos) << output;
  EXPECT_NE(output.find("Accuracy: 0x01 seconds"), std::string::npos) << output;
  EXPECT_NE(output.find("Ordering: no"), std::string::npos) << output;

  ASSERT_EQ(run("openssl ts -verify -in resp.tsr -queryfile q.tsq -CAfile root.pem" + at), 0) << output;
  EXPECT_NE(output.find("Verification: OK"), std::string::npos) << output;
  ASSERT_EQ(run("openssl ts -verify -in resp.tsr -data doc -CAfile root.pem" + at), 0) << output;
  ASSERT_EQ(run("openssl ts -verify -in token.der -token_in -data doc -CAfile root.pem" + at), 0) << output;
  // The command's check has teeth.
  write("other", "another document\n");
  EXPECT_NE(run("openssl ts -verify -in resp.tsr -data other -CAfile root.pem" + at), 0);

  const auto verified = verify_time_stamp(answered->response, {.roots_pem = a.root_pem(), .query_der = read("q.tsq")});
  ASSERT_TRUE(verified) << verified.error().reason;
  EXPECT_EQ(verified->gen_time, "2026-12-16T12:00:00.678Z");
}

TEST_F(OpensslTs, ReadsTheLibrarysRequests) {
  const std::string digest(32, '\x7e');
  const auto query = make_time_stamp_query(DigestAlgorithm::Sha256, digest);
  ASSERT_TRUE(query);
  write("q.tsq", *query);
  ASSERT_EQ(run("openssl ts -query -in q.tsq -text"), 0) << output;
  EXPECT_NE(output.find("Hash Algorithm: sha256"), std::string::npos) << output;
  EXPECT_NE(output.find("Certificate required: yes"), std::string::npos) << output;
  EXPECT_NE(output.find("Nonce: 0x"), std::string::npos) << output;
}

TEST_F(OpensslTs, LibraryVerifiesTheCommandsTokens) {
  // openssl ts -reply signs with the first signingCertificate attribute
  // (SHA-1 ESSCertID), at the machine's time: the certificate spans this century.
  const Authority a = authority("P-256", {.cn = "Test TSA", .not_before = 946684800, .not_after = 4102444800});
  write("doc", "stamped by another tool\n");
  write("root.pem", a.root_pem());
  write("tsa.pem", a.chain_pem());
  write("tsa.key", a.key_pem());
  write("serial", "0A\n");
  write("tsa.cnf",
        "[ tsa ]\ndefault_tsa = here\n[ here ]\nserial = ./serial\ndefault_policy = 1.2.3.4\n"
        "digests = sha256\nsigner_digest = sha256\ness_cert_id_alg = sha1\naccuracy = secs:2\n");
  ASSERT_EQ(run("openssl ts -query -data doc -sha256 -cert -out q.tsq"), 0) << output;
  ASSERT_EQ(run("openssl ts -reply -config tsa.cnf -queryfile q.tsq -inkey tsa.key -signer tsa.pem -out r.tsr"), 0)
      << output;
  const auto verified = verify_time_stamp(read("r.tsr"), {.roots_pem = a.root_pem(), .query_der = read("q.tsq")});
  ASSERT_TRUE(verified) << verified.error().reason;
  EXPECT_EQ(verified->serial, "11");  // the serial file holds the last one issued
  EXPECT_EQ(verified->policy, "1.2.3.4");
  // Whatever the clock said when it ran, the other document is refused.
  DocumentHasher hasher(DigestAlgorithm::Sha256);
  hasher.update("stamped by another tool!\n");
  const auto refused = verify_time_stamp(read("r.tsr"), {.roots_pem = a.root_pem(),
                                                         .document = Imprint{DigestAlgorithm::Sha256, hasher.finish()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, "message imprint differs");
}

}  // namespace
}  // namespace attest
