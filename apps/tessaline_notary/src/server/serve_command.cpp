// Puts the server together: the desk that answers, the HTTP side, the
// metrics and the access log on standard error, and the stop signals.
#include "server/serve_command.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "jsonline/writer.h"
#include "server/http_service.h"
#include "server/server_metrics.h"
#include "server/stop_signals.h"
#include "server/token_desk.h"

namespace tessaline {

namespace {

using server::AccessRecord;

// Lines on standard error, whole, from any thread. A log line that cannot be
// written is dropped: the server goes on answering.
void log_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// 2026-12-18T05:01:02.345Z
std::string utc_text(std::chrono::system_clock::time_point time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
#ifdef _WIN32
  gmtime_s(&parts, &seconds);
#else
  gmtime_r(&seconds, &parts);
#endif
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

// One access-log line: time, peer, method, path, status, serial, bytes of
// body sent, microseconds.
std::string access_line(const AccessRecord& r) {
  return utc_text(r.time) + " " + r.peer + " " + r.method + " " + r.path + " " + std::to_string(r.status) + " " +
         r.serial + " " + std::to_string(r.bytes) + " " + std::to_string(r.duration.count()) + "\n";
}

std::string failure_name(attest::FailureInfo info) { return std::string(attest::name_of(info)); }

}  // namespace

ServeRequest read_serve_request(const cmdline::Parsed& parsed) {
  ServeRequest request;
  request.listen = parsed.text("listen");
  if (parsed.has("ntp")) request.ntp = parsed.text("ntp");
  request.connections = parsed.number("connections");
  request.timeout_seconds = parsed.number("timeout");
  request.idle_timeout_seconds = parsed.number("idle-timeout");
  return request;
}

orsellan::Result<int> run_serve(const ServeRequest& request, RunContext& context) {
  const auto address = server::parse_listen_address(request.listen);
  if (!address) return std::unexpected(address.error());
  if (request.connections < 1 || request.connections > 4096) {
    return orsellan::fail("--connections is a number from 1 to 4096");
  }
  for (const auto& [name, value] : {std::pair{"--timeout", request.timeout_seconds},
                                    std::pair{"--idle-timeout", request.idle_timeout_seconds}}) {
    if (value < 1 || value > 3600) return orsellan::fail(std::string(name) + " is a number of seconds from 1 to 3600");
  }

  // First, before any thread starts, so that every thread has the signals
  // blocked and only the watcher takes them.
  std::mutex stop_mutex;
  server::HttpService* running = nullptr;
  bool stop_asked = false;
  server::StopSignals signals([&] {
    std::lock_guard lock(stop_mutex);
    stop_asked = true;
    if (running != nullptr) running->stop();
  });

  server::ServerMetrics metrics;
  server::TokenDesk desk(context, nullptr,
                         {.committed = [&](std::size_t, std::chrono::microseconds took) { metrics.committed(took); },
                          .failed = [](const std::string& why) { log_line("serve: token not kept: " + why + "\n"); }});

  server::HttpHandlers handlers;
  handlers.time_stamp = [&](std::string_view der) {
    server::DeskAnswer answer = desk.answer(der);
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
    std::string body = "{\"serving\":true,\"newest_serial\":";
    if (const auto newest = desk.newest_serial()) {
      body += '"';
      jsonline::write_escaped(*newest, body);
      body += '"';
    } else {
      body += "null";
    }
    body += ",\"clock\":{\"checked\":false}}\n";
    return server::HttpAnswer{200, "application/json", std::move(body), {}};
  };
  handlers.metrics = [&] {
    return server::HttpAnswer{200, "text/plain; version=0.0.4; charset=utf-8", metrics.text(), {}};
  };
  server::HttpObserver observer{.access =
                                    [&](const AccessRecord& r) {
                                      metrics.answered(r.status, r.duration);
                                      log_line(access_line(r));
                                    },
                                .connections = [&](int delta) { metrics.connections(delta); }};

  server::HttpLimits limits;
  limits.connections = request.connections;
  limits.header_timeout = limits.body_timeout = std::chrono::seconds(request.timeout_seconds);
  limits.idle_timeout = std::chrono::seconds(request.idle_timeout_seconds);
  auto service = server::HttpService::bind(*address, limits, std::move(handlers), std::move(observer));
  if (!service) return std::unexpected(service.error());
  {
    std::lock_guard lock(stop_mutex);
    running = service->get();
    if (stop_asked) running->stop();
  }
  log_line("serve: listening on http://" + server::listen_text((*service)->bound()) + "/ as " +
           context.authority->identity.subject() +
           (context.store != nullptr ? ", keeping every token in " + context.store->location()
                                     : ", keeping nothing (random serials)") +
           "\n");
  (*service)->run();
  desk.stop();
  log_line("serve: stopped\n");
  return 0;
}

}  // namespace tessaline
