// The statistics model of the administration pages: merging the records of
// a pool's collections, writing figures as child elements, multi-line
// texts, and the pool a request names.
#pragma once

#include <functional>
#include <vector>

#include "app_server/XMLApp.h"
#include "foundation/Stats.h"
#include "modules/XMLAdm_dmd.h"
#include "platform/com/StdXML.h"
#include "platform/win/Kernel.h"

namespace XMLAdm {

// Adds Source into Target: counts and totals add up, the minimum and
// maximum widen, and Last stays the first non-zero Last in merge order.
// Fetches are not merged.
void MergeStats(TStats& Target, const TStats& Source);

// Writes Value as the text of Node's child element Name, creating it or
// replacing the text of the existing child of that name.
void SetChild(IXMLCursor* Node, const WideString& Name, const WideString& Value);

// A statistics element: a new child Name of Parent holding CPUTime,
// RequestCount (only when booked), LastCPUTime, MinCPU, MaxCPU and
// AverageTime; with an empty Name the children go into Parent itself.
// Answers the element.
TComPtr<IXMLCursor> AddStats(IXMLCursor* Parent, const WideString& Name, const TStats& Stats);

// Appends a child Name of Parent with one LINE child per line of Text
// (split at CR, LF or CR LF); nothing for an empty Text.
void ProcessMultiLine(TdmdXMLAdm& Adm, IXMLCursor* Parent, const WideString& Name, const WideString& Text);

// The value of Name in the current request's context (empty without one).
WideString RequestValue(TdmdXMLAdm& Adm, const WideString& Name);
void SetRequestValue(TdmdXMLAdm& Adm, const WideString& Name, const WideString& Value);

// The application the module runs in; fails when none is installed.
TXMLApplication& Application();

// The pool the request's Tavrik_Pool names (blank: the first pool). A name
// that names no pool is refused: "Unknown pool: " + the name.
TXMLCollectionPool& RequestPool(TdmdXMLAdm& Adm);

// The collections of a pool in index order, read for one page. The pool's
// lock is held while the object lives, so no operation removes and frees a
// collection while the page reads it (lending and giving back collections
// wait that long too; the figures are read without further locks).
class TPoolCollections {
 public:
  explicit TPoolCollections(TXMLCollectionPool& Pool);
  TPoolCollections(const TPoolCollections&) = delete;
  TPoolCollections& operator=(const TPoolCollections&) = delete;

  const std::vector<TXMLCollection*>& List() const { return FList; }
  TXMLCollection* First() const { return FList.empty() ? nullptr : FList.front(); }
  int32_t Count() const { return int32_t(FList.size()); }

  // Merges into Target the record RecordOf gives for each collection in
  // index order (nullptr: that collection has no such object). Adds the
  // records' Fetches into *Fetches when given.
  void Merge(TStats& Target, const std::function<const TStats*(TXMLCollection*)>& RecordOf,
             int64_t* Fetches = nullptr) const;

 private:
  TLock FLock;
  std::vector<TXMLCollection*> FList;
};

// The module of that name in a collection when it is a TXMLModule; nullptr otherwise.
TXMLModule* ModuleOf(TXMLCollection* Collection, const WideString& Name);

// Runs Body; a failure gets Line appended to the request's error trail and
// passes on unchanged.
void WithErrorLine(TdmdXMLAdm& Adm, const WideString& Line, const std::function<void()>& Body);

}  // namespace XMLAdm
