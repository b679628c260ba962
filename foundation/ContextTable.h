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
// An Item is an aggregate whose members start with index and name, each of
// the others with its initializer: the table makes it in place. The table
// keeps the names' texts in blocks of its own, with the items: a name that
// is a string view views that copy, which lasts as long as the item.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/win/Text.h"
#include "platform/win/WideText.h"

// The bucket of a weighted sum of a name's characters: 0..255.
uint8_t BucketOfSum(uint32_t sum);
// Bucket of an upper-cased key: 0..255.
uint8_t HashName(std::u16string_view key);
// The bucket of a name's upper-cased form (HashName of it), without making that form.
uint8_t BucketOfName(std::u16string_view name);
// The index hash of a name's upper-cased form, without making that form:
// the same for every spelling of the name.
uint32_t KeyHashOfName(std::u16string_view name);
// Whether two names are the same but for case (each unit upper-cased as
// UpperKeyOf does); ASCII units are compared four at a time.
bool SameNameIgnoringCase(std::u16string_view a, std::u16string_view b);
// Whether Key (upper-cased) is the upper-cased form of Name.
inline bool IsUpperKeyOf(std::u16string_view key, std::u16string_view name) { return SameNameIgnoringCase(key, name); }

// Names are kept to their first MaxContextNameLength characters.
constexpr size_t MaxContextNameLength = 256;

// The upper-cased form of a name, as the tables compare names.
WideString UpperKeyOf(std::u16string_view name);

