// The clock check against a small NTP responder of the test's own on
// 127.0.0.1, whose answers each case shapes: the servers' list, the offset's
// arithmetic, the answers refused, and the watch's changes of mind.
#include "server/ntp_client.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server/udp_socket.h"

namespace tessaline {
namespace {

using std::chrono::milliseconds;
using Packet = std::vector<unsigned char>;

// ---- Fixtures -------------------------------------------------------------

// 2026-01-01T00:00:00Z.
constexpr orsellan::EpochMilliseconds kNewYear = 1767225600000;
// 2036-02-07T06:28:16Z, when NTP's seconds since 1900 wrap to 0.
constexpr orsellan::EpochMilliseconds kNtpWrap = 2085978496000;

// A clock that reads `at`, moved on by `step` ms at every reading; safe to
// read and set from any thread.
class SteppingClock final : public orsellan::Clock {
 public:
  // With the default step of 0 the clock stands still, so a test can compare offsets and
  // checked_at_ms with exact numbers.
  explicit SteppingClock(orsellan::EpochMilliseconds at, std::uint64_t step = 0) : at_(at), step_(step) {}
  orsellan::EpochSeconds now() const override { return now_milliseconds() / 1000; }
  // fetch_add gives the value before the step, so the first reading is `at` itself. With a step of
  // 10, exchange() reads t1 = at and t4 = at + 10. now() goes through here and moves the clock as
  // well.
  orsellan::EpochMilliseconds now_milliseconds() const override { return at_.fetch_add(step_); }
  // Reads without moving the clock, so that a responder can look at it without changing what the
  // exchange reads next.
  orsellan::EpochMilliseconds peek() const { return at_.load(); }

 private:
  // Mutable because the readings are const in the interface and yet move the time; atomic because
  // the test, a watch and a responder may read it from different threads.
  mutable std::atomic<orsellan::EpochMilliseconds> at_;
  const std::uint64_t step_;
};

// The NTP time (seconds since 1900, 2^-32 s units) of a time in ms since 1970.
std::uint64_t ntp(orsellan::EpochMilliseconds ms) {
  // The modulo makes the seconds wrap: for kNtpWrap the sum is 2085978496 + 2208988800 =
  // 4294967296 = 2^32, which gives 0.
  const std::uint64_t seconds = (ms / 1000 + 2208988800u) % (std::uint64_t{1} << 32);
  // The rest of the second goes into the low 32 bits, rounded down: 500 ms becomes 2^31.
  return (seconds << 32) | (((ms % 1000) << 32) / 1000);
}

// The most significant byte comes first, as on the wire. The packet must hold at least `at` + 8
// bytes; nothing here checks it.
std::uint64_t get_time(std::span<const unsigned char> packet, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | packet[at + i];
  return value;
}

void put_time(Packet& packet, std::size_t at, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) packet[at + i] = static_cast<unsigned char>(value >> (56 - 8 * i));
}

// A synchronised stratum 2 server's answer to the request, received at
// `received` and sent at `sent` (ms since 1970).
Packet answer(std::span<const unsigned char> request, orsellan::EpochMilliseconds received,
              orsellan::EpochMilliseconds sent) {
  Packet packet(48, 0);
  // Leap indicator 0, version 4, mode 4: the byte 0x24. not_our_answer() wants the mode in the low
  // three bits, unusable() looks at the leap indicator in the top two.
  packet[0] = (0 << 6) | (4 << 3) | 4;
  packet[1] = 2;
  // exchange() reads neither this byte nor the next one, nor the time at 16 below. The four bytes
  // at 12 matter to it only with stratum 0, where they are the kiss-of-death code.
  packet[2] = 6;
  packet[3] = 0xEC;
  packet[12] = 192, packet[13] = 0, packet[14] = 2, packet[15] = 1;
  put_time(packet, 16, ntp(received) - (std::uint64_t{5} << 32));
  // The request's transmit time (at 40) comes back as the originate time (at 24). Without this
  // echo exchange() ignores the datagram and waits on.
  put_time(packet, 24, get_time(request, 40));
  // These two are the t2 and t3 of the offset's arithmetic; the client's own clock supplies t1 and
  // t4.
  put_time(packet, 32, ntp(received));
  put_time(packet, 40, ntp(sent));
  return packet;
}

// A UDP peer on 127.0.0.1 that answers each datagram with what `respond`
// makes of it (nothing: no answer), from its own port or, with
// `from_elsewhere`, from another one. Keeps the requests it got.
class Responder {
 public:
  using Respond = std::function<Packet(std::span<const unsigned char> request)>;

