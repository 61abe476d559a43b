// Reading speed of jsonline on representative lines: one set of benchmarks,
// built once against this tree and once against a peer tree (bench/json_read
// builds both into one program, the peer's namespace renamed, so that they
// run side by side).
//
// Built with -DSIDE=ours or -DSIDE=peer; register_benchmarks() names each
// benchmark "<case>/<how>/<side>". The ours build with -DWITH_MAIN also holds
// main(), which registers both sides, case by case.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jsonline/pieces.h"
#include "jsonline/reader.h"
#include "jsonline/scanner.h"

namespace SIDE {
namespace {

// Long lines: a 64 KiB document plain, and one with an escape or a non-ASCII
// character every few dozen bytes.
std::string long_plain() { return "{\"id\":7,\"document\":\"" + std::string(std::size_t{1} << 16, 'x') + "\"}"; }

std::string long_escaped() {
  std::string s = "{\"id\":7,\"document\":\"";
  while (s.size() < (std::size_t{1} << 16)) s += "line of text\\n\\t\\\"quoted\\\" caf\xc3\xa9 \\u00e9\\uD83D\\uDE00 ";
  return s + "\"}";
}

// A request-like object with many small members of every kind.
std::string many_members() {
  std::string s = "{";
  for (int i = 0; i < 200; ++i) {
    if (i > 0) s += ',';
    const std::string name = "\"member_" + std::to_string(i) + "\":";
    switch (i % 4) {
      case 0: s += name + std::to_string(i * 7919); break;
      case 1: s += name + "\"value " + std::to_string(i) + "\""; break;
      case 2: s += name + (i % 8 == 2 ? "true" : "null"); break;
      default: s += name + "{\"a\":[1,2],\"b\":\"x\"}"; break;
    }
  }
  return s + "}";
}

// Nesting to the limit, arrays and objects by turns, many times over.
std::string deep() {
  std::string one;
  for (std::size_t i = 0; i < jsonline::kMaxDepth; ++i) one += i % 2 == 0 ? "[" : "{\"k\":";
  one += "1";
  for (std::size_t i = jsonline::kMaxDepth; i-- > 0;) one += i % 2 == 0 ? "]" : "}";
  std::string s = "[" + one.substr(1, one.size() - 2);  // the outer array holds the copies
  for (int i = 0; i < 20; ++i) s += "," + one.substr(1, one.size() - 2);
  return s + "]";
}

// Integers of every size, negative ones, and doubles with fractions and exponents.
std::string numbers() {
  std::string s = "[";
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 1000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (i > 0) s += ',';
    switch (i % 5) {
      case 0: s += std::to_string(x % 1000); break;
      case 1: s += std::to_string(x); break;
      case 2: s += "-" + std::to_string(x >> 2); break;
      case 3: s += std::to_string(x % 100000) + "." + std::to_string(x % 997); break;
      default: s += std::to_string(x % 1000) + ".25e-" + std::to_string(x % 300); break;
    }
  }
  return s + "]";
}

class Discard final : public jsonline::LongStrings {
 public:
  void begin() override {}
  void append(std::string_view bytes) override { benchmark::DoNotOptimize(bytes.data()); }
  std::uint64_t end() override { return 0; }
};

// Counts what a scan tells, so that every event costs a call as it would.
class Count final : public jsonline::Events {
 public:
  void begin_object() override { ++n; }
  void end_object() override { ++n; }
  void begin_array() override { ++n; }
  void end_array() override { ++n; }
  void name(const jsonline::StringPart& part) override { n += part.bytes.size(); }
  void string(const jsonline::StringPart& part) override { n += part.bytes.size(); }
  void scalar(const jsonline::Value&) override { ++n; }
  std::size_t n = 0;
};

void report(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_copy(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = jsonline::read(text);
    if (!v) state.SkipWithError("fault");
    benchmark::DoNotOptimize(v);
  }
  report(state, text);
}

void read_borrow(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = jsonline::read(text, jsonline::Strings::Borrow);
    if (!v) state.SkipWithError("fault");
    benchmark::DoNotOptimize(v);
  }
  report(state, text);
}

void read_refuse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = jsonline::read(text, jsonline::Strings::Copy, jsonline::Repeats::Refuse);
    if (!v) state.SkipWithError("fault");
    benchmark::DoNotOptimize(v);
  }
  report(state, text);
}

// In pieces of 4 KiB, strings beyond 1 KiB handed on.
void read_pieces(benchmark::State& state, const std::string& text) {
  Discard discard;
  for (auto _ : state) {
    jsonline::Pieces pieces(text, 4096);
    auto v = jsonline::read(pieces, discard, 1024);
    if (!v) state.SkipWithError("fault");
    benchmark::DoNotOptimize(v);
  }
  report(state, text);
}

void scan_whole(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    Count count;
    if (jsonline::scan(text, count, 1024)) state.SkipWithError("fault");
    benchmark::DoNotOptimize(count.n);
  }
  report(state, text);
}

void scan_pieces(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    Count count;
    jsonline::Pieces pieces(text, 4096);
    if (jsonline::scan(pieces, count, 1024)) state.SkipWithError("fault");
    benchmark::DoNotOptimize(count.n);
  }
  report(state, text);
}

}  // namespace

void register_benchmarks(const char* side) {
  static const std::vector<std::pair<const char*, std::string>> cases = {
      {"long_plain", long_plain()}, {"long_escaped", long_escaped()}, {"many_members", many_members()},
      {"deep", deep()},             {"numbers", numbers()},
  };
  using Run = void (*)(benchmark::State&, const std::string&);
  static const std::pair<const char*, Run> ways[] = {
      {"read", read_copy},          {"read_borrow", read_borrow}, {"read_refuse", read_refuse},
      {"read_pieces", read_pieces}, {"scan", scan_whole},         {"scan_pieces", scan_pieces},
  };
  for (const auto& [name, text] : cases) {
    for (const auto& [how, run] : ways) {
      const std::string label = std::string(name) + "/" + how + "/" + side;
      benchmark::RegisterBenchmark(label.c_str(), run, text);
    }
  }
}

}  // namespace SIDE

#ifdef WITH_MAIN
namespace peer {
void register_benchmarks(const char* side);
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SIDE::register_benchmarks("ours");
  peer::register_benchmarks("peer");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
#endif
