// The server's answers: at once on the caller's thread without a store, or
// through the one issuing thread that batches them into a store's
// transactions (group commit).
#include "server/token_desk.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "actions/actions.h"
#include "actions/log_actions.h"

namespace tessaline::server {

namespace {

// What a client is told when its token could not be made or kept: the
// store's message is the operator's, not the client's.
constexpr std::string_view kNotKept = "the authority could not keep the token; try again";

DeskAnswer refusal(attest::FailureInfo info, std::string_view text) {
  auto response = attest::rejection(info, text);
  // A rejection is a few fixed DER fields; failing to encode one is a fault
  // of the build, not of the request.
  return DeskAnswer{response ? std::move(*response) : std::string(), {}, info};
}

DeskAnswer from_answer(attest::TimeStampAnswer answer) {
  DeskAnswer out;
  out.response = std::move(answer.response);
  if (answer.failure) {
    out.refused = answer.failure->info;
  } else {
    out.serial = std::move(answer.serial);
  }
  return out;
}

}  // namespace

struct TokenDesk::State {
  // A request on its way through a batch: given a serial and time by the
  // issuing thread, signed by the worker that brought it, kept and committed
  // by the issuing thread, then answered.
  struct Request {
    const attest::TimeStampQuery* query;
    std::optional<StandardIssue> issue;               // set by the issuer: sign now
    std::optional<attest::TimeStampAnswer> signed_;   // set by the worker
    std::optional<DeskAnswer> answer;                 // set by the issuer: done
    std::condition_variable turn;  // the worker's own: woken alone, not with every other worker
  };

  State(const RunContext& c, std::function<std::optional<std::string>()> problem, DeskObserver o,
        LogPublication p)
      : context(c), clock_problem(std::move(problem)), observer(std::move(o)), publication(p) {}

  // Between batches, once an interval: a new checkpoint when the log grew
  // since the newest kept one (and a key signs), then the newest kept one
  // read for GET /checkpoint.
  void publish() {
    store::Store& store = *context.store;
    if (!store.keeps_log()) return;
    const auto newest_kept = [&]() -> store::Result<std::optional<store::KeptCheckpoint>> {
      auto read = store.begin(store::Store::Mode::Read);
      if (!read) return std::unexpected(read.error());
      return (*read)->newest_checkpoint();
    };
    auto kept = newest_kept();
    if (kept && publication.key != nullptr) {
      auto read = store.begin(store::Store::Mode::Read);
      const auto size = read ? (*read)->log_size() : store::Result<std::uint64_t>(std::unexpected(read.error()));
      read = store::Result<std::unique_ptr<store::Transaction>>(nullptr);
      if (size && *size > 0 && (!*kept || (*kept)->size < *size)) {
        const auto made = make_checkpoint(store, *publication.key);
        if (!made) {
          if (observer.failed) observer.failed("no checkpoint signed: " + made.error().message);
        } else {
          if (observer.published) observer.published(made->size);
          kept = newest_kept();
        }
      }
    }
    if (!kept) {
      if (observer.failed) observer.failed("the newest checkpoint could not be read: " + kept.error().message);
      return;
    }
    if (*kept) {
      std::lock_guard lock(mutex);
      checkpoint = std::move((*kept)->note);
    }
  }

  // The worker's part: the token of its request, signed on its own thread
  // so that a batch is signed on every core.
  attest::TimeStampAnswer sign(const attest::TimeStampQuery& query, const StandardIssue& issue) const {
    auto granted = context.authority->identity.grant(query, attest::TsaSerial::from_uint64(issue.serial),
                                                     static_cast<std::int64_t>(issue.gen_time_ms),
                                                     context.authority->tokens);
    if (granted) return std::move(*granted);
    if (observer.failed) observer.failed("token not made: " + granted.error().message);
    attest::TimeStampAnswer failed;
    failed.failure = attest::QueryFailure{attest::FailureInfo::SystemFailure, std::string(kNotKept)};
    return failed;
  }

  // The issuing thread's part for one batch: serials and time, then (once
  // every request is signed) the tokens kept in serial order and one commit.
  void issue(std::vector<Request*>& batch) {
    std::optional<std::string> lost;
    auto transaction = context.store->begin(store::Store::Mode::Write);
    if (!transaction) {
      lost = transaction.error().message;
    } else {
      auto issues = take_standard_issues(context, **transaction, batch.size());
      if (!issues) {
        lost = issues.error().message;
      } else {
        std::unique_lock lock(mutex);
        for (std::size_t i = 0; i < batch.size(); ++i) {
          batch[i]->issue = (*issues)[i];
          batch[i]->turn.notify_one();
        }
        signed_done.wait(lock, [&] {
          return std::ranges::all_of(batch, [](const Request* r) { return r->signed_.has_value(); });
        });
      }
      // The answers are read here alone until the batch is answered.
      for (std::size_t i = 0; !lost && i < batch.size(); ++i) {
        const attest::TimeStampAnswer& a = *batch[i]->signed_;
        if (a.failure) continue;
        if (auto kept = keep_standard_token(**transaction, *batch[i]->issue, a.token); !kept) {
          lost = kept.error().message;
        }
      }
      if (!lost) {
        const auto started = std::chrono::steady_clock::now();
        if (auto committed = (*transaction)->commit(); !committed) {
          lost = committed.error().message;
        } else if (observer.committed) {
          std::size_t tokens = 0;
          for (const Request* r : batch) tokens += r->signed_->failure ? 0 : 1;
          observer.committed(tokens, std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now() - started));
        }
      }
    }
    transaction = store::Result<std::unique_ptr<store::Transaction>>(nullptr);  // rolled back unless committed
    if (lost && observer.failed) observer.failed("tokens not kept: " + *lost);
    keeping_failed = lost.has_value();
    {
      std::lock_guard lock(mutex);
      for (Request* r : batch) {
        if (lost || !r->signed_) {
          r->answer = refusal(attest::FailureInfo::SystemFailure, kNotKept);
        } else {
          r->answer = from_answer(std::move(*r->signed_));
          if (!r->answer->serial.empty()) newest = r->answer->serial;
        }
        r->turn.notify_one();
      }
    }
  }