  // Port 0 is bound, so the system picks a free one and tests running side by side do not collide.
  // The thread starts at once: what `respond` refers to must be ready before this call and must
  // outlive the responder.
  explicit Responder(Respond respond, bool from_elsewhere = false, std::string address = "127.0.0.1")
      : address_(std::move(address)),
        respond_(std::move(respond)),
        socket_(bound(address_)),
        elsewhere_(from_elsewhere ? std::optional(bound(address_)) : std::nullopt),
        thread_([this] { serve(); }) {}
  // The thread sees the flag once its current receive ends, after 20 ms at the latest when nothing
  // arrives. It must be joined before the members go, since serve() uses the sockets and the
  // request list.
  ~Responder() {
    stopping_.store(true);
    thread_.join();
  }

  // The port asked, even with `from_elsewhere`: only the answers leave from the other socket.
  NtpServer server() const { return {address_, socket_.local_port()}; }
  std::string name() const { return describe(server()); }

  // Gives a copy made under the lock, since serve() may be adding a request at the same moment.
  std::vector<Packet> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Waits, up to a generous bound, until `count` requests came in.
  bool await_requests(std::size_t count) const {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting too, so requests that came in earlier count and no
    // notification can be missed.
    return arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= count; });
  }

 private:
  static udp::Socket bound(const std::string& address) {
    auto socket = udp::Socket::bind(address, 0);
    // Throws because gtest's ASSERT macros return void, which neither a function with a result nor
    // a constructor's initialiser can use.
    if (!socket) throw std::runtime_error(socket.error());
    return std::move(*socket);
  }

  void serve() {
    std::array<unsigned char, 512> buffer{};
    while (!stopping_.load()) {
      // The short timeout is what lets the loop look at stopping_ again when no requests come.
      const auto received = socket_.receive(buffer, milliseconds(20));
      if (!received || !*received) continue;
      // Bounded by the buffer, so the span stays inside it whatever length is reported.
      const std::span<const unsigned char> request(buffer.data(), std::min(buffer.size(), (*received)->length));
      {
        std::lock_guard lock(mutex_);
        // Kept before the answer is sent, so a test whose exchange has succeeded finds its request
        // in requests() without waiting.
        requests_.emplace_back(request.begin(), request.end());
      }
      arrived_.notify_all();
      // Runs on this thread and outside the lock, so whatever a test changes while the responder
      // runs has to be atomic, as in SkewedServer.
      const Packet reply = respond_(request);
      // A failed send is dropped; the test then sees it as a missing answer.
      if (!reply.empty()) (void)(elsewhere_ ? *elsewhere_ : socket_).send_to(reply, (*received)->from);
    }
  }

  // Declared before the sockets because their initialisers bind to it, and members are initialised
  // in the order of declaration.
  std::string address_;
  Respond respond_;
  udp::Socket socket_;
  std::optional<udp::Socket> elsewhere_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Packet> requests_;
  std::atomic<bool> stopping_{false};
  // Declared last so that it starts only when every member serve() uses has been built.
  std::thread thread_;
};

// ---- The servers' list -----------------------------------------------------

