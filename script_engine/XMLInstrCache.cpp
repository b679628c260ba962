#include "script_engine/XMLInstrCache.h"

#include <openssl/evp.h>

#include <cmath>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include "foundation/ContextTable.h"
#include "foundation/Errors.h"
#include "foundation/ServerNames.h"
#include "foundation/XMLCursor.h"
#include "platform/win/Format.h"
#include "platform/win/Locale.h"
#include "script_engine/XMLFileAccess.h"
#include "script_engine/XMLGramEvents.h"
#include "script_engine/XMLGramSupport.h"

using namespace gram;

// ---- the stamp ------------------------------------------------------------

uint32_t PackedFileDateTime(TDateTime value) {
  constexpr uint32_t kFirst = (1u << 5 | 1u) << 16;                                              // 1980-01-01 00:00:00
  constexpr uint32_t kLast = (127u << 9 | 12u << 5 | 31u) << 16 | (23u << 11 | 59u << 5 | 29u);  // 2107-12-31 23:59:58
  if (!(value >= EncodeDate(1980, 1, 1))) return kFirst;                                         // NaN too
  if (!(value < EncodeDate(2108, 1, 1))) return kLast;
  int year, month, day, hour, min, sec, msec;
  DecodeDate(value, year, month, day);
  DecodeTime(value, hour, min, sec, msec);
  uint32_t date = uint32_t(year - 1980) << 9 | uint32_t(month) << 5 | uint32_t(day);
  uint32_t time = uint32_t(hour) << 11 | uint32_t(min) << 5 | uint32_t(sec / 2);
  return date << 16 | time;
}

WideString CacheItemName(const WideString& Key) {
  if (Key.size() <= MaxContextNameLength) return Key;
  // The map compares names without regard to case: so does the digest.
  const std::string text = WideToUtf8(UpperW(Key));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr))
    throw Exception(u"Cannot digest a cache key");
  static const char16_t hex[] = u"0123456789abcdef";
  WideString name = Key.substr(0, CacheKeyPrefixLength) + u"#";
  for (unsigned int i = 0; i < length; ++i) {
    name += hex[digest[i] >> 4];
    name += hex[digest[i] & 15];
  }
  return name;
}

namespace {

// The XML cache of the instruction's collection, as the map interface.
TComPtr<IXMLContext2> CollectionXMLCache(TXMLInstruction& instruction) {
  IXMLGram2* gram = instruction.XMLGram();
  TComPtr<IXMLCollection2> collection = gram ? gram->GetXMLCollection() : nullptr;
  TComPtr<IXMLContext> map = collection ? collection->GetXMLCache() : nullptr;
  TComPtr<IXMLContext2> cache;
  if (!Supports(map, cache)) throw Exception(u"The collection has no XML cache");
  return cache;
}

// The "Params/Param" children of Element; Name of each is the child "Name",
// else (with OwnText) the element's own text.
std::vector<WideString> ReadParams(IXMLCursor* Element, bool OwnText) {
  std::vector<WideString> names;
  for (TComPtr<IXMLCursor> p = Element->Select(u"Params/Param"); !p->GetEOF(); p->Next()) {
    WideString name = p->GetValue(u"Name");
    if (name.empty() && OwnText) name = p->GetValue(u".");
    names.push_back(name);
  }
  return names;
}

// A number of milliseconds in the locale's form, or with a decimal point.
bool ReadMilliseconds(const WideString& text, double& value) {
  if (TryStrToFloatW(text, value)) return std::isfinite(value);
  TFormatSettings point = FormatSettings();
  point.DecimalSeparator = u'.';
  return TryStrToFloatW(text, value, point) && std::isfinite(value);
}

// The packed stamp as the map keeps it: signed decimal text.
WideString StampText(uint32_t stamp) { return IntToStrW(int32_t(stamp)); }
uint32_t StampValue(const WideString& text) {
  int64_t value = 0;
  if (!TryStrToInt64W(text, value)) return 0;
  return uint32_t(int32_t(value));
}

// The entries of one Cache instruction in one map, least recently used
// first, so the oldest goes when the count passes the bound. Keys are
// compared upper-cased, as the map compares them.
class TCacheLedger {
 public:
  size_t Count() const { return order_.size(); }
  // Makes Key the most recently used entry (added when absent).
  void Touch(const WideString& key) {
    WideString upper = UpperW(key);
    auto it = where_.find(upper);
    if (it != where_.end()) {
      order_.splice(order_.end(), order_, it->second);
      return;
    }
    order_.push_back(key);
    where_.emplace(std::move(upper), std::prev(order_.end()));
  }
  void Remove(const WideString& key) {
    auto it = where_.find(UpperW(key));
    if (it == where_.end()) return;
    order_.erase(it->second);
    where_.erase(it);
  }
  // Takes the least recently used key out.
  WideString PopOldest() {
    WideString key = order_.front();
    Remove(key);
    return key;
  }
  const std::list<WideString>& Keys() const { return order_; }

