// A request's context filled with N client fields, as the web host fills it
// from a query or a form (each field set as client-supplied, then read back
// once), for N = 10, 1,000 and 10,000 (the host's default field limit): the
// time per request should grow linearly, the time per field stay flat.
// BM_RequestContext is the usual small case: the host's and the framework's
// sixty-odd values set through names made once, then a hundred lookups, half
// of them of names the context lacks (which fall through to its parents).
// BM_RequestContextKnownNames is the same with the hundred lookups through
// names made once as well, as the framework reads its own names.
#include <benchmark/benchmark.h>

#include <vector>

#include "foundation/XMLContext.h"
#include "platform/win/Format.h"

namespace {

std::vector<WideString> FieldNames(int count) {
  std::vector<WideString> names;
  names.reserve(size_t(count));
  for (int i = 0; i < count; ++i) names.push_back(u"field" + IntToStrW(i));
  return names;
}

void BM_FillContext(benchmark::State& state) {
  const int count = int(state.range(0));
  const std::vector<WideString> names = FieldNames(count);
  const WideString value = u"some value";
  for (auto _ : state) {
    TComPtr<TXMLContext> context = MakeCom<TXMLContext>();
    for (const WideString& name : names) context->SetClientValue(name, value);
    for (const WideString& name : names) benchmark::DoNotOptimize(context->GetValue(name));
  }
  state.SetItemsProcessed(state.iterations() * count);  // fields per second
}
BENCHMARK(BM_FillContext)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_RequestContext(benchmark::State& state) {
  std::vector<TContextKey> own;
  for (int i = 0; i < 60; ++i) own.push_back(TContextKey::Known(u"Request.Value" + IntToStrW(i)));
  std::vector<WideString> asked;
  for (int i = 0; i < 50; ++i) asked.push_back(u"request.value" + IntToStrW(i));
  for (int i = 0; i < 50; ++i) asked.push_back(u"Tavrik_Absent" + IntToStrW(i));
  TComPtr<TXMLHashMap> globals = MakeCom<TXMLHashMap>();
  for (int i = 0; i < 20; ++i) globals->SetValue(u"Global" + IntToStrW(i), u"g");
  const WideString value = u"v";
  for (auto _ : state) {
    TComPtr<TXMLContext> context = MakeCom<TXMLContext>();
    context->SetGlobalParams(globals.get());
    for (const TContextKey& name : own) context->Set(name, value);
    for (const WideString& name : asked) benchmark::DoNotOptimize(context->GetValue(name));
  }
}
BENCHMARK(BM_RequestContext)->Unit(benchmark::kMicrosecond);

void BM_RequestContextKnownNames(benchmark::State& state) {
  std::vector<TContextKey> own, asked;
  for (int i = 0; i < 60; ++i) own.push_back(TContextKey::Known(u"Request.Value" + IntToStrW(i)));
  for (int i = 0; i < 50; ++i) asked.push_back(TContextKey::Known(u"request.value" + IntToStrW(i)));
  for (int i = 0; i < 50; ++i) asked.push_back(TContextKey::Known(u"Tavrik_Absent" + IntToStrW(i)));
  TComPtr<TXMLHashMap> globals = MakeCom<TXMLHashMap>();
  for (int i = 0; i < 20; ++i) globals->SetValue(u"Global" + IntToStrW(i), u"g");
  const WideString value = u"v";
  for (auto _ : state) {
    TComPtr<TXMLContext> context = MakeCom<TXMLContext>();
    context->SetGlobalParams(globals.get());
    for (const TContextKey& name : own) context->Set(name, value);
    for (const TContextKey& name : asked) benchmark::DoNotOptimize(ContextValue(context.get(), name));
  }
}
BENCHMARK(BM_RequestContextKnownNames)->Unit(benchmark::kMicrosecond);

}  // namespace
