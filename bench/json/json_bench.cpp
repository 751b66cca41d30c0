// Parse plus compact write of ACP-like frames: our document type against Boost.JSON's own value.
// Both read the same text and produce a new string per frame; bytes/s is the figure to compare.
// The scan_ benchmarks time the one-pass scanner's check alone, over the same frames and over the
// stdio relay harness's streamed text.
// On a shared machine run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>

#include "base/json/json.hpp"
#include "base/json/scanner.hpp"
#include "bench/json/acp_corpus.hpp"

namespace {

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> frames = bench::json::acp_frames(10 * 1024 * 1024);
  return frames;
}

std::size_t corpus_bytes() {
  std::size_t n = 0;
  for (const auto& f : corpus()) n += f.size();
  return n;
}

// The whole corpus as one document, for the single-large-text case. On a virtual machine this one
// is dominated by page faults of the 10 MB buffers, for both libraries alike.
const std::string& document() {
  static const std::string doc = [] {
    std::string d = "[";
    for (const auto& f : corpus()) {
      if (d.size() > 1) d.push_back(',');
      d.append(f);
    }
    d.push_back(']');
    return d;
  }();
  return doc;
}

void ours_frames(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& f : corpus()) {
      auto v = base::json::parse(f);
      if (!v) std::abort();
      std::string out = base::json::write_compact(*v);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes()));
}

void boost_frames(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& f : corpus()) {
      boost::json::error_code ec;
      boost::json::value v = boost::json::parse(f, ec);
      if (ec) std::abort();
      std::string out = boost::json::serialize(v);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes()));
}

void ours_document(benchmark::State& state) {
  for (auto _ : state) {
    auto v = base::json::parse(document(), {.max_depth = 127});
    if (!v) std::abort();
    std::string out = base::json::write_compact(*v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

void boost_document(benchmark::State& state) {
  for (auto _ : state) {
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(document(), ec);
    if (ec) std::abort();
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

// The one-pass check each relayed frame gets (the frame rule's depth, three levels recorded for
// routing), over the corpus.
void scan_frames(benchmark::State& state) {
  base::json::Scanner scanner({.max_depth = 127}, 3);
  for (auto _ : state) {
    for (const auto& f : corpus()) {
      if (!scanner.accepts(f)) std::abort();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes()));
}

// The same over the streamed-text notification of the stdio relay harness, with `range(0)` bytes
// of prose that breaks a line now and then: per-frame costs at 100 B, per-byte ones at 64 KiB.
void scan_text_chunk(benchmark::State& state) {
  const std::string words = "lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\\n";
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += words;
  text.resize(static_cast<std::size_t>(state.range(0)));
  if (text.back() == '\\') text.pop_back();
  const std::string frame =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
      text + R"("}}}})";
  base::json::Scanner scanner({.max_depth = 127}, 3);
  for (auto _ : state) {
    if (!scanner.accepts(frame)) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// Our writers must give back exactly the frames they read, or the comparison means nothing.
bool corpus_round_trips() {
  for (const auto& f : corpus()) {
    auto v = base::json::parse(f);
    if (!v || base::json::write_compact(*v) != f) return false;
  }
  return true;
}

}  // namespace

BENCHMARK(ours_frames)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(boost_frames)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ours_document)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(boost_document)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(scan_frames)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(scan_text_chunk)->Arg(100)->Arg(1024)->Arg(65536)->MinTime(1.0);

int main(int argc, char** argv) {
  if (!corpus_round_trips()) {
    std::fprintf(stderr, "corpus does not round-trip through the document type\n");
    return 1;
  }
  std::fprintf(stderr, "corpus: %zu frames, %zu bytes\n", corpus().size(), corpus_bytes());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
