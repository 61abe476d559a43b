// The server's answers: at once on the caller's thread without a store, or
// through the one issuing thread that batches them into a store's
// transactions (group commit).
#include "server/token_desk.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "actions/actions.h"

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
  struct Request {
    attest::ReadQuery query;
    std::optional<DeskAnswer> answer;
  };

  State(const RunContext& c, std::function<std::optional<std::string>()> problem, DeskObserver o)
      : context(c), clock_problem(std::move(problem)), observer(std::move(o)) {}

  // One batch: every request at hand, answered in one transaction.
  void issue(std::vector<Request*>& batch) {
    std::optional<std::string> lost;
    std::vector<attest::TimeStampAnswer> answers;
    answers.reserve(batch.size());
    auto transaction = context.store->begin(store::Store::Mode::Write);
    if (!transaction) {
      lost = transaction.error().message;
    } else {
      for (Request* request : batch) {
        auto answer = answer_query_in(context, **transaction, request->query);
        if (!answer) {
          lost = answer.error().message;
          break;
        }
        answers.push_back(std::move(*answer));
      }
      if (!lost) {
        const auto started = std::chrono::steady_clock::now();
        if (auto committed = (*transaction)->commit(); !committed) {
          lost = committed.error().message;
        } else if (observer.committed) {
          std::size_t tokens = 0;
          for (const auto& a : answers) tokens += a.failure ? 0 : 1;
          observer.committed(tokens, std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now() - started));
        }
      }
    }
    transaction = store::Result<std::unique_ptr<store::Transaction>>(nullptr);  // rolled back unless committed
    if (lost && observer.failed) observer.failed(*lost);
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (lost) {
        batch[i]->answer = refusal(attest::FailureInfo::SystemFailure, kNotKept);
      } else {
        batch[i]->answer = from_answer(std::move(answers[i]));
        if (!batch[i]->answer->serial.empty()) newest = batch[i]->answer->serial;
      }
    }
    done.notify_all();
  }

  void work() {
    std::vector<Request*> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        waiting.wait(lock, [&] { return !pending.empty() || stopping; });
        if (pending.empty()) return;
        batch.assign(pending.begin(), pending.end());
        pending.clear();
      }
      issue(batch);
    }
  }

  RunContext context;
  std::function<std::optional<std::string>()> clock_problem;
  DeskObserver observer;
  mutable std::mutex mutex;
  std::condition_variable waiting, done;
  std::deque<Request*> pending;
  bool stopping = false;
  std::optional<std::string> newest;
  std::thread issuer;
};

TokenDesk::TokenDesk(const RunContext& context, std::function<std::optional<std::string>()> clock_problem,
                     DeskObserver observer)
    : state_(std::make_unique<State>(context, std::move(clock_problem), std::move(observer))) {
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
  State::Request request{attest::read_time_stamp_query(query_der), std::nullopt};
  if (s.context.store == nullptr) {
    auto answer = answer_query(s.context, request.query);
    if (!answer) {
      if (s.observer.failed) s.observer.failed(answer.error().message);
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
  if (!request.query) return refusal(request.query.error().info, request.query.error().text);
  if (auto failure = s.context.authority->identity.check(*request.query, s.context.authority->tokens)) {
    return refusal(failure->info, failure->text);
  }
  std::unique_lock lock(s.mutex);
  if (s.stopping) return refusal(attest::FailureInfo::SystemFailure, kNotKept);
  s.pending.push_back(&request);
  s.waiting.notify_one();
  s.done.wait(lock, [&] { return request.answer.has_value(); });
  return std::move(*request.answer);
}

std::optional<std::string> TokenDesk::newest_serial() const {
  std::lock_guard lock(state_->mutex);
  return state_->newest;
}

}  // namespace tessaline::server