// The key of a context item: a name cut as the tables keep names, with its
// index hash. Either kind finds, and adds, the item of the same text given as
// a plain name, in any case, and is copied as a few words.
// - Made of a name given at run time, it views that name and compares it
//   with the items' names ignoring case: no allocation, so a lookup walking
//   a context and its parents makes one key for all of them. The name must
//   outlive the key.
// - Made with Known of a name the program knows before any request (a
//   constant, kept in a static made once), it views the process's own copy
//   of the name and of its upper-cased form, and carries the bucket, so
//   adding it hashes it no more. The copies are kept for the process, once
//   for each name: Known is for constants, never for names a request brings.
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
  // The name's bucket (HashName of its upper-cased form): kept by a known
  // key, computed for the others.
  uint8_t Bucket() const { return IsKnown() ? FBucket : BucketOfName(FName); }
  // Whether an item's name is this key's name but for case.
  bool IsNameOf(std::u16string_view itemName) const { return SameNameIgnoringCase(itemName, FName); }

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

  TContextTable() = default;
  TContextTable(const TContextTable&) = delete;
  TContextTable& operator=(const TContextTable&) = delete;
  ~TContextTable() { Release(FItems, FChunks, FTexts); }

  // The item of the key, or null.
  Item* Find(const TContextKey& key) const {
    for (size_t i = key.Hash() & FMask;; i = (i + 1) & FMask) {
      const TSlot& slot = FSlots[i];
      if (!slot.Entry) return nullptr;
      if (slot.Hash == key.Hash() && key.IsNameOf(slot.Entry->name)) return slot.Entry;
    }
  }

  // Appends the item of a key (the caller has checked that the key is
  // absent), its name made in its place.
  Item* Add(const TContextKey& key) {
    assert(!Find(key) && "a context name is added once");
    if ((FItems.size() + 1) * 2 > FSlots.size()) Grow();
    // A request's context takes some sixty items: room for them at once.
    if (FItems.size() == FItems.capacity()) FItems.reserve(std::max<size_t>(64, FItems.size() * 2));
    using TName = decltype(std::declval<Item&>().name);
    Item* item = new (Room()) Item{.name = TName(KeepText(key.Name()))};
    size_t i = key.Hash() & FMask;
    while (FSlots[i].Entry) i = (i + 1) & FMask;
    FSlots[i] = TSlot{key.Hash(), item};
    item->index = int32_t(FItems.size());
    FItems.push_back(item);
    return item;
  }

  // Drops every item. The items are released after the table is empty, so
  // an object released with them may use the map again; when none did, the
  // room of the items is kept for the next ones.
  void Clear() {
    FLevels = Levels();
    Drop();
  }

  // Drops every item as Clear does, but without counting them into the
  // bucket levels: for a table that goes away with its owner, so that its
  // items' buckets are never computed.
  void Drop() {
    std::fill(FSlots.begin(), FSlots.end(), TSlot{});
    std::vector<Item*> items = std::move(FItems);
    std::vector<TChunk> chunks = std::move(FChunks);
    std::vector<TTexts> texts = std::move(FTexts);
    FItems.clear();
    FChunks.clear();
    FTexts.clear();
    FCurrent = FUsed = 0;
    FTextCurrent = FTextUsed = 0;
    for (Item* item : items) item->~Item();
    items.clear();
    if (FItems.empty() && FChunks.empty() && FTexts.empty()) {
      FItems.swap(items);
      FChunks.swap(chunks);
      FTexts.swap(texts);
    }
    Release(items, chunks, texts);
  }

  int32_t Count() const { return int32_t(FItems.size()); }
  // The bucket levels a table of 256 buckets a level would have now.
  // The levels are counted in insertion order when they are asked or the
  // table is cleared, not as items are added: FLevels holds those of the
  // items cleared so far.
  int32_t Levels() const {
    std::array<uint32_t, 256> inBucket{};
    int32_t levels = FLevels;
    for (const Item* item : FItems)
      if (++inBucket[BucketOfName(item->name)] == uint32_t(levels)) levels += levels / 4;  // it took the last level
    return levels;
  }
  // Null when the index is out of range.
  Item* At(int32_t index) const { return index >= 0 && index < Count() ? FItems[size_t(index)] : nullptr; }

  // Every item in bucket order: hash 0..255, within it in insertion order.
  template <typename F>
  void ForEachInBucketOrder(F&& f) const {
    std::vector<uint8_t> bucketOf(FItems.size());
    std::array<uint32_t, 256> inBucket{};
    for (size_t i = 0; i < FItems.size(); ++i) ++inBucket[bucketOf[i] = BucketOfName(FItems[i]->name)];
    std::array<uint32_t, 256> start{};
    for (size_t h = 1; h < 256; ++h) start[h] = start[h - 1] + inBucket[h - 1];
    std::vector<Item*> ordered(FItems.size());
    for (size_t i = 0; i < FItems.size(); ++i) ordered[start[bucketOf[i]]++] = FItems[i];
    for (Item* item : ordered) f(*item);
  }

 private:
  struct TSlot {
    uint32_t Hash = 0;
    Item* Entry = nullptr;
  };
  // Items are made in chunks, each twice the one before: one allocation for
  // many items, and the items keep their places.
  struct TChunk {
    Item* Data = nullptr;
    size_t Size = 0;
  };
  static constexpr size_t kFirstChunk = 16;
  // The names' texts, in blocks that each take the names that fit after
  // one another; a block is never moved, so the texts keep their places.
  struct TTexts {
    char16_t* Data = nullptr;
    size_t Size = 0;
  };
  static constexpr size_t kFirstTexts = 1024;  // a request's names

  // A copy of Text in the blocks.
  std::u16string_view KeepText(std::u16string_view text) {
    if (text.empty()) return {};
    while (FTextCurrent < FTexts.size() && FTexts[FTextCurrent].Size - FTextUsed < text.size()) {
      ++FTextCurrent;
      FTextUsed = 0;
    }
    if (FTextCurrent == FTexts.size()) {
      const size_t size = std::max(text.size(), FTexts.empty() ? kFirstTexts : FTexts.back().Size * 2);
      FTexts.push_back({std::allocator<char16_t>().allocate(size), size});
      FTextUsed = 0;
    }
    char16_t* at = FTexts[FTextCurrent].Data + FTextUsed;
    std::memcpy(at, text.data(), text.size() * sizeof(char16_t));
    FTextUsed += text.size();
    return std::u16string_view(at, text.size());
  }

  // The place of the next item, in the current chunk or a new one.
  void* Room() {
    while (FCurrent < FChunks.size() && FUsed == FChunks[FCurrent].Size) {
      ++FCurrent;
      FUsed = 0;
    }
    if (FCurrent == FChunks.size()) {
      const size_t size = FChunks.empty() ? kFirstChunk : FChunks.back().Size * 2;
      FChunks.emplace_back();
      FChunks.back().Data = std::allocator<Item>().allocate(size);
      FChunks.back().Size = size;
      FUsed = 0;
    }
    return FChunks[FCurrent].Data + FUsed++;
  }

  // Destroys the items and frees the chunks.
  static void Release(std::vector<Item*>& items, std::vector<TChunk>& chunks, std::vector<TTexts>& texts) noexcept {
    for (Item* item : items) item->~Item();
    items.clear();
    for (TChunk& chunk : chunks) std::allocator<Item>().deallocate(chunk.Data, chunk.Size);
    chunks.clear();
    for (TTexts& block : texts) std::allocator<char16_t>().deallocate(block.Data, block.Size);
    texts.clear();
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

  std::vector<Item*> FItems;
  std::vector<TChunk> FChunks;
  size_t FCurrent = 0, FUsed = 0;   // the chunk being filled, and its items made
  int32_t FLevels = InitialLevels;  // of the items before the last Clear
  std::vector<TSlot> FSlots = std::vector<TSlot>(kInitialSlots);
  size_t FMask = kInitialSlots - 1;

  std::vector<TTexts> FTexts;
  size_t FTextCurrent = 0, FTextUsed = 0;  // the block being filled, and its units used
};
