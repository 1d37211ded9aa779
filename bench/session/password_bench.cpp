// Cost of the password key derivation (once per viewer start and per host
// rotation) and of one proof (per connection attempt).
#include <benchmark/benchmark.h>

#include "session/password.h"

namespace {

// Each iteration derives the key again from the same inputs, so the whole derivation is timed.
// UseRealTime below makes the benchmark report wall-clock time instead of the main thread's CPU
// time.
void BM_DerivePasswordKey(benchmark::State& state) {
  const std::string password = "abcd-2345-wxyz";
  for (auto _ : state) benchmark::DoNotOptimize(morvanta::DerivePasswordKey(password, "123456789"));
}
BENCHMARK(BM_DerivePasswordKey)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ComputeProof(benchmark::State& state) {
  // The key and both random values are made once before the loop, so only the ComputeProof calls
  // are timed.
  const std::string key = morvanta::DerivePasswordKey("abcd-2345-wxyz", "123456789");
  const std::string nh = morvanta::RandomHex(16);
  const std::string nv = morvanta::RandomHex(16);
  for (auto _ : state) benchmark::DoNotOptimize(morvanta::ComputeProof(key, "123456789", "987654321", nh, nv));
}
BENCHMARK(BM_ComputeProof)->Unit(benchmark::kMicrosecond);

void BM_ProofCheck(benchmark::State& state) {
  const std::string key = morvanta::DerivePasswordKey("abcd-2345-wxyz", "123456789");
  const std::string a = morvanta::ComputeProof(key, "123456789", "987654321", "00", "11");
  // b is a copy of a, so every timed call compares two equal proofs.
  const std::string b = a;
  for (auto _ : state) benchmark::DoNotOptimize(morvanta::ProofsDiffer(a, b));
}
BENCHMARK(BM_ProofCheck)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
