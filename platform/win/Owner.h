// A pointer that either owns its object or only refers to one that belongs
// to someone else; the holder deletes only what it owns.
#pragma once

#include <memory>
#include <utility>

template <class T>
class TMaybeOwned {
 public:
  TMaybeOwned() = default;
  ~TMaybeOwned() { Reset(); }
  TMaybeOwned(const TMaybeOwned&) = delete;
  TMaybeOwned& operator=(const TMaybeOwned&) = delete;

  // Takes the object: it is deleted with the holder, or by the next Own,
  // Refer or Reset.
  void Own(T* object) {
    Reset();
    FObject = object;
    FOwns = object != nullptr;
  }
  void Own(std::unique_ptr<T> object) { Own(object.release()); }
  // Refers to an object the holder never deletes.
  void Refer(T* object) {
    Reset();
    FObject = object;
  }
  // Deletes the object when owned; holds none afterwards.
  void Reset() {
    T* object = std::exchange(FObject, nullptr);
    if (std::exchange(FOwns, false)) delete object;
  }

  T* Get() const { return FObject; }
  T* operator->() const { return FObject; }
  explicit operator bool() const { return FObject != nullptr; }
  bool Owns() const { return FOwns; }

 private:
  T* FObject = nullptr;
  bool FOwns = false;
};
