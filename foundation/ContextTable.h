// The storage of a context map: items in insertion order, indexed by a small
// multiplicative hash over 256 buckets per level. Items are never removed one
// by one; Clear drops them all and keeps the levels grown so far.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/win/Text.h"
#include "platform/win/WideText.h"

// The bucket of a weighted sum of a name's characters: 0..255.
uint8_t BucketOfSum(uint32_t sum);
// Bucket of an upper-cased key: 0..255.
uint8_t HashName(std::u16string_view key);
// The bucket of a name's upper-cased form, without making that form.
uint8_t HashNameUpper(std::u16string_view name);
// Whether Key (upper-cased) is the upper-cased form of Name.
bool IsUpperKeyOf(std::u16string_view key, std::u16string_view name);

// Names are kept to their first MaxContextNameLength characters.
constexpr size_t MaxContextNameLength = 256;

// A name cut as the tables keep names, with its bucket: made once for a
// lookup that goes through several tables (a context and its parents).
struct TContextKey {
  explicit TContextKey(std::u16string_view name)
      : Name(name.substr(0, std::min(name.size(), MaxContextNameLength))), Bucket(HashNameUpper(Name)) {}
  // A name already cut, with its bucket.
  TContextKey(std::u16string_view cutName, uint8_t bucket) : Name(cutName), Bucket(bucket) {}
  std::u16string_view Name;
  uint8_t Bucket;
};

// The upper-cased form of a name, as the tables keep it.
WideString UpperKeyOf(std::u16string_view name);

// A name the program knows before any request (a constant): cut, upper-cased
// and hashed once for the process, so adding or finding it neither hashes nor
// upper-cases it again. It is found, and adds its item, as the same text given
// as a plain name.
struct TContextName {
  explicit TContextName(std::u16string_view name)
      : Name(name.substr(0, std::min(name.size(), MaxContextNameLength))),
        Key(UpperKeyOf(Name)),
        Bucket(HashName(Key)) {}
  WideString Name;  // cut
  WideString Key;   // upper-cased
  uint8_t Bucket;
  TContextKey AsKey() const { return TContextKey(Name, Bucket); }
};

template <typename Item>
class TContextTable {
 public:
  static constexpr int32_t InitialLevels = 4;

  // The key of a name: its cut form, upper-cased.
  static WideString KeyOf(std::u16string_view name) {
    return UpperKeyOf(name.substr(0, std::min(name.size(), MaxContextNameLength)));
  }

  // The item of the name, or null. Long names are cut the same way as when
  // they were added, so they are found like any other.
  Item* Find(std::u16string_view name) const { return Find(TContextKey(name)); }
  Item* Find(const TContextKey& key) const {
    for (int32_t level = 0; level < FLevels; ++level) {
      Item* it = FBuckets[size_t(level) * 256 + key.Bucket];
      if (!it) return nullptr;
      if (IsUpperKeyOf(it->key, key.Name)) return it;
    }
    return nullptr;
  }
  // The key is compared as it is: it is upper-cased already.
  Item* Find(const TContextName& name) const {
    for (int32_t level = 0; level < FLevels; ++level) {
      Item* it = FBuckets[size_t(level) * 256 + name.Bucket];
      if (!it) return nullptr;
      if (it->key == name.Key) return it;
    }
    return nullptr;
  }

  // Appends a new item (the caller has checked that the name is absent).
  Item* Add(std::unique_ptr<Item> item, std::u16string_view name) {
    item->name = WideString(name.substr(0, std::min(name.size(), MaxContextNameLength)));
    item->key = UpperKeyOf(item->name);
    const uint8_t bucket = HashName(item->key);  // before the item is moved into the call
    return Place(std::move(item), bucket);
  }
  Item* Add(std::unique_ptr<Item> item, const TContextName& name) {
    item->name = name.Name;
    item->key = name.Key;
    return Place(std::move(item), name.Bucket);
  }

  // Drops every item. The items are released after the table is empty, so
  // an object released with them may use the map again.
  void Clear() {
    std::fill(FBuckets.begin(), FBuckets.end(), nullptr);
    auto old = std::move(FItems);
    FItems.clear();
  }

  int32_t Count() const { return int32_t(FItems.size()); }
  int32_t Levels() const { return FLevels; }
  // Null when the index is out of range.
  Item* At(int32_t index) const { return index >= 0 && index < Count() ? FItems[size_t(index)].get() : nullptr; }

  // Every item in bucket order: hash 0..255, within it level 0 upwards.
  template <typename F>
  void ForEachInBucketOrder(F&& f) const {
    for (size_t h = 0; h < 256; ++h)
      for (int32_t level = 0; level < FLevels; ++level) {
        Item* it = FBuckets[size_t(level) * 256 + h];
        if (!it) break;
        f(*it);
      }
  }

 private:
  Item* Place(std::unique_ptr<Item> item, size_t h) {
    int32_t level = 0;
    while (FBuckets[size_t(level) * 256 + h]) ++level;  // the last level is always free
    FBuckets[size_t(level) * 256 + h] = item.get();
    if (level == FLevels - 1) {
      FLevels += FLevels / 4;
      FBuckets.resize(size_t(FLevels) * 256, nullptr);
    }
    item->index = int32_t(FItems.size());
    // A request's context takes some sixty items: room for them at once.
    if (FItems.empty()) FItems.reserve(64);
    FItems.push_back(std::move(item));
    return FItems.back().get();
  }

  std::vector<std::unique_ptr<Item>> FItems;
  int32_t FLevels = InitialLevels;
  std::vector<Item*> FBuckets = std::vector<Item*>(size_t(InitialLevels) * 256, nullptr);
};
