// Text forms of the wide string list: pre-sized builders, so producing comma
// or CR LF text of n items should cost no reallocation in the common case.
#include <benchmark/benchmark.h>

#include "foundation/GZip.h"
#include "foundation/MD5.h"
#include "platform/win/Streams.h"
#include "platform/win/WideStrings.h"

namespace {

// Items 0, 3, 6 and so on carry quote characters, so the comma text has to deal with embedded
// quotes as well as spaces.
void FillList(TWideStrings& l, int n) {
  for (int i = 0; i < n; ++i) l.Add(u"item number " + IntToStrW(i) + (i % 3 ? u"" : u" \"q\""));
}

void BM_CommaText(benchmark::State& state) {
  TWideStrings l;
  FillList(l, int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(l.GetCommaText());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CommaText)->Arg(100)->Arg(10000);

void BM_SetCommaText(benchmark::State& state) {
  TWideStrings l;
  FillList(l, int(state.range(0)));
  WideString text = l.GetCommaText();
  // The text is built once before the loop, so only parsing it into the same list is timed.
  for (auto _ : state) l.SetCommaText(text);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SetCommaText)->Arg(100)->Arg(10000);

void BM_Text(benchmark::State& state) {
  TWideStrings l;
  FillList(l, int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(l.GetText());
}
BENCHMARK(BM_Text)->Arg(10000);

void BM_SortedAdd(benchmark::State& state) {
  for (auto _ : state) {
    TWideStrings l;
    l.SetSorted(true);
    // The multiplier scatters the keys, so they do not arrive in ascending order: i = 12 gives
    // 95028 and i = 13 gives 2944. 100003 is prime, so the 1000 keys are all different. The int
    // product holds up to i = 271181; a larger argument needs a wider type.
    for (int i = 0; i < state.range(0); ++i) l.Add(IntToStrW((i * 7919) % 100003));
  }
}
BENCHMARK(BM_SortedAdd)->Arg(1000);

void BM_MD5(benchmark::State& state) {
  AnsiString s(size_t(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(MD5String(s));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MD5)->Arg(64)->Arg(1 << 20);

void BM_GZip(benchmark::State& state) {
  std::string data;
  // The text passes 1 MiB by less than one row, so the byte rate below uses its real size.
  for (int i = 0; data.size() < 1 << 20; ++i) data += "<row id=\"" + std::to_string(i) + "\"/>\n";
  for (auto _ : state) {
    TMemoryStream src(data), dst;
    GZipCompressStream(src, dst, '6');
    benchmark::DoNotOptimize(dst.Bytes().size());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(data.size()));
}
BENCHMARK(BM_GZip);

}  // namespace