 private:
  std::list<WideString> order_;
  std::unordered_map<WideString, std::list<WideString>::iterator> where_;
};

// The ledgers by map (its identity) and key base (the key without its
// params, upper-cased), shared by every instance of one Cache in one map.
// Used under the XML cache lock.
using TLedgerKey = std::pair<int64_t, WideString>;
std::map<TLedgerKey, TCacheLedger>& Ledgers() {
  static auto* ledgers = new std::map<TLedgerKey, TCacheLedger>();  // outlives every instruction
  return *ledgers;
}

// A count of 1 or more; the default for anything else.
int32_t MaxEntriesOf(const WideString& text) {
  int64_t value = 0;
  if (!TryStrToInt64W(TrimW(text), value) || value < 1) return TCache::DefaultMaxEntries;
  return value > INT32_MAX ? INT32_MAX : int32_t(value);
}

// Copies the children of the document's root element to Output; a served
// entry marks its first element.
void CopyCachedDocument(IXMLCursor* document, IXMLCursor* Output, bool served) {
  TComPtr<IXMLCursor> items = document->Select(u"*");
  if (served && !items->GetEOF()) items->SetAttribute(names::kCache, u"1");
  if (Output) Output->AppendXMLCursor(items.get());
}

}  // namespace

// ---- Cache ------------------------------------------------------------------------------

void TCache::PrepareFromDOMElement(IXMLCursor* Element) {
  TXMLInstruction::PrepareFromDOMElement(Element);
  double ms = -1;
  if (!ReadMilliseconds(GetElementValue(Element, u"Expires"), ms)) ms = -1;
  FExpires = ms == -1 ? -1 : ms / 1000 / 60 / 60 / 24;
  FShared = UpperW(GetElementValue(Element, u"Shared")) == u"1";
  FMaxEntries = MaxEntriesOf(GetElementValue(Element, u"MaxEntries"));
  FParams = ReadParams(Element, true);
}

WideString TCache::KeyBase() const { return FShared || !XMLGram() ? FName : XMLGram()->GetName() + u"." + FName; }

std::vector<WideString> TCache::Keys() const {
  if (!FCache) return {};
  std::lock_guard<std::recursive_mutex> hold(XMLCacheLock());
  auto it = Ledgers().find({FCache->GetSelf(), UpperW(FKeyBase)});
  if (it == Ledgers().end()) return {};
  return {it->second.Keys().begin(), it->second.Keys().end()};
}

TCache::~TCache() {
  if (!FOwnCache) return;
  try {
    std::lock_guard<std::recursive_mutex> hold(XMLCacheLock());
    auto it = Ledgers().find({FOwnCache->GetSelf(), UpperW(FKeyBase)});
    if (it != Ledgers().end()) {
      for (const WideString& key : it->second.Keys()) FOwnCache->SetObject(key, nullptr);
      Ledgers().erase(it);
    }
  } catch (...) {
    // A destructor cannot pass the failure on: it is traced with its context.
    WideString message = CurrentExceptionMessage();
    TraceAt(1, nullptr, ClassName, [&] { return u"TCache.Destroy - Name=" + FName + u"\r\n" + message; });
  }
}