TEST(NtpServers, ListsAreReadWithDefaultPortsAndIpv6InBrackets) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::uint16_t>> servers;
  };
  // "::1" has more than one colon and is taken whole as an IPv6 address, so its last part is not
  // read as a port. "x:00080" has the five digits port_number() allows at most, and its leading
  // zeros do not count.
  const Case cases[] = {
      {"127.0.0.1", {{"127.0.0.1", 123}}},
      {"ntp.example.org:1123", {{"ntp.example.org", 1123}}},
      {"time_1-a.local:1,x:65535", {{"time_1-a.local", 1}, {"x", 65535}}},
      {" a , b:5\t", {{"a", 123}, {"b", 5}}},
      {"[::1]:12345", {{"::1", 12345}}},
      {"[::1]", {{"::1", 123}}},
      {"::1", {{"::1", 123}}},
      {"2001:db8::7,[::ffff:192.0.2.1]:9", {{"2001:db8::7", 123}, {"::ffff:192.0.2.1", 9}}},
      {"[fe80::1%eth0]:123", {{"fe80::1%eth0", 123}}},
      {"x:00080", {{"x", 80}}},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_ntp_servers(c.text);
    // The error is read only when the assertion fails, which matters because error() may not be
    // called on an expected that holds a value.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    // Compared as pairs, since NtpServer has no operator==.
    std::vector<std::pair<std::string, std::uint16_t>> got;
    for (const NtpServer& s : *parsed) got.emplace_back(s.host, s.port);
    EXPECT_EQ(got, c.servers) << c.text;
  }
}

TEST(NtpServers, ABadItemIsNamed) {
  // "x:123456" fails on its length, before any value is worked out. "x\n" keeps its newline
  // because trimmed() removes only spaces and tabs, and the error shows it escaped. "ok,x:0" shows
  // that one bad item refuses the whole list, and "a," that a comma at the end leaves an empty
  // item.
  const std::pair<std::string, std::string> cases[] = {
      {"", "the list of NTP servers is empty"},
      {"  ", "the list of NTP servers is empty"},
      {"a,,b", "the list of NTP servers 'a,,b' has an empty item"},
      {"a,", "the list of NTP servers 'a,' has an empty item"},
      {"x:99999", "'x:99999' is not HOST[:PORT] with a port from 1 to 65535"},
      {"ok,x:0", "'x:0' is not HOST[:PORT] with a port from 1 to 65535"},
      {"x:", "'x:' is not HOST[:PORT] with a port from 1 to 65535"},
      {"x:-1", "'x:-1' is not HOST[:PORT] with a port from 1 to 65535"},
      {"x:12a", "'x:12a' is not HOST[:PORT] with a port from 1 to 65535"},
      {"x:123456", "'x:123456' is not HOST[:PORT] with a port from 1 to 65535"},
      {":123", "':123' is not HOST[:PORT]: a host is a name or an address"},
      {"a b", "'a b' is not HOST[:PORT]: a host is a name or an address"},
      {"x\n", "'x\\x0a' is not HOST[:PORT]: a host is a name or an address"},
      {"[::1]:0", "'[::1]:0' is not [IPv6 address]:PORT with a port from 1 to 65535"},
      {"[::1]:", "'[::1]:' is not [IPv6 address]:PORT with a port from 1 to 65535"},
      {"[::1", "'[::1' is not [IPv6 address] or [IPv6 address]:PORT"},
      {"[::1]x", "'[::1]x' is not [IPv6 address] or [IPv6 address]:PORT"},
      {"[host]:1", "'[host]:1' is not [IPv6 address] or [IPv6 address]:PORT"},
      {"[]", "'[]' is not [IPv6 address] or [IPv6 address]:PORT"},
      {"::1:g", "'::1:g' is not an IPv6 address; with a port, write [ADDRESS]:PORT"},
  };
  for (const auto& [text, error] : cases) {
    const auto parsed = parse_ntp_servers(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), error) << text;
  }
}

TEST(NtpServers, NamesPutIpv6AddressesInBrackets) {
  EXPECT_EQ(describe(NtpServer{"127.0.0.1", 123}), "127.0.0.1:123");
  // The colon in the host is what brings the brackets; without them the port would read as part of
  // the address.
  EXPECT_EQ(describe(NtpServer{"::1", 4123}), "[::1]:4123");
}

// ---- One exchange ------------------------------------------------------------

