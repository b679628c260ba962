// The storage of a context map: items in insertion order, found through an
// open-addressed index of their keys' hashes that doubles whenever it is half
// full, so finding or adding a name costs the same at any size. Items are
// never removed one by one; Clear drops them all and keeps the room grown so
// far.
//
// Each item also has its bucket, a small multiplicative hash over 256 values:
// copies made in bucket order (hash 0..255, within it in insertion order) and
// the count of bucket levels keep the order and the figure of a table of 256
// buckets a level, which grows by a quarter of its levels when some bucket
// fills its last level.
//
// An Item is an aggregate whose members start with index, name and key,
// each of the others with its initializer: the table makes it in place.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/win/Text.h"
#include "platform/win/WideText.h"

// The bucket of a weighted sum of a name's characters: 0..255.
uint8_t BucketOfSum(uint32_t sum);
// Bucket of an upper-cased key: 0..255.
uint8_t HashName(std::u16string_view key);
// The index hash of an upper-cased key.
uint32_t KeyHash(std::u16string_view key);
// Both hashes of an upper-cased key in one pass: the index hash, and the
// bucket (HashName) into Bucket.
uint32_t KeyHashAndBucket(std::u16string_view key, uint8_t& bucket);
// The index hash of a name's upper-cased form, without making that form.
uint32_t KeyHashOfName(std::u16string_view name);
// Whether Key (upper-cased) is the upper-cased form of Name.
bool IsUpperKeyOf(std::u16string_view key, std::u16string_view name);

// Names are kept to their first MaxContextNameLength characters.
constexpr size_t MaxContextNameLength = 256;

// The upper-cased form of a name, as the tables keep it.
WideString UpperKeyOf(std::u16string_view name);

// The key of a context item: a name cut as the tables keep names, with its
// index hash. Either kind finds, and adds, the item of the same text given as
// a plain name, in any case, and is copied as a few words.
// - Made of a name given at run time, it views that name and upper-cases it
//   as it compares: no allocation, so a lookup walking a context and its
//   parents makes one key for all of them. The name must outlive the key.
// - Made with Known of a name the program knows before any request (a
//   constant, kept in a static made once), it views the process's own copy
//   of the name and of its upper-cased form, and carries the bucket, so
//   finding or adding it neither hashes nor upper-cases it again. The copies
//   are kept for the process, once for each name: Known is for constants,
//   never for names a request brings.
class TContextKey {
 public:
  explicit TContextKey(std::u16string_view name) noexcept : FName(Cut(name)), FHash(KeyHashOfName(FName)) {}
  static TContextKey Known(std::u16string_view name);

  // The name, cut.
  std::u16string_view Name() const { return FName; }
  uint32_t Hash() const { return FHash; }
  // Whether the upper-cased form and the bucket are kept (a key made with Known).
  bool IsKnown() const { return FUpper.data() != nullptr; }
  // The upper-cased name; only of a known key.
  std::u16string_view Upper() const { return FUpper; }
  // The name's bucket (HashName); only of a known key.
  uint8_t Bucket() const { return FBucket; }
  // Whether an upper-cased key is this name's: a known key's upper-cased
  // form is compared as it is.
  bool IsKeyOf(std::u16string_view upperKey) const {
    return IsKnown() ? upperKey == FUpper : IsUpperKeyOf(upperKey, FName);
  }

  static std::u16string_view Cut(std::u16string_view name) {
    return name.substr(0, std::min(name.size(), MaxContextNameLength));
  }

 private:
  TContextKey() = default;

  std::u16string_view FName, FUpper;
  uint32_t FHash = 0;
  uint8_t FBucket = 0;
};

template <typename Item>
class TContextTable {
 public:
  static constexpr int32_t InitialLevels = 4;

  // The item of the key, or null.
  Item* Find(const TContextKey& key) const {
    for (size_t i = key.Hash() & FMask;; i = (i + 1) & FMask) {
      const TSlot& slot = FSlots[i];
      if (!slot.Entry) return nullptr;
      if (slot.Hash == key.Hash() && key.IsKeyOf(slot.Entry->key)) return slot.Entry;
    }
  }

