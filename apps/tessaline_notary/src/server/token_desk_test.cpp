// The server's desk with a store: requests from many threads at once are
// each answered with a token the store kept, serials once each and in order;
// a batch the store could not keep is refused whole and nothing of it is
// announced.
#include "server/token_desk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "attest/certificates.h"
#include "attest/keys.h"
#include "attest/kept_time_stamps.h"
#include "attest/notes.h"
#include "inputs/authority.h"
#include "orsellan/clock.h"
#include "orsellan/evidence_spine.h"
#include "store/store.h"
#include "tessaline/failing_store.h"

namespace tessaline::server {
namespace {

// 2026-01-01T00:00:00Z
constexpr orsellan::EpochSeconds kNow = 1767225600;

Authority test_authority() {
  const auto pair = attest::generate_key_pair();
  EXPECT_TRUE(pair);
  const auto certificate = attest::make_self_signed_tsa_certificate(pair->private_pem, "CN=Desk", kNow - 10, 30);
  EXPECT_TRUE(certificate);
  auto identity = attest::TsaIdentity::load(pair->private_pem, *certificate, kNow);
  EXPECT_TRUE(identity);
  return Authority{std::move(*identity), attest::TsaSettings{}};
}

// Each query carries 32 bytes, the length of a SHA-256 digest, all of one letter: 0 gives 'a', 27
// gives 'b'. Digests repeat after 26 queries, so larger runs also ask for tokens on equal digests,
// and those must still get serials of their own.
std::string query(int i) {
  const std::string digest(32, static_cast<char>('a' + i % 26));
  auto der = attest::make_time_stamp_query(attest::DigestAlgorithm::Sha256, digest);
  EXPECT_TRUE(der);
  return *der;
}

// Each test makes its desk as a local, after the store and counters it uses, so the desk is
// destroyed first and its issuing thread is joined while they and the fixture's authority still
// exist.
class Desk : public ::testing::Test {
 protected:
  Desk() : spine_("n", "t", clock_), authority_(test_authority()) {}

  // A null `store` makes the desk answer on the calling thread; with a store it starts its issuing
  // thread.
  RunContext context(store::Store* store) {
    return RunContext{labels_, clock_, spine_, store, nullptr, &authority_, {}};
  }

  // Every answer of `threads` workers sending `each` requests at once.
  static std::vector<DeskAnswer> answers_of(TokenDesk& desk, int threads, int each) {
    // Sized before the first worker starts and not resized while they run: each worker appends to
    // its own inner vector, so no lock is needed.
    std::vector<std::vector<DeskAnswer>> per(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        // Numbers the requests without overlap: with `each` at 20, worker 2's sixth request is 2 *
        // 20 + 5 = 45.
        for (int i = 0; i < each; ++i) per[static_cast<std::size_t>(t)].push_back(desk.answer(query(t * each + i)));
      });
    }
    // The joins must come before the merge, which reads what the workers wrote. The merged answers
    // are in worker order, not serial order.
    for (std::thread& w : workers) w.join();
    std::vector<DeskAnswer> all;
    for (auto& p : per) all.insert(all.end(), p.begin(), p.end());
    return all;
  }

  // Members are initialized in the order declared here, so `clock_` must stay above `spine_`,
  // whose constructor takes it.
  orsellan::FixedClock clock_{kNow};
  RootLabels labels_{"n", "t"};
  orsellan::EvidenceSpine spine_;
  Authority authority_;
};

