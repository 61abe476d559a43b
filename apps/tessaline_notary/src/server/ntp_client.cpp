// The clock check: the servers' list, one SNTP exchange, and the watch that
// repeats it.
#include "server/ntp_client.h"

#include <array>
#include <cstdlib>
#include <random>
#include <utility>

#include "platform/printable.h"
#include "server/udp_socket.h"

namespace tessaline {
namespace {

// ---- The servers' list -----------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A name or an IPv4 address; what else it may be is for the resolver to say.
bool is_host_name(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!is_letter(c) && !is_digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// An IPv6 address in its textual forms, an IPv4 tail and a zone ("%eth0")
// allowed; the resolver checks the rest.
bool is_ipv6_address(std::string_view host) {
  const std::size_t zone = host.find('%');
  const std::string_view address = host.substr(0, zone);
  if (address.find(':') == std::string_view::npos) return false;
  for (char c : address) {
    if (!is_hex(c) && c != ':' && c != '.') return false;
  }
  if (zone != std::string_view::npos && !is_host_name(host.substr(zone + 1))) return false;
  return true;
}

std::optional<std::uint16_t> port_number(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::expected<NtpServer, std::string> parse_item(std::string_view item) {
  const std::string quoted = "'" + printable(item) + "'";
  NtpServer server;
  std::optional<std::string_view> port;
  std::string form;  // as the error names it
  if (item.starts_with('[')) {
    form = " is not [IPv6 address]:PORT";
    const std::size_t close = item.find(']');
    const std::string_view rest = close == std::string_view::npos ? "" : item.substr(close + 1);
    if (close == std::string_view::npos || !is_ipv6_address(item.substr(1, close - 1)) ||
        !(rest.empty() || rest.starts_with(':'))) {
      return std::unexpected(quoted + " is not [IPv6 address] or [IPv6 address]:PORT");
    }
    server.host = item.substr(1, close - 1);
    if (!rest.empty()) port = rest.substr(1);
  } else if (item.find(':') != item.rfind(':')) {
    // Two colons or more: an IPv6 address, which takes a port only in brackets.
    if (!is_ipv6_address(item)) {
      return std::unexpected(quoted + " is not an IPv6 address; with a port, write [ADDRESS]:PORT");
    }
    server.host = item;
  } else {
    form = " is not HOST[:PORT]";
    const std::size_t colon = item.find(':');
    const std::string_view host = item.substr(0, colon);
    if (!is_host_name(host)) return std::unexpected(quoted + form + ": a host is a name or an address");
    server.host = host;
    if (colon != std::string_view::npos) port = item.substr(colon + 1);
  }
  if (port) {
    const auto number = port_number(*port);
    if (!number) return std::unexpected(quoted + form + " with a port from 1 to 65535");
    server.port = *number;
  }
  return server;
}

// ---- One exchange -----------------------------------------------------------

constexpr std::size_t kPacketSize = 48;
constexpr std::uint64_t kSecondsFrom1900To1970 = 2208988800;
constexpr std::uint64_t kUnitsPerSecond = std::uint64_t{1} << 32;
// Between the checks of whether the watch is being stopped, while an answer
// is awaited.
constexpr std::chrono::milliseconds kStopCheck{25};

// An NTP time (seconds since 1900 modulo 2^32, and 2^-32 s units) for a
// time in milliseconds since 1970.
std::uint64_t ntp_time(orsellan::EpochMilliseconds ms) {
  const std::uint64_t seconds = (ms / 1000 + kSecondsFrom1900To1970) & 0xffffffff;
  const std::uint64_t fraction = ((ms % 1000) << 32) / 1000;
  return (seconds << 32) | fraction;
}

// A difference of NTP times, rounded to the nearest millisecond. NTP times
// wrap every 2^32 s; a difference read as signed holds for times within 68
// years of each other, across a wrap too.
std::int64_t milliseconds(std::int64_t units) {
  const std::int64_t seconds = units >> 32;  // rounds down, for negative ones too
  const std::uint64_t fraction = static_cast<std::uint64_t>(units) & 0xffffffff;
  return seconds * 1000 + static_cast<std::int64_t>((fraction * 1000 + (kUnitsPerSecond >> 1)) >> 32);
}

std::int64_t difference(std::uint64_t a, std::uint64_t b) { return static_cast<std::int64_t>(a - b); }

std::uint64_t read_time(const std::array<unsigned char, kPacketSize + 1>& packet, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | packet[at + i];
  return value;
}

void write_time(std::array<unsigned char, kPacketSize>& packet, std::size_t at, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) packet[at + i] = static_cast<unsigned char>(value >> (56 - 8 * i));
}

// Random units below one millisecond, so that our transmit time, which the
// server must echo, cannot be guessed from the time alone.
std::uint64_t random_below_millisecond() {
  std::random_device random;
  return random() % (kUnitsPerSecond / 1000);
}

constexpr std::size_t kOriginate = 24, kReceive = 32, kTransmit = 40;

// Why a datagram is not the server's answer to our request, or nothing.
std::optional<std::string> not_our_answer(const std::array<unsigned char, kPacketSize + 1>& packet,
                                          std::size_t length, std::uint64_t sent) {
  if (length < kPacketSize) return "a datagram of " + std::to_string(length) + " bytes, too short for an answer";
  if (const int mode = packet[0] & 7; mode != 4) {
    return "a datagram of mode " + std::to_string(mode) + ", not a server's answer (mode 4)";
  }
  if (read_time(packet, kOriginate) != sent) return "an answer that did not echo our transmit time";
  return std::nullopt;
}

// Why the server's answer gives no time to go by, or nothing.
std::optional<std::string> unusable(const std::array<unsigned char, kPacketSize + 1>& packet) {
  const int stratum = packet[1];
  if (stratum == 0) {
    std::string code;
    for (std::size_t i = 12; i < 16; ++i) {
      const unsigned char c = packet[i];
      if (c < 0x20 || c > 0x7e) return "refused to answer (kiss-of-death, stratum 0)";
      code += static_cast<char>(c);
    }
    return "refused to answer (kiss-of-death, code " + code + ")";
  }
  if (const int leap = packet[0] >> 6; leap == 3) return "is not synchronised itself (leap indicator 3)";
  if (stratum >= 16) return "is not synchronised itself (stratum " + std::to_string(stratum) + ")";
  if (read_time(packet, kTransmit) == 0) return "answered without its transmit time";
  return std::nullopt;
}

// One exchange; `abandon`, when given and set, ends the wait for an answer
// early (the result is then of no use).
std::expected<ClockReading, std::string> exchange(const NtpServer& server, const orsellan::Clock& clock,
                                                  std::chrono::milliseconds timeout,
                                                  const std::atomic<bool>* abandon) {
  const std::string name = describe(server);
  auto socket = udp::Socket::connect(server.host, server.port);
  if (!socket) return std::unexpected("NTP server " + name + " could not be asked: " + socket.error());

  std::array<unsigned char, kPacketSize> request{};
  request[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
  const orsellan::EpochMilliseconds t1_ms = clock.now_milliseconds();
  const std::uint64_t t1 = ntp_time(t1_ms);
  const std::uint64_t sent = t1 + random_below_millisecond();
  write_time(request, kTransmit, sent);
  if (auto done = socket->send(request); !done) {
    return std::unexpected("NTP server " + name + " could not be asked: " + done.error());
  }

  // One byte more than an answer needs: a longer datagram is fine, and its
  // length is all that is read of the rest.
  std::array<unsigned char, kPacketSize + 1> answer{};
  std::optional<std::string> ignored;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const auto received = socket->receive(answer, abandon != nullptr ? std::min(left, kStopCheck) : left);
    if (!received) return std::unexpected("NTP server " + name + " did not answer: " + received.error());
    if (abandon != nullptr && abandon->load()) return std::unexpected("NTP server " + name + " was not awaited");
    if (!*received) continue;
    if (auto why = not_our_answer(answer, (*received)->length, sent)) {
      ignored = std::move(why);
      continue;
    }
    const std::uint64_t t4 = ntp_time(clock.now_milliseconds());
    if (auto why = unusable(answer)) return std::unexpected("NTP server " + name + " " + *why);
    const std::uint64_t t2 = read_time(answer, kReceive);
    const std::uint64_t t3 = read_time(answer, kTransmit);
    // Each half first: the sum of two differences of 68 years would not fit.
    const std::int64_t offset = difference(t2, t1) / 2 + difference(t3, t4) / 2;
    const std::int64_t delay = difference(t4, t1) - difference(t3, t2);
    return ClockReading{milliseconds(offset), milliseconds(delay), name};
  }
  std::string message =
      "NTP server " + name + " did not answer within " + std::to_string(timeout.count()) + " ms";
  if (ignored) message += " (it sent " + *ignored + ", which was ignored)";
  return std::unexpected(message);
}

}  // namespace

std::string describe(const NtpServer& server) {
  const bool ipv6 = server.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);
}

std::expected<std::vector<NtpServer>, std::string> parse_ntp_servers(std::string_view text) {
  if (trimmed(text).empty()) return std::unexpected(std::string("the list of NTP servers is empty"));
  const std::string_view whole = text;
  std::vector<NtpServer> servers;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view item = trimmed(text.substr(0, comma));
    if (item.empty()) {
      return std::unexpected("the list of NTP servers '" + printable(whole) + "' has an empty item");
    }
    auto server = parse_item(item);
    if (!server) return std::unexpected(server.error());
    servers.push_back(std::move(*server));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return servers;
}

std::expected<ClockReading, std::string> read_clock(const NtpServer& server, const orsellan::Clock& clock,
                                                    std::chrono::milliseconds timeout) {
  return exchange(server, clock, timeout, nullptr);
}

// ---- The watch --------------------------------------------------------------

struct ClockWatch::Outcome {
  std::expected<ClockReading, std::string> reading;
  bool abandoned = false;
};

ClockWatch::ClockWatch(std::vector<NtpServer> servers, const orsellan::Clock& clock,
                       std::chrono::milliseconds allowed_offset, std::chrono::milliseconds interval,
                       std::chrono::milliseconds timeout)
    : servers_(std::move(servers)),
      clock_(clock),
      allowed_offset_(allowed_offset),
      interval_(interval),
      timeout_(timeout) {
  status_.problem = status_.summary = "clock has not been checked yet";
}

ClockWatch::~ClockWatch() { stop(); }

void ClockWatch::on_change(std::function<void(const Status&)> callback) { on_change_ = std::move(callback); }

ClockWatch::Outcome ClockWatch::check() const {
  Outcome outcome{std::unexpected(std::string("no NTP server is given"))};
  for (const NtpServer& server : servers_) {
    outcome.reading = exchange(server, clock_, timeout_, &abandon_);
    if (abandon_.load()) {
      outcome.abandoned = true;
      break;
    }
    if (outcome.reading) break;
  }
  return outcome;
}

void ClockWatch::record(const Outcome& outcome) {
  Status status;
  status.checked_at_ms = clock_.now_milliseconds();
  const std::string allowed = std::to_string(allowed_offset_.count()) + " ms the tokens state";
  if (!outcome.reading) {
    status.problem = status.summary = "no NTP server answered: " + outcome.reading.error();
  } else {
    const ClockReading& reading = *outcome.reading;
    status.offset_ms = reading.offset_ms;
    status.server = reading.server;
    // The server ahead of us: our clock is behind it.
    const std::string where = std::to_string(std::llabs(reading.offset_ms)) + " ms " +
                              (reading.offset_ms > 0 ? "behind " : "ahead of ") + reading.server;
    status.trusted = std::llabs(reading.offset_ms) <= allowed_offset_.count();
    if (status.trusted) {
      status.summary = "clock is " + where + ", within the " + allowed;
    } else {
      status.problem = status.summary = "clock is " + where + ", more than the " + allowed;
    }
  }
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = status_.checked_at_ms.has_value() && status_.trusted != status.trusted;
    status_ = status;
  }
  if (changed && on_change_) on_change_(status);
}

ClockWatch::Status ClockWatch::start() {
  record(check());
  thread_ = std::thread([this] { run(); });
  return status();
}

void ClockWatch::run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
    }
    const Outcome outcome = check();
    if (outcome.abandoned) return;
    record(outcome);
  }
}

void ClockWatch::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  abandon_.store(true);
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

ClockWatch::Status ClockWatch::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

}  // namespace tessaline