  void work() {
    std::vector<Request*> batch;
    auto next_publication = std::chrono::steady_clock::now();
    for (;;) {
      if (std::chrono::steady_clock::now() >= next_publication) {
        publish();
        next_publication = std::chrono::steady_clock::now() + publication.interval;
      }
      {
        std::unique_lock lock(mutex);
        waiting.wait_until(lock, next_publication, [&] { return !pending.empty() || stopping; });
        if (pending.empty() && stopping) return;
        if (pending.empty()) continue;
        const std::size_t n = std::min(pending.size(), kMaxBatch);
        batch.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
      }
      issue(batch);
    }
  }

  // A batch's transaction holds the store's write lock while it is signed:
  // bounded, so that other servers on the same store wait no longer.
  static constexpr std::size_t kMaxBatch = 256;

  RunContext context;
  std::function<std::optional<std::string>()> clock_problem;
  DeskObserver observer;
  const LogPublication publication;
  mutable std::mutex mutex;
  std::condition_variable waiting, signed_done;
  std::deque<Request*> pending;
  bool stopping = false;
  std::optional<std::string> newest;
  std::optional<std::string> checkpoint;
  std::atomic<bool> keeping_failed{false};
  std::thread issuer;
};

TokenDesk::TokenDesk(const RunContext& context, std::function<std::optional<std::string>()> clock_problem,
                     DeskObserver observer, LogPublication publication)
    : state_(std::make_unique<State>(context, std::move(clock_problem), std::move(observer), publication)) {
  if (context.store != nullptr) state_->issuer = std::thread([s = state_.get()] { s->work(); });
}

TokenDesk::~TokenDesk() { stop(); }

void TokenDesk::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->waiting.notify_all();
  if (state_->issuer.joinable()) state_->issuer.join();
}

DeskAnswer TokenDesk::answer(std::string_view query_der) {
  State& s = *state_;
  if (s.clock_problem) {
    if (const auto problem = s.clock_problem()) {
      return refusal(attest::FailureInfo::TimeNotAvailable, "the authority's clock cannot be trusted now");
    }
  }
  const attest::ReadQuery query = attest::read_time_stamp_query(query_der);
  if (s.context.store == nullptr) {
    auto answer = answer_query(s.context, query);
    if (!answer) {
      if (s.observer.failed) s.observer.failed("token not made: " + answer.error().message);
      return refusal(attest::FailureInfo::SystemFailure, kNotKept);
    }
    DeskAnswer out = from_answer(std::move(*answer));
    if (!out.serial.empty()) {
      std::lock_guard lock(s.mutex);
      s.newest = out.serial;
    }
    return out;
  }
  // A request refused as read, or for what it asks, joins no batch and
  // spends no serial.
  if (!query) return refusal(query.error().info, query.error().text);
  if (auto failure = s.context.authority->identity.check(*query, s.context.authority->tokens)) {
    return refusal(failure->info, failure->text);
  }
  State::Request request{&*query, std::nullopt, std::nullopt, std::nullopt, {}};
  std::unique_lock lock(s.mutex);
  if (s.stopping) return refusal(attest::FailureInfo::SystemFailure, kNotKept);
  s.pending.push_back(&request);
  s.waiting.notify_one();
  request.turn.wait(lock, [&] { return request.issue.has_value() || request.answer.has_value(); });
  if (!request.answer) {
    const StandardIssue issue = *request.issue;
    lock.unlock();
    attest::TimeStampAnswer signed_answer = s.sign(*query, issue);
    lock.lock();
    request.signed_ = std::move(signed_answer);
    s.signed_done.notify_one();
    request.turn.wait(lock, [&] { return request.answer.has_value(); });
  }
  return std::move(*request.answer);
}

bool TokenDesk::keeping_fails() const { return state_->keeping_failed; }

std::optional<std::string> TokenDesk::newest_checkpoint() const {
  std::lock_guard lock(state_->mutex);
  return state_->checkpoint;
}

std::optional<std::string> TokenDesk::newest_serial() const {
  std::lock_guard lock(state_->mutex);
  return state_->newest;
}

}  // namespace tessaline::server