TEST(NtpRead, OffsetIsHowFarTheServerIsAheadAndDelayTheRoundTripLessItsHold) {
  struct Case {
    const char* what;
    orsellan::EpochMilliseconds ours;  // when we send; each reading of our clock adds `step`
    std::uint64_t step;
    orsellan::EpochMilliseconds received, sent;  // by the server's clock
    std::int64_t offset_ms, delay_ms;
  };
  // For "server behind", t4 is 10 ms after t1, so the offset is (-30000 + (-29998 - 10)) / 2 =
  // -30004. For "a slow answer" it is (150 + (151 - 400)) / 2 = -49.5, which milliseconds() turns
  // into -49 by adding half a millisecond and rounding down; the delay is 400 - 1 = 399.
  const Case cases[] = {
      {"agreeing", kNewYear, 0, kNewYear, kNewYear, 0, 0},
      // ((t2 - t1) + (t3 - t4)) / 2 = (30000 + 29992) / 2; (t4 - t1) - (t3 - t2) = 10 - 2.
      {"server ahead", kNewYear, 10, kNewYear + 30000, kNewYear + 30002, 29996, 8},
      {"server behind", kNewYear, 10, kNewYear - 30000, kNewYear - 29998, -30004, 8},
      {"a slow answer", kNewYear, 400, kNewYear + 150, kNewYear + 151, -49, 399},
      // NTP's seconds wrap in 2036: our clock just after, the server's before.
      {"across the wrap", kNtpWrap + 5000, 0, kNtpWrap - 5000, kNtpWrap - 5000, -10000, 0},
      {"across the wrap, ahead", kNtpWrap - 1000, 0, kNtpWrap + 86400000, kNtpWrap + 86400000, 86401000, 0},
  };
  for (const Case& c : cases) {
    // A fresh clock for each case, read by the exchange alone: one more reading anywhere would
    // shift t4 by `step`.
    SteppingClock clock(c.ours, c.step);
    Responder responder([&](auto request) { return answer(request, c.received, c.sent); });
    // The timeout runs on the steady clock, not on the clock passed in, so it holds even where
    // that one stands still. It is only an upper bound; a good answer ends the wait.
    const auto reading = read_clock(responder.server(), clock, milliseconds(5000));
    ASSERT_TRUE(reading) << c.what << ": " << reading.error();
    EXPECT_EQ(reading->offset_ms, c.offset_ms) << c.what;
    EXPECT_EQ(reading->delay_ms, c.delay_ms) << c.what;
    EXPECT_EQ(reading->server, responder.name()) << c.what;
  }
}

TEST(NtpRead, TheRequestIsAVersion4ClientsWithOurTimeAndRandomBitsBelowItsMillisecond) {
  // The extra 123 ms give the time a fraction, so the bounds below check the low 32 bits as well
  // as the seconds.
  SteppingClock clock(kNewYear + 123);
  Responder responder([](auto request) { return answer(request, kNewYear, kNewYear); });
  ASSERT_TRUE(read_clock(responder.server(), clock, milliseconds(5000)));
  ASSERT_TRUE(read_clock(responder.server(), clock, milliseconds(5000)));
  const std::vector<Packet> requests = responder.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const Packet& request : requests) {
    ASSERT_EQ(request.size(), 48u);
    EXPECT_EQ(request[0], 0x23);  // no leap warning, version 4, mode 3
    const std::uint64_t transmit = get_time(request, 40);
    EXPECT_GE(transmit, ntp(kNewYear + 123));
    // The random part is at most 4294966 units. The fraction for 123 ms is 528280977 and that for
    // 124 ms is 532575944, so the largest sum, 532575943, still falls short of the next
    // millisecond.
    EXPECT_LT(transmit, ntp(kNewYear + 124));
  }
  // The same millisecond twice, yet not the same transmit time.
  EXPECT_NE(get_time(requests[0], 40), get_time(requests[1], 40));
}

