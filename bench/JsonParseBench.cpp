// Parsing one JSON object of many members, with fresh names and with every
// name given twice. The time per member must stay flat as the object grows
// (1k, 10k, 100k members): the reported complexity should be O(N), and
// "members/s" about the same on every row.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "foundation/Json.h"

namespace {

// {"m0":0,"m1":1,...}, and with `repeat` every name once more at the end.
std::string ObjectText(int members, bool repeat) {
  std::string text = "{";
  for (int round = 0; round < (repeat ? 2 : 1); ++round) {
    for (int i = 0; i < members; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  text.back() = '}';
  return text;
}

void Parse(benchmark::State& state, bool repeat) {
  const int members = static_cast<int>(state.range(0));
  const std::string text = ObjectText(members, repeat);
  for (auto _ : state) {
    pl::json::Value v;
    const bool ok = pl::json::Value::tryParse(text, v);
    benchmark::DoNotOptimize(ok);
    if (!ok || v.size() != static_cast<size_t>(members)) {
      state.SkipWithError("parse failed");
      break;
    }
  }
  const int64_t parsed = int64_t{members} * (repeat ? 2 : 1);
  state.SetComplexityN(parsed);
  state.counters["members/s"] =
      benchmark::Counter(static_cast<double>(parsed), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_JsonParseObject(benchmark::State& state) { Parse(state, false); }
void BM_JsonParseObjectRepeatedNames(benchmark::State& state) { Parse(state, true); }

BENCHMARK(BM_JsonParseObject)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonParseObjectRepeatedNames)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // glibc gives freed memory back to the system past a threshold, and every
  // iteration then pays page faults for a fresh heap; that would measure the
  // allocator's trimming instead of the parser. Keep the heap between
  // iterations.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
