// Puts the server together: the desk that answers, the HTTP side, the
// metrics and the access log on standard error, and the stop signals.
#include "server/serve_command.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "jsonline/writer.h"
#include "inputs/log_keys.h"
#include "inputs/settings.h"
#include "server/http_service.h"
#include "server/ntp_client.h"
#include "server/server_metrics.h"
#include "server/stop_signals.h"
#include "server/token_desk.h"

namespace tessaline {

namespace {

using server::AccessRecord;

// Lines on standard error, whole, from any thread. A log line that cannot be
// written is dropped: the server goes on answering.
void log_line(const std::string& line) {
  // One mutex is shared by every caller, and it is held across both the write and the flush, so
  // lines from different threads cannot run into each other.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// 2026-12-18T05:01:02.345Z
std::string utc_text(std::chrono::system_clock::time_point time) {
  // The count since the epoch is split into whole seconds for the calendar fields and a remainder
  // for the fraction: 1500 ms gives second 1 and ".500".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
#ifdef _WIN32
  // The two platforms take these arguments in opposite orders. Both variants fill the caller's
  // struct rather than a shared static one, which matters because access lines are built for
  // requests served at once.
  gmtime_s(&parts, &seconds);
#else
  gmtime_r(&seconds, &parts);
#endif
  char text[80];
  // tm counts years from 1900 and months from 0, hence the two additions. An ordinary date gives
  // 24 characters, and snprintf cuts the text short rather than write past the buffer.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

// One access-log line: time, peer, method, path, status, serial, bytes of
// body sent, microseconds.
std::string access_line(const AccessRecord& r) {
  // Fields are parted by single spaces and their order is fixed, so a reader of the log can split
  // by position; a new field belongs at the end.
  return utc_text(r.time) + " " + r.peer + " " + r.method + " " + r.path + " " + std::to_string(r.status) + " " +
         r.serial + " " + std::to_string(r.bytes) + " " + std::to_string(r.duration.count()) + "\n";
}

std::string failure_name(attest::FailureInfo info) { return std::string(attest::name_of(info)); }

// The desk's failures on the log: a store that fails every batch (its disk
// full) would otherwise write thousands of lines a second. The same message
// again within a second is counted, and the count said with the next line.
class FailureLog {
 public:
  void say(const std::string& why) {
    // Held while log_line takes its own mutex. The order is always this one first, and log_line
    // never calls back here, so the two cannot deadlock.
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // said_ moves only when a line is written, so a steady failure still shows about once a
    // second. With the same message at 0, 0.2, 0.5 and 1.3 s, the first and last are written, and
    // the last says "2 times more". A different message is written at once.
    if (why == last_ && now - said_ < std::chrono::seconds(1)) {
      ++unsaid_;
      return;
    }
    std::string line = "serve: " + why;
    // The count belongs to the message in last_, so it must be put into the line before last_ is
    // replaced and the count reset below.
    if (unsaid_ > 0) line += " (the message before came " + std::to_string(unsaid_) + " times more)";
    log_line(line + "\n");
    last_ = why;
    said_ = now;
    unsaid_ = 0;
  }

 private:
  std::mutex mutex_;
  std::string last_;
  std::chrono::steady_clock::time_point said_{};
  std::uint64_t unsaid_ = 0;
};

// A JSON text member: "name":"escaped" or "name":null.
void json_member(std::string& out, std::string_view name, const std::optional<std::string>& text) {
  // Only the value is escaped, so the name must be a plain literal. No comma is written: the
  // caller puts them between members.
  out += '"';
  out += name;
  out += "\":";
  if (!text) {
    out += "null";
    return;
  }
  out += '"';
  jsonline::write_escaped(*text, out);
  out += '"';
}

// GET /health: {"serving":..,"keeping":..,"newest_serial":..,"clock":{..}}.
std::string health_json(bool serving, bool keeping, const std::optional<std::string>& newest,
                        const std::optional<ClockWatch::Status>& clock) {
  // With no clock check and no serial yet, a healthy server gives
  // {"serving":true,"keeping":true,"newest_serial":null,"clock":{"checked":false}}. The commas
  // after the two flags are part of their text, so a member must always follow them.
  std::string out = "{\"serving\":";
  out += serving ? "true," : "false,";
  out += "\"keeping\":";
  out += keeping ? "true," : "false,";
  json_member(out, "newest_serial", newest);
  out += ",\"clock\":{\"checked\":";
  if (clock) {
    out += "true,\"trusted\":";
    out += clock->trusted ? "true" : "false";
    out += ",\"offset_ms\":" + (clock->offset_ms ? std::to_string(*clock->offset_ms) : std::string("null")) + ",";
    json_member(out, "server", clock->server);
    out += ",";
    json_member(out, "summary", clock->summary);
  } else {
    out += "false";
  }
  out += "}}\n";
  return out;
}

}  // namespace

// Only carries the options over; ranges are checked in run_serve. An absent --ntp or --log-key
// stays empty, so the settings lookups there can tell it from a given value.
ServeRequest read_serve_request(const cmdline::Parsed& parsed) {
  ServeRequest request;
  request.listen = parsed.text("listen");
  if (parsed.has("ntp")) request.ntp = parsed.text("ntp");
  request.connections = parsed.number("connections");
  request.timeout_seconds = parsed.number("timeout");
  request.idle_timeout_seconds = parsed.number("idle-timeout");
  request.ntp_interval_seconds = parsed.number("ntp-interval");
  if (parsed.has("log-key")) request.log_key = parsed.text("log-key");
  request.checkpoint_interval_seconds = parsed.number("checkpoint-interval");
  return request;
}

// Needs context.authority to be set, while context.store may be null, which means nothing is kept.
// Options are checked before anything is started. Later locals hold references to earlier ones, so
// the order of declarations below is also the order of lifetimes, reversed on return.
orsellan::Result<int> run_serve(const ServeRequest& request, RunContext& context) {
  const auto address = server::parse_listen_address(request.listen);
  if (!address) return std::unexpected(address.error());
  if (request.connections < 1 || request.connections > 4096) {
    return orsellan::fail("--connections is a number from 1 to 4096");
  }
  for (const auto& [name, value] : {std::pair{"--timeout", request.timeout_seconds},
                                    std::pair{"--idle-timeout", request.idle_timeout_seconds},
                                    std::pair{"--ntp-interval", request.ntp_interval_seconds},
                                    std::pair{"--checkpoint-interval", request.checkpoint_interval_seconds}}) {
    if (value < 1 || value > 3600) return orsellan::fail(std::string(name) + " is a number of seconds from 1 to 3600");
  }

  // First, before any thread starts, so that every thread has the signals
  // blocked and only the watcher takes them.
  std::mutex stop_mutex;
  // Guarded by stop_mutex together with stop_asked. It stays null until the service is bound; a
  // signal before then can only leave the flag behind.
  server::HttpService* running = nullptr;
  bool stop_asked = false;
  server::StopSignals signals([&] {
    std::lock_guard lock(stop_mutex);
    stop_asked = true;
    if (running != nullptr) running->stop();
  });

  server::ServerMetrics metrics;

  // The clock check, when NTP servers are named: the first check before the
  // first request is taken.
  const auto ntp = ntp_servers_setting(request.ntp);
  // Two layers: the outer result is an error in the setting, the inner optional is empty when no
  // servers are named. In that case watch stays null and the clock goes unchecked.
  if (!ntp) return std::unexpected(ntp.error());
  std::unique_ptr<ClockWatch> watch;
  if (*ntp) {
    auto servers = parse_ntp_servers(**ntp);
    if (!servers) return orsellan::fail("--ntp: " + servers.error());
    const attest::TsaSettings& tokens = context.authority->tokens;
    // A token that states no accuracy is held to a second.
    std::chrono::milliseconds allowed(std::uint64_t{tokens.accuracy_seconds} * 1000 + tokens.accuracy_millis);
    // For example, an accuracy of 1 s and 500 ms allows an offset of 1500 ms; 0 and 0 would allow
    // none at all, so it becomes 1000 ms.
    if (allowed.count() == 0) allowed = std::chrono::seconds(1);
    watch = std::make_unique<ClockWatch>(std::move(*servers), context.clock, allowed,
                                         std::chrono::seconds(request.ntp_interval_seconds));
    // Registered before start(), so that no later change is missed. The callback holds a reference
    // to metrics, which is declared earlier and so outlives the watch.
    watch->on_change([&metrics](const ClockWatch::Status& status) {
      metrics.clock(status.trusted, status.offset_ms);
      log_line("serve: clock check: " + status.summary +
               (status.trusted ? "; issuing again\n" : "; refusing with timeNotAvailable\n"));
    });
    // The first status is recorded and logged here, with its own wording, so the clock gauges have
    // their state before the server listens.
    const ClockWatch::Status first = watch->start();
    metrics.clock(first.trusted, first.offset_ms);
    log_line("serve: clock check: " + first.summary +
             (first.trusted ? "\n" : "; refusing with timeNotAvailable until it holds\n"));
  }
  // Empty means that the clock is no reason to refuse, which is also the answer when no check was
  // set up. The status is read afresh on each call, so refusals can begin and end while the server
  // runs.
  const auto clock_problem = [&]() -> std::optional<std::string> {
    if (!watch) return std::nullopt;
    ClockWatch::Status status = watch->status();
    if (status.trusted) return std::nullopt;
    return std::move(status.problem);
  };

  // The log's key, when checkpoints are to be signed: only with a store.
  const auto log_key_path = log_key_location(request.log_key);
  if (!log_key_path) return std::unexpected(log_key_path.error());
  std::optional<attest::NoteSigner> log_key;
  if (*log_key_path) {
    // A key without a store is an error at the start rather than a setting quietly ignored, since
    // there would be no log to sign.
    if (context.store == nullptr) {
      return orsellan::fail("serve signs the checkpoints of a store's log: give --store (or TESSALINE_NOTARY_STORE)");
    }
    auto loaded = load_log_key(**log_key_path);
    if (!loaded) return std::unexpected(loaded.error());
    log_key.emplace(std::move(*loaded));
  }

  FailureLog failures;
  // The desk is given callbacks that refer to metrics and failures, and a pointer to the key
  // inside log_key. All of these are declared above it and so are destroyed after it. A null key
  // means no checkpoints are signed.
  server::TokenDesk desk(context, clock_problem,
                         {.committed = [&](std::size_t, std::chrono::microseconds took) { metrics.committed(took); },
                          .failed = [&failures](const std::string& why) { failures.say(why); },
                          .published =
                              [](std::uint64_t size) {
                                log_line("serve: checkpoint signed: " + std::to_string(size) +
                                         (size == 1 ? " leaf\n" : " leaves\n"));
                              }},
                         {.key = log_key ? &*log_key : nullptr,
                          .interval = std::chrono::seconds(request.checkpoint_interval_seconds)});

  server::HttpHandlers handlers;
  handlers.time_stamp = [&](std::string_view der) {
    server::DeskAnswer answer = desk.answer(der);
    // Each answer from the desk counts once, as refused under its failure's name or as granted.
    // Both go out with HTTP status 200, because RFC 3161 carries the refusal inside the response
    // body.
    if (answer.refused) {
      metrics.refused(failure_name(*answer.refused));
    } else {
      metrics.granted();
    }
    return server::HttpAnswer{200, "application/timestamp-reply", std::move(answer.response),
                              std::move(answer.serial)};
  };
  handlers.certchain = [&] {
    return server::HttpAnswer{200, "application/pem-certificate-chain", context.authority->identity.chain_pem(), {}};
  };
  handlers.health = [&] {
    // The status is taken once, so the 503 decision and the clock details in the body describe the
    // same moment.
    const std::optional<ClockWatch::Status> clock = watch ? std::optional(watch->status()) : std::nullopt;
    // A server that refuses every request (its clock off, or its store
    // failing) answers 503, so that load balancers take it out of turn.
    const bool keeping = !desk.keeping_fails();
    // Without a clock check only the store decides. If the store keeps but the clock is not
    // trusted, the answer is 503 with "serving":false and "keeping":true.
    const bool serving = keeping && (!clock || clock->trusted);
    return server::HttpAnswer{serving ? 200 : 503, "application/json",
                              health_json(serving, keeping, desk.newest_serial(), clock), {}};
  };
  handlers.checkpoint = [&] {
    // Having no checkpoint is answered with 404, and the text tells a log with nothing signed yet
    // from a server that has no store.
    if (auto note = desk.newest_checkpoint()) {
      return server::HttpAnswer{200, "text/plain; charset=utf-8", std::move(*note), {}};
    }
    return server::HttpAnswer{404, "text/plain; charset=utf-8",
                              context.store != nullptr ? "No checkpoint of the log yet.\n"
                                                       : "No log: this server keeps nothing.\n",
                              {}};
  };
  handlers.metrics = [&] {
    return server::HttpAnswer{200, "text/plain; version=0.0.4; charset=utf-8", metrics.text(), {}};
  };
  // Called for HTTP answers of every kind, health and metrics included, so the request totals can
  // exceed the tokens granted and refused together.
  server::HttpObserver observer{.access =
                                    [&](const AccessRecord& r) {
                                      metrics.answered(r.status, r.duration);
                                      log_line(access_line(r));
                                    },
                                .connections = [&](int delta) { metrics.connections(delta); }};

  server::HttpLimits limits;
  limits.connections = request.connections;
  // The same allowance is set for each phase separately: with 10 seconds, the headers may take up
  // to 10 and the body up to 10 more.
  limits.header_timeout = limits.body_timeout = std::chrono::seconds(request.timeout_seconds);
  limits.idle_timeout = std::chrono::seconds(request.idle_timeout_seconds);
  // The handlers refer to locals of this function, so the service must not outlive it. Being
  // declared last, it is destroyed before the desk, the watch and the metrics.
  auto service = server::HttpService::bind(*address, limits, std::move(handlers), std::move(observer));
  if (!service) return std::unexpected(service.error());
  {
    std::lock_guard lock(stop_mutex);
    running = service->get();
    // Catches a signal that came before running was set. Under the shared mutex, either the
    // callback sees the pointer or this line sees the flag, so a stop is not lost. It relies on
    // stop() taking effect even when called before run().
    if (stop_asked) running->stop();
  }
  log_line("serve: listening on http://" + server::listen_text((*service)->bound()) + "/ as " +
           context.authority->identity.subject() +
           (context.store != nullptr ? ", keeping every token in " + context.store->location()
                                     : ", keeping nothing (random serials)") +
           "\n");
  (*service)->run();
  // The desk stops only after run() has returned, since the handlers call into it, and before the
  // watch, since its clock_problem callback reads the watch's status.
  desk.stop();
  if (watch) watch->stop();
  log_line("serve: stopped\n");
  return 0;
}

}  // namespace tessaline