TEST(NtpRead, AnswersThatAreNotOursOrGiveNoTimeAreRefused) {
  // Each spoils the good answer. Datagrams that are not the server's answer
  // to our request are ignored, and the wait runs out; a server's own answer
  // that gives no time is refused at once.
  struct Case {
    const char* what;
    // Changes the finished answer in place; one that clears the packet makes the responder send
    // nothing.
    std::function<void(Packet&)> spoil;
    std::string error;  // after "NTP server <name> "
  };
  // The number has to match the timeout given to read_clock() below. Each case that ends in this
  // text takes the full 300 ms.
  const std::string ran_out = "did not answer within 300 ms";
  // Byte 31 is the last of the echoed time, so flipping its lowest bit makes the smallest mismatch
  // possible. The mode cases replace only the low three bits and leave leap indicator and version
  // alone. 47 bytes is one short of an answer, and 16 is the first stratum refused. In the
  // unprintable code 0x1b lies below 0x20, so the code is left out of the error.
  const Case cases[] = {
      {"originate not echoed", [](Packet& p) { p[31] ^= 1; },
       ran_out + " (it sent an answer that did not echo our transmit time, which was ignored)"},
      {"originate zero", [](Packet& p) { put_time(p, 24, 0); },
       ran_out + " (it sent an answer that did not echo our transmit time, which was ignored)"},
      {"mode 3", [](Packet& p) { p[0] = (p[0] & ~7) | 3; },
       ran_out + " (it sent a datagram of mode 3, not a server's answer (mode 4), which was ignored)"},
      {"mode 5", [](Packet& p) { p[0] = (p[0] & ~7) | 5; },
       ran_out + " (it sent a datagram of mode 5, not a server's answer (mode 4), which was ignored)"},
      {"short", [](Packet& p) { p.resize(47); },
       ran_out + " (it sent a datagram of 47 bytes, too short for an answer, which was ignored)"},
      {"no answer", [](Packet& p) { p.clear(); }, ran_out},
      {"kiss-of-death", [](Packet& p) { p[1] = 0, p[12] = 'R', p[13] = 'A', p[14] = 'T', p[15] = 'E'; },
       "refused to answer (kiss-of-death, code RATE)"},
      {"kiss-of-death, code unprintable",
       [](Packet& p) { p[1] = 0, p[12] = 'R', p[13] = 0x1b, p[14] = 'T', p[15] = 0; },
       "refused to answer (kiss-of-death, stratum 0)"},
      {"leap indicator 3", [](Packet& p) { p[0] |= 3 << 6; }, "is not synchronised itself (leap indicator 3)"},
      {"stratum 16", [](Packet& p) { p[1] = 16; }, "is not synchronised itself (stratum 16)"},
      {"stratum 255", [](Packet& p) { p[1] = 255; }, "is not synchronised itself (stratum 255)"},
      {"no transmit time", [](Packet& p) { put_time(p, 40, 0); }, "answered without its transmit time"},
  };
  for (const Case& c : cases) {
    SteppingClock clock(kNewYear);
    Responder responder([&](auto request) {
      Packet packet = answer(request, kNewYear, kNewYear);
      c.spoil(packet);
      return packet;
    });
    const auto reading = read_clock(responder.server(), clock, milliseconds(300));
    ASSERT_FALSE(reading) << c.what;
    EXPECT_EQ(reading.error(), "NTP server " + responder.name() + " " + c.error) << c.what;
  }
}

TEST(NtpRead, AGoodAnswerAfterIgnoredOnesCounts) {
  // A forger's datagram first, then the server's own.
  SteppingClock clock(kNewYear);
  // A bare socket instead of a Responder, which sends at most one datagram for each request.
  auto honest = udp::Socket::bind("127.0.0.1", 0);
  ASSERT_TRUE(honest);
  std::thread twice([&] {
    std::array<unsigned char, 64> buffer{};
    const auto got = honest->receive(buffer, milliseconds(30000));
    // On a timeout or an error the thread ends without an answer, so the join below cannot hang.
    if (!got || !*got) return;
    const std::span<const unsigned char> request(buffer.data(), 48);
    // Its time differs from the second answer's, so the offset tells which one was used: 9000 for
    // this one, 5000 for the other.
    Packet forged = answer(request, kNewYear + 9000, kNewYear + 9000);
    forged[31] ^= 1;
    (void)honest->send_to(forged, (*got)->from);
    (void)honest->send_to(answer(request, kNewYear + 5000, kNewYear + 5000), (*got)->from);
  });
  const auto reading = read_clock(NtpServer{"127.0.0.1", honest->local_port()}, clock, milliseconds(5000));
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  twice.join();
  ASSERT_TRUE(reading) << reading.error();
  EXPECT_EQ(reading->offset_ms, 5000);
}