TEST_F(Desk, ManyThreadsAtOnceGetConsecutiveSerialsEveryTokenKeptAsAnswered) {
  auto store = store::open(":memory:");
  ASSERT_TRUE(store);
  // Atomic because the desk calls the observer on its issuing thread, not on the test's.
  std::atomic<std::size_t> batches = 0, kept = 0;
  TokenDesk desk(context(store->get()), nullptr,
                 {.committed = [&](std::size_t tokens, auto) {
                   ++batches;
                   kept += tokens;
                 }});
  // A worker waits for one answer before its next request, so at most 16 requests are pending at
  // once, far below the desk's limit of 256 for a batch.
  const auto answers = answers_of(desk, 16, 20);
  // Joins the issuing thread, so the store and the counters are at rest when they are read below.
  desk.stop();

  std::set<std::uint64_t> serials;
  auto read = (*store)->begin(store::Store::Mode::Read);
  ASSERT_TRUE(read);
  for (const DeskAnswer& a : answers) {
    ASSERT_FALSE(a.refused) << attest::name_of(*a.refused);
    const std::uint64_t serial = std::stoull(a.serial);
    EXPECT_TRUE(serials.insert(serial).second) << "serial " << serial << " answered twice";
    const auto row = (*read)->standard_token(serial);
    // Two checks in one: `row` says the read succeeded, `*row` that there is a token under this
    // serial.
    ASSERT_TRUE(row && *row) << "serial " << serial << " answered but not kept";
    // The store keeps the very token the client was sent.
    const auto token = attest::kept_token_of(a.response);
    ASSERT_TRUE(token);
    EXPECT_EQ((*row)->der, *token);
  }
  EXPECT_EQ(serials.size(), 320u);
  // Holds only without gaps, whatever the first serial is: 1 to 320 gives 320 - 1 + 1 = 320, while
  // one skipped serial would give 321 against a set of 320.
  EXPECT_EQ(*serials.rbegin() - *serials.begin() + 1, serials.size()) << "serials are not consecutive";
  EXPECT_EQ(kept.load(), 320u);
  // Group commit: requests at hand share a transaction.
  EXPECT_LT(batches.load(), 320u);
  // The issuing thread notes serials in batch order, so the last one noted is also the highest.
  EXPECT_EQ(desk.newest_serial(), std::to_string(*serials.rbegin()));
}

TEST_F(Desk, ABatchTheStoreCouldNotKeepIsRefusedWholeAndTheNextIsIssued) {
  auto inner = store::open(":memory:");
  ASSERT_TRUE(inner);
  testing_support::FailingStore store(std::move(*inner));
  // Set before the desk exists, so that the first batch already meets the failing store.
  store.failure = store::Failure{"disk I/O error", store::Failure::Kind::Other};
  std::vector<std::string> failures;
  std::mutex mutex;
  // The desk may call `failed` from the issuing thread or from a worker whose signing failed, so
  // the vector is guarded.
  TokenDesk desk(context(&store), nullptr, {.failed = [&](const std::string& why) {
                                              std::lock_guard lock(mutex);
                                              failures.push_back(why);
                                            }});
  for (const DeskAnswer& a : answers_of(desk, 8, 3)) {
    ASSERT_EQ(a.refused, attest::FailureInfo::SystemFailure);
    EXPECT_TRUE(a.serial.empty());
    EXPECT_FALSE(attest::kept_token_of(a.response)) << "a refusal carries no token";
  }
  // The desk reports a failure before it releases the batch's answers, so the entries are there
  // once answers_of() has returned. No request is under way then, and the vector is read without
  // the lock.
  EXPECT_FALSE(failures.empty());
  EXPECT_EQ(failures.front(), "tokens not kept: disk I/O error");
  EXPECT_EQ(desk.newest_serial(), std::nullopt);
  EXPECT_TRUE(desk.keeping_fails());

  // The failed batches are finished and their transactions released, so the store can be changed
  // here; the same desk then has to recover without being made again.
  store.failure.reset();
  const DeskAnswer after = desk.answer(query(0));
  ASSERT_FALSE(after.refused);
  EXPECT_FALSE(desk.keeping_fails());
  auto read = store.begin(store::Store::Mode::Read);
  ASSERT_TRUE(read);
  const auto last = (*read)->last_serial();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, std::stoull(after.serial)) << "the failed batches left no token behind";
}