void TCache::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  TComPtr<IXMLRequest> request = CurrentRequest();
  AddFailureContext(
      [&] {
        WideString key = KeyBase();
        for (const WideString& name : FParams) {
          if (name.empty()) continue;
          WideString value = Input ? Input->GetValue(name) : WideString();
          if (value.empty()) value = Context->GetValue(name);
          key += u"." + name + u"=" + value;
        }
        key = CacheItemName(key);
        bool reset = Context->GetValue(names::kResetCache) == u"1";
        uint32_t stamp = PackedFileDateTime(Now() + FExpires);
        TComPtr<IXMLContext2> cache = CollectionXMLCache(*this);
        const TLedgerKey ledgerKey{cache->GetSelf(), UpperW(KeyBase())};
        {
          std::lock_guard<std::recursive_mutex> hold(XMLCacheLock());
          TComPtr<IXMLCursor> cached;
          if (Supports(cache->GetObject(key), cached)) {
            bool expired = FExpires != -1 && StampValue(cache->GetValue(key)) < PackedFileDateTime(Now());
            if (!reset && !expired) {
              Ledgers()[ledgerKey].Touch(key);
              CopyCachedDocument(cached.get(), Output, true);
              return;
            }
            cache->SetObject(key, nullptr);
            Ledgers()[ledgerKey].Remove(key);
            TraceAt(4, request.get(), ClassName, [&] { return key + u" reseted"; });
          }
        }
        // The children run outside the lock; the entry is stored only when they succeed.
        TComPtr<IXMLCursor> document(new TXMLCursor());
        document->LoadXML(u"<document></document>");
        TXMLInstruction::DoProcess(Context, Input, document.get());
        std::lock_guard<std::recursive_mutex> hold(XMLCacheLock());
        cache->SetValueAndObject(key, StampText(stamp), document.get());
        TraceAt(4, request.get(), ClassName, [&] { return key + u" added in XMLCollection.XMLCache"; });
        // At most MaxEntries documents: the least recently used goes first.
        TCacheLedger& ledger = Ledgers()[ledgerKey];
        ledger.Touch(key);
        while (ledger.Count() > size_t(FMaxEntries)) {
          WideString oldest = ledger.PopOldest();
          cache->SetObject(oldest, nullptr);
          TraceAt(4, request.get(), ClassName, [&] { return oldest + u" dropped from XMLCollection.XMLCache"; });
        }
        FCache = cache;
        FKeyBase = KeyBase();
        IXMLGramApplication* app = XMLGramApplication();
        if (!(app && app->GetSharedXMLCache())) FOwnCache = cache;
        CopyCachedDocument(document.get(), Output, false);
      },
      [&] { LogError(request.get(), u"TCache.DoProcess - " + FName); });
}

// ---- ResetCache ---------------------------------------------------------------------------

void TResetCache::PrepareFromDOMElement(IXMLCursor* Element) {
  TXMLInstruction::PrepareFromDOMElement(Element);
  FCacheName = Element->GetValue(u"CacheName");
  FParams = ReadParams(Element, false);
}

void TResetCache::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  TComPtr<IXMLRequest> request = CurrentRequest();
  AddFailureContext(
      [&] {
        WideString key = FCacheName;
        for (const WideString& name : FParams) {
          WideString value;
          if (!name.empty()) value = Input ? Input->GetValue(name) : Context->GetValue(name);
          key += u"." + name + u"=" + value;
        }
        key = CacheItemName(key);
        TComPtr<IXMLContext2> cache = CollectionXMLCache(*this);
        {
          std::lock_guard<std::recursive_mutex> hold(XMLCacheLock());
          cache->SetObject(key, nullptr);
        }
        TXMLInstruction::DoProcess(Context, Input, Output);
      },
      [&] { LogError(request.get(), u"TResetCache.DoProcess - " + FName); });
}