TEST(NtpRead, Ipv6ServersAreAskedToo) {
  // Binding is the probe for IPv6 here; the temporary socket is gone again before the responder
  // binds its own.
  if (!udp::Socket::bind("::1", 0)) GTEST_SKIP() << "no IPv6 loopback address here";
  SteppingClock clock(kNewYear);
  Responder responder([](auto request) { return answer(request, kNewYear - 7000, kNewYear - 7000); }, false, "::1");
  const auto reading = read_clock(responder.server(), clock, milliseconds(5000));
  ASSERT_TRUE(reading) << reading.error();
  EXPECT_EQ(reading->offset_ms, -7000);
  EXPECT_EQ(reading->server, "[::1]:" + std::to_string(responder.server().port));
}

TEST(NtpRead, OnlyTheAddressAskedIsHeard) {
  SteppingClock clock(kNewYear);
  // The answer itself is a good one; only the port it comes from is wrong.
  Responder responder([](auto request) { return answer(request, kNewYear, kNewYear); }, true);
  const auto reading = read_clock(responder.server(), clock, milliseconds(300));
  ASSERT_FALSE(reading);
  // No "(it sent ...)" at the end: the datagram was dropped before exchange() could see it and
  // note a reason.
  EXPECT_EQ(reading.error(), "NTP server " + responder.name() + " did not answer within 300 ms");
  // One exchange sends one request and does not repeat it while it waits.
  EXPECT_EQ(responder.requests().size(), 1u);
}

TEST(NtpRead, APortNoOneListensOnOrAHostWithoutAddressIsSaid) {
  SteppingClock clock(kNewYear);
  std::uint16_t closed = 0;
  {
    auto socket = udp::Socket::bind("127.0.0.1", 0);
    ASSERT_TRUE(socket);
    // The socket closes at the end of this block, which leaves a port number that was free a
    // moment ago and that nothing is bound to.
    closed = socket->local_port();
  }
  const auto reading = read_clock(NtpServer{"127.0.0.1", closed}, clock, milliseconds(2000));
  ASSERT_FALSE(reading);
  const std::string name = "127.0.0.1:" + std::to_string(closed);
  // Systems that tell of the refusal say so; the others let the wait run out.
  EXPECT_TRUE(reading.error() == "NTP server " + name + " did not answer: nothing listens on that port" ||
              reading.error() == "NTP server " + name + " did not answer within 2000 ms")
      << reading.error();

  // The top-level name "invalid" is reserved and never resolves, so the lookup fails on any
  // network that keeps to the rule.
  const auto nowhere = read_clock(NtpServer{"nowhere.invalid", 123}, clock, milliseconds(2000));
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().starts_with("NTP server nowhere.invalid:123 could not be asked: its name could "
                                          "not be resolved: "))
      << nowhere.error();
}

// ---- The watch ----------------------------------------------------------------

// A server whose clock is ours plus `skew`, which the case moves, and which
// stops answering when told.
struct SkewedServer {
  // The clock and both atomics are declared before the responder because its thread uses them from
  // the start. Members are destroyed in reverse, so that thread has ended before they go.
  SteppingClock clock{kNewYear};
  std::atomic<std::int64_t> skew{0};
  std::atomic<bool> silent{false};
  Responder responder{[this](auto request) {
    if (silent.load()) return Packet();
    // Added as signed numbers, so that a negative skew works. The clock has step 0 and both server
    // times are the same, so the offset measured is exactly `skew`.
    const auto at = static_cast<orsellan::EpochMilliseconds>(static_cast<std::int64_t>(clock.peek()) + skew.load());
    return answer(request, at, at);
  }};
};