  // Appends the item of a key (the caller has checked that the key is
  // absent), its name and upper-cased name made in their places.
  Item* Add(const TContextKey& key) {
    assert(!Find(key) && "a context name is added once");
    if (!key.IsKnown()) return AddName(key);
    return Place(std::unique_ptr<Item>(new Item{.name = WideString(key.Name()), .key = WideString(key.Upper())}),
                 key.Hash(), key.Bucket());
  }

  // Drops every item. The items are released after the table is empty, so
  // an object released with them may use the map again.
  void Clear() {
    std::fill(FSlots.begin(), FSlots.end(), TSlot{});
    FInBucket.fill(0);
    auto old = std::move(FItems);
    FItems.clear();
  }

  int32_t Count() const { return int32_t(FItems.size()); }
  // The bucket levels a table of 256 buckets a level would have now.
  int32_t Levels() const { return FLevels; }
  // Null when the index is out of range.
  Item* At(int32_t index) const { return index >= 0 && index < Count() ? FItems[size_t(index)].get() : nullptr; }

  // Every item in bucket order: hash 0..255, within it in insertion order.
  template <typename F>
  void ForEachInBucketOrder(F&& f) const {
    std::vector<uint8_t> bucketOf(FItems.size());
    for (const TSlot& slot : FSlots)
      if (slot.Entry) bucketOf[size_t(slot.Entry->index)] = slot.Bucket;
    std::array<uint32_t, 256> start{};
    for (size_t h = 1; h < 256; ++h) start[h] = start[h - 1] + FInBucket[h - 1];
    std::vector<Item*> ordered(FItems.size());
    for (size_t i = 0; i < FItems.size(); ++i) ordered[start[bucketOf[i]]++] = FItems[i].get();
    for (Item* item : ordered) f(*item);
  }

 private:
  struct TSlot {
    uint32_t Hash = 0;
    uint8_t Bucket = 0;
    Item* Entry = nullptr;
  };

  // Add of a key made of a name given at run time: the name is upper-cased here.
  Item* AddName(const TContextKey& key) {
    std::unique_ptr<Item> item(new Item{.name = WideString(key.Name()), .key = UpperKeyOf(key.Name())});
    const uint8_t bucket = HashName(item->key);
    return Place(std::move(item), key.Hash(), bucket);
  }

  Item* Place(std::unique_ptr<Item> item, uint32_t hash, uint8_t bucket) {
    if ((FItems.size() + 1) * 2 > FSlots.size()) Grow();
    size_t i = hash & FMask;
    while (FSlots[i].Entry) i = (i + 1) & FMask;
    FSlots[i] = TSlot{hash, bucket, item.get()};
    if (++FInBucket[bucket] == uint32_t(FLevels)) FLevels += FLevels / 4;  // it took the last level
    item->index = int32_t(FItems.size());
    // A request's context takes some sixty items: room for them at once.
    if (FItems.empty()) FItems.reserve(64);
    FItems.push_back(std::move(item));
    assert(FItems.back()->index == int32_t(FItems.size()) - 1);
    return FItems.back().get();
  }

  // Twice the room; the items keep their places in the list.
  void Grow() {
    std::vector<TSlot> slots(FSlots.size() * 2);
    FMask = slots.size() - 1;
    for (const TSlot& slot : FSlots)
      if (slot.Entry) {
        size_t i = slot.Hash & FMask;
        while (slots[i].Entry) i = (i + 1) & FMask;
        slots[i] = slot;
      }
    FSlots = std::move(slots);
  }

  static constexpr size_t kInitialSlots = 128;  // a request's context without growing

  std::vector<std::unique_ptr<Item>> FItems;
  std::array<uint32_t, 256> FInBucket{};
  int32_t FLevels = InitialLevels;
  std::vector<TSlot> FSlots = std::vector<TSlot>(kInitialSlots);
  size_t FMask = kInitialSlots - 1;
};