TEST_F(Desk, RefusalsSpendNoSerialAndAnUntrustedClockRefusesEverything) {
  auto store = store::open(":memory:");
  ASSERT_TRUE(store);
  std::atomic<bool> clock_off = false;
  // The desk calls this on the thread that calls answer(), before it reads the query.
  TokenDesk desk(context(store->get()), [&]() -> std::optional<std::string> {
    if (clock_off) return "clock is 30000 ms behind";
    return std::nullopt;
  }, {});
  struct Case {
    const char* name;
    std::string der;
    bool clock_off;
    attest::FailureInfo refused;
  };
  const Case cases[] = {
      {"not a request", "not DER", false, attest::FailureInfo::BadDataFormat},
      {"untrusted clock", query(1), true, attest::FailureInfo::TimeNotAvailable},
  };
  const DeskAnswer first = desk.answer(query(0));
  ASSERT_FALSE(first.refused);
  for (const Case& c : cases) {
    clock_off = c.clock_off;
    const DeskAnswer a = desk.answer(c.der);
    EXPECT_EQ(a.refused, c.refused) << c.name;
  }
  // The clock must be good again, or the request below would be refused like the one before it.
  clock_off = false;
  const DeskAnswer next = desk.answer(query(2));
  ASSERT_FALSE(next.refused);
  // Compares across both refusals: if the first serial was 7, this one must be 8. A refusal that
  // had taken a serial would make it 9.
  EXPECT_EQ(std::stoull(next.serial), std::stoull(first.serial) + 1);
}

TEST_F(Desk, PublishesACheckpointOfTheLogOnceItGrew) {
  auto store = store::open(":memory:");
  ASSERT_TRUE(store);
  const auto made = attest::generate_log_key("example.com/desk");
  ASSERT_TRUE(made);
  const auto signer = attest::NoteSigner::from_text(made->signer_key_text);
  const auto verifier = attest::NoteVerifier::from_text(made->verifier_key);
  ASSERT_TRUE(signer && verifier);
  std::atomic<std::uint64_t> published = 0;
  // The desk keeps only a pointer to the signer, which is declared above it and so outlives it.
  // The interval is one second because the default of 60 would outlast the 10 seconds the loop
  // below waits.
  TokenDesk desk(context(store->get()), nullptr, {.published = [&](std::uint64_t size) { published = size; }},
                 {.key = &*signer, .interval = std::chrono::seconds(1)});
  // Nothing logged yet: nothing signed, nothing to serve.
  EXPECT_EQ(desk.newest_checkpoint(), std::nullopt);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(desk.answer(query(i)).refused);
  // Published at the next interval, between batches.
  for (int wait = 0; wait < 200 && !desk.newest_checkpoint(); ++wait) {
    // 200 waits of 50 ms make the 10 seconds named in the failure message.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto note = desk.newest_checkpoint();
  ASSERT_TRUE(note) << "no checkpoint within 10 s";
  const auto text = attest::open_note(*note, *verifier);
  ASSERT_TRUE(text) << text.error();
  // The inner find() gives the end of the first line, the outer one the end of the second. Here
  // the newlines are at 16 and 18, so the first 18 characters are compared: the log's name and its
  // size, 3.
  EXPECT_EQ(text->substr(0, text->find('\n', text->find('\n') + 1)), "example.com/desk\n3");
  // The observer is told before the desk makes the note available, so the size is already set when
  // the note has been seen.
  EXPECT_EQ(published.load(), 3u);
}

TEST_F(Desk, WithoutAStoreTokensHaveRandomSerialsAndGrantsRunOnEveryThread) {
  TokenDesk desk(context(nullptr), nullptr, {});
  // Kept as text, since these serials are too large for the 64-bit conversion the other tests use.
  // A 64-bit number has at most 20 digits, hence the bound below.
  std::set<std::string> serials;
  for (const DeskAnswer& a : answers_of(desk, 8, 5)) {
    ASSERT_FALSE(a.refused);
    EXPECT_TRUE(serials.insert(a.serial).second);
    EXPECT_GT(a.serial.size(), 20u) << "a random 127-bit serial has some 38 digits";
  }
}

}  // namespace
}  // namespace tessaline::server