// The statuses a watch reported, to wait on.
class Changes {
 public:
  std::function<void(const ClockWatch::Status&)> callback() {
    return [this](const ClockWatch::Status& status) {
      {
        // The callback runs on the watch's thread while the test waits on its own, hence the lock.
        std::lock_guard lock(mutex_);
        seen_.push_back(status);
      }
      changed_.notify_all();
    };
  }
  // Waits, up to a generous bound, for the count-th change.
  std::optional<ClockWatch::Status> await(std::size_t count) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_.size() >= count; })) return std::nullopt;
    // Counted from 1, so `count` must not be 0. The status is copied while the lock is still held.
    return seen_[count - 1];
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ClockWatch::Status> seen_;
};

// Waits, up to a generous bound, until the watch's status satisfies `wanted`.
bool await_status(const ClockWatch& watch, const std::function<bool(const ClockWatch::Status&)>& wanted) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polled, because on_change() reports only a change of `trusted`; a new offset that leaves it as
  // it was shows up in status() alone.
  while (!wanted(watch.status())) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

TEST(NtpClockWatch, DistrustsTheClockWhileItIsOffByMoreThanAllowedAndTrustsItAgain) {
  SkewedServer server;
  // The watch reads the very clock the server adds its skew to, so each check's offset is the
  // skew. With 10 ms between checks a new skew is noticed quickly.
  ClockWatch watch({server.responder.server()}, server.clock, milliseconds(1000), milliseconds(10), milliseconds(2000));
  EXPECT_FALSE(watch.status().trusted);
  EXPECT_EQ(watch.status().problem, "clock has not been checked yet");
  Changes changes;
  // Set before start(), since the watch's thread reads the callback without taking the lock.
  watch.on_change(changes.callback());

  const std::string name = server.responder.name();
  const ClockWatch::Status first = watch.start();
  EXPECT_TRUE(first.trusted);
  EXPECT_EQ(first.offset_ms, 0);
  EXPECT_EQ(first.server, name);
  EXPECT_EQ(first.problem, "");
  // An offset of 0 reads as "ahead of": record() writes "behind" only for offsets above 0.
  EXPECT_EQ(first.summary, "clock is 0 ms ahead of " + name + ", within the 1000 ms the tokens state");
  EXPECT_EQ(first.checked_at_ms, kNewYear);

  // Just within, either way, is still trusted: no change is reported.
  server.skew.store(-1000);
  // A server 1000 ms behind means our clock is 1000 ms ahead. The limit is inclusive, so exactly
  // 1000 either way is still trusted.
  ASSERT_TRUE(await_status(watch, [](const auto& s) { return s.offset_ms == -1000; }));
  EXPECT_TRUE(watch.status().trusted);
  EXPECT_EQ(watch.status().summary, "clock is 1000 ms ahead of " + name + ", within the 1000 ms the tokens state");
  server.skew.store(1000);
  ASSERT_TRUE(await_status(watch, [](const auto& s) { return s.offset_ms == 1000; }));
  EXPECT_EQ(changes.count(), 0u);

  server.skew.store(30012);
  const auto behind = changes.await(1);
  ASSERT_TRUE(behind);
  EXPECT_FALSE(behind->trusted);
  EXPECT_EQ(behind->offset_ms, 30012);
  EXPECT_EQ(behind->problem, "clock is 30012 ms behind " + name + ", more than the 1000 ms the tokens state");
  EXPECT_EQ(behind->summary, behind->problem);

  server.skew.store(-1001);
  // Just past the limit on the other side. The clock was untrusted already, so no change is
  // reported, and the return to trust below is the second one, not the third.
  ASSERT_TRUE(await_status(watch, [](const auto& s) { return s.offset_ms == -1001; }));
  EXPECT_EQ(watch.status().problem, "clock is 1001 ms ahead of " + name + ", more than the 1000 ms the tokens state");

  server.skew.store(250);
  const auto back = changes.await(2);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->trusted);
  EXPECT_EQ(back->offset_ms, 250);
  EXPECT_EQ(back->problem, "");

  // A server that stops answering leaves the clock unchecked, so untrusted.
  server.silent.store(true);
  // This check has to wait out the 2000 ms timeout first, well within the 30 s await() allows.
  const auto unchecked = changes.await(3);
  ASSERT_TRUE(unchecked);
  EXPECT_FALSE(unchecked->trusted);
  // record() starts from a new Status each time, so the offset and server of the last good check
  // do not linger.
  EXPECT_EQ(unchecked->offset_ms, std::nullopt);
  EXPECT_EQ(unchecked->problem, "no NTP server answered: NTP server " + name + " did not answer within 2000 ms");
  // stop() joins the watch's thread, so no callback can come after it and the count below is
  // final.
  watch.stop();
  EXPECT_EQ(changes.count(), 3u);
}

