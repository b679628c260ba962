// The Cache and ResetCache instructions, over the XML cache of the
// collection (or of the whole application when it shares one).
//
//   <Cache Name="Menu" Expires="60000" Shared="0">
//     <Params><Param><Name>Lang</Name></Param><Param>Region</Param></Params>
//     ... instructions whose output is kept ...
//   </Cache>
//   <ResetCache><CacheName>MyGram.Menu</CacheName>
//     <Params><Param><Name>Lang</Name></Param></Params></ResetCache>
//
// A cache item is keyed by the gram name (unless Shared), the instruction
// name and Name=value for each Param, the value read from the input
// document, else from the context. Its value is the expiry stamp (a packed
// file date-time as decimal text), its object the "document" cursor that
// the children filled. A later run with the same key copies the kept
// children of "document" to its output, the first one marked
// Tavrik_Cache="1", without running the children again. The cache is
// used under the XML cache lock (script_engine/XMLFileAccess.h), since the
// application may share one map among all its collections.
//
// The name of a cache item is its key, or, for a key longer than a context
// name can be, the key's first CacheKeyPrefixLength characters, "#" and the
// SHA-256 digest of the whole key (hexadecimal): two keys share an item only
// when they are the same text (compared without regard to case, as the map
// compares names), whatever their length. Cache and ResetCache use the same
// name, and so does the bookkeeping of the bound below.
//
// A Cache keeps at most MaxEntries documents (property "MaxEntries", a
// whole number from 1; DefaultMaxEntries otherwise): storing one more drops
// the document of the entry used least recently (its item stays, as after
// a reset). The bookkeeping costs the same whatever the number of entries.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/win/DateTime.h"
#include "platform/win/WideStrings.h"
#include "script_engine/XMLInstruction.h"

// The DOS packed date-time of a local date-time (date in the high 16 bits,
// time in the low 16 bits, two-second steps), clamped to the years the form
// can hold (1980-2107).
uint32_t PackedFileDateTime(TDateTime value);

inline constexpr size_t CacheKeyPrefixLength = 64;
WideString CacheItemName(const WideString& Key);

class TCache : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TCache";
  TCache() : TXMLInstruction(ClassName) {}
  void PrepareFromDOMElement(IXMLCursor* Element) override;

  static constexpr int32_t DefaultMaxEntries = 1000;

  double Expires() const { return FExpires; }  // days; -1: never
  bool Shared() const { return FShared; }
  int32_t MaxEntries() const { return FMaxEntries; }
  // The keys whose documents this Cache keeps, least recently used first.
  std::vector<WideString> Keys() const;

 protected:
  // The entries this instruction made in a per-collection cache go with it.
  ~TCache() override;
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  // The key without its params: the gram name (unless Shared) and the name.
  WideString KeyBase() const;

  double FExpires = -1;
  bool FShared = false;
  int32_t FMaxEntries = DefaultMaxEntries;
  std::vector<WideString> FParams;  // the key part names, in order
  // The map the entries were last stored in, and their key base then.
  TComPtr<IXMLContext2> FCache;
  WideString FKeyBase;
  // The per-collection cache the keys were stored in (none for the shared one).
  TComPtr<IXMLContext2> FOwnCache;
};

class TResetCache : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TResetCache";
  TResetCache() : TXMLInstruction(ClassName) {}
  void PrepareFromDOMElement(IXMLCursor* Element) override;

  const WideString& CacheName() const { return FCacheName; }

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  WideString FCacheName;
  std::vector<WideString> FParams;  // child Name of each Param, blanks included
};