TEST(NtpClockWatch, AsksTheServersInOrderUntilOneAnswers) {
  // Each has a clock of its own, but all stand at kNewYear, so all three skews are relative to the
  // one clock the watch reads.
  SkewedServer silent, ahead, behind;
  silent.silent.store(true);
  ahead.skew.store(40000);
  behind.skew.store(-40000);
  // With a minute between checks only the one made by start() falls within the test, which keeps
  // the request counts below exact.
  ClockWatch watch({silent.responder.server(), ahead.responder.server(), behind.responder.server()}, ahead.clock,
                   milliseconds(1000), std::chrono::minutes(1), milliseconds(200));
  const ClockWatch::Status status = watch.start();
  EXPECT_FALSE(status.trusted);
  EXPECT_EQ(status.server, ahead.responder.name());
  // The first answer settles the check even when it makes the clock untrusted: check() goes on to
  // the next server after a failed exchange, not after an unwelcome offset.
  EXPECT_EQ(status.offset_ms, 40000);
  EXPECT_EQ(silent.responder.requests().size(), 1u);
  EXPECT_EQ(behind.responder.requests().size(), 0u);

  ClockWatch none({silent.responder.server()}, silent.clock, milliseconds(1000), std::chrono::minutes(1),
                  milliseconds(200));
  const ClockWatch::Status unchecked = none.start();
  EXPECT_FALSE(unchecked.trusted);
  EXPECT_EQ(unchecked.problem,
            "no NTP server answered: NTP server " + silent.responder.name() + " did not answer within 200 ms");
}

TEST(NtpClockWatch, StopEndsTheWaitBetweenChecksAndACheckUnderWay) {
  // A generous bound, well below the minute a watch that slept, or that
  // waited out the answer, would take to stop; such a one fails here, then
  // ends.
  const auto minute = std::chrono::minutes(1);
  // stop() runs on another thread so that the wait for it can be bounded. If the bound passes, the
  // future's destructor still waits for stop() to return, so the watch is not destroyed under it.
  const auto stops = [](ClockWatch& watch) {
    auto stopped = std::async(std::launch::async, [&] { watch.stop(); });
    return stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  };
  // Declared outside the blocks below, so it outlives both watches that refer to its clock.
  SkewedServer server;
  {
    // After the first check the thread waits on wake_ for a minute, so stop() has to end that wait
    // by setting stopping_ and notifying.
    ClockWatch between({server.responder.server()}, server.clock, milliseconds(1000), minute);
    ASSERT_TRUE(between.start().trusted);
    EXPECT_TRUE(stops(between));
    EXPECT_TRUE(between.status().trusted);
  }
  {
    // The other way round: a short interval and an answer awaited for up to a minute, so stop()
    // has to get through to exchange(), which looks at abandon_ at least every 25 ms or so while
    // it waits.
    ClockWatch under_way({server.responder.server()}, server.clock, milliseconds(1000), milliseconds(10), minute);
    ASSERT_TRUE(under_way.start().trusted);
    server.silent.store(true);
    const std::size_t asked = server.responder.requests().size();
    ASSERT_TRUE(server.responder.await_requests(asked + 1));
    EXPECT_TRUE(stops(under_way));
    // The abandoned check leaves the status as it was.
    EXPECT_TRUE(under_way.status().trusted);
    // The first stop() joined the thread, so it is no longer joinable and this call only sets the
    // flags again.
    EXPECT_TRUE(stops(under_way));  // again: nothing to do
  }
}

}  // namespace
}  // namespace tessaline
