// TBuffer: a reference-counted, growable block of bytes reached through the
// plain interface IBuffer. Positions are 0-based byte offsets; 16- and
// 32-bit values are little-endian.
//
// Every position, length and count is checked against the allocated block
// (the capacity; for a copy, the source's block as well): an access outside
// it raises EBufferError "TBuffer.<method> - Range out of bounds: ..."
// instead of touching memory it does not own. Capacity added by growth is
// zero-filled.
//
// Reference counting is intrusive and atomic (AddRef/Release); IBufferPtr
// holds one reference. A new TBuffer starts at 0 references: wrap it in an
// IBufferPtr (or use NewBuffer) and it is freed with its last reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/win/Exceptions.h"
#include "platform/win/Text.h"

class TStream;

DECLARE_EXCEPTION(EBufferError, Exception)

// {3226CCA5-EF5D-4BE1-9982-15ED20D67EF6}
inline constexpr const char16_t* IID_IBuffer = u"{3226CCA5-EF5D-4BE1-9982-15ED20D67EF6}";

class IBuffer {
 public:
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

  // Sets count bytes from the start to value; count 0 means the whole capacity.
  virtual void Fill(int32_t count, uint8_t value) = 0;
  virtual void* GetData() = 0;  // none until the first allocation
  virtual int32_t GetSize() = 0;
  virtual void AppendBuffer(IBuffer& source) = 0;
  virtual void WriteBuffer(IBuffer& source, int32_t position, int32_t length) = 0;
  virtual void AssignBuffer(IBuffer& source) = 0;
  virtual void CopyBuffer(IBuffer& source, int32_t sourcePosition, int32_t destPosition, int32_t length) = 0;
  virtual void CopyTo(void* dest, int32_t count) = 0;
  virtual int32_t WriteToStream(TStream& stream, int32_t count) = 0;
  virtual AnsiString GetAsString() = 0;
  // The zero-terminated text at position (ending at the capacity at the
  // latest), cut to length characters; length 0 means the capacity.
  virtual AnsiString GetString(int32_t position, int32_t length) = 0;
  virtual WideString GetAsWideString() = 0;
  virtual uint8_t GetByte(int32_t position) = 0;
  virtual uint16_t GetWord(int32_t position) = 0;
  virtual int32_t GetLongInt(int32_t position) = 0;
  virtual void SetSize(int32_t size) = 0;  // no reallocation
  virtual void SetData(const void* source, int32_t length) = 0;
  virtual void ReadFromStream(TStream& stream, int32_t count) = 0;
  virtual void SetAsString(const AnsiString& text) = 0;
  // asUtf16: the code units and a zero unit; else the system 8-bit form and a zero byte.
  virtual void SetAsWideString(const WideString& text, bool asUtf16) = 0;
  virtual void SetByte(int32_t position, uint8_t value) = 0;
  virtual void SetCapacity(int32_t capacity) = 0;
  virtual void SetLongInt(int32_t position, int32_t value) = 0;
  virtual void SetWord(int32_t position, uint16_t value) = 0;

  // Not part of the interface's call table: a convenience for callers.
  virtual int32_t GetCapacity() = 0;

 protected:
  virtual ~IBuffer() = default;
};

// Holds one reference to an IBuffer.
class IBufferPtr {
 public:
  IBufferPtr() = default;
  IBufferPtr(IBuffer* p) : FPtr(p) {  // NOLINT: implicit, like an interface variable
    if (FPtr) FPtr->AddRef();
  }
  IBufferPtr(const IBufferPtr& o) : IBufferPtr(o.FPtr) {}
  IBufferPtr(IBufferPtr&& o) noexcept : FPtr(std::exchange(o.FPtr, nullptr)) {}
  ~IBufferPtr() { reset(); }
  IBufferPtr& operator=(IBufferPtr o) noexcept {
    std::swap(FPtr, o.FPtr);
    return *this;
  }
  void reset() {
    if (IBuffer* p = std::exchange(FPtr, nullptr)) p->Release();
  }
  IBuffer* get() const { return FPtr; }
  IBuffer* operator->() const { return FPtr; }
  IBuffer& operator*() const { return *FPtr; }
  explicit operator bool() const { return FPtr != nullptr; }

 private:
  IBuffer* FPtr = nullptr;
};

class TBuffer final : public IBuffer {
 public:
  TBuffer() = default;
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;

  int32_t AddRef() override;
  int32_t Release() override;

  void Fill(int32_t count, uint8_t value) override;
  void* GetData() override { return FData; }
  int32_t GetSize() override { return FSize; }
  void AppendBuffer(IBuffer& source) override;
  void WriteBuffer(IBuffer& source, int32_t position, int32_t length) override;
  void AssignBuffer(IBuffer& source) override;
  void CopyBuffer(IBuffer& source, int32_t sourcePosition, int32_t destPosition, int32_t length) override;
  void CopyTo(void* dest, int32_t count) override;
  int32_t WriteToStream(TStream& stream, int32_t count) override;
  AnsiString GetAsString() override;
  AnsiString GetString(int32_t position, int32_t length) override;
  WideString GetAsWideString() override;
  uint8_t GetByte(int32_t position) override;
  uint16_t GetWord(int32_t position) override;
  int32_t GetLongInt(int32_t position) override;
  void SetSize(int32_t size) override;
  void SetData(const void* source, int32_t length) override;
  void ReadFromStream(TStream& stream, int32_t count) override;
  void SetAsString(const AnsiString& text) override;
  void SetAsWideString(const WideString& text, bool asUtf16) override;
  void SetByte(int32_t position, uint8_t value) override;
  void SetCapacity(int32_t capacity) override;
  void SetLongInt(int32_t position, int32_t value) override;
  void SetWord(int32_t position, uint16_t value) override;
  int32_t GetCapacity() override { return FCapacity; }

 private:
  ~TBuffer() override;
  // Raises unless position..position+count lies within the capacity.
  void Check(const char* method, int64_t position, int64_t count) const;
  void StoreText(const void* bytes, int32_t length, int32_t terminator);

  std::atomic<int32_t> FRefCount{0};
  int32_t FSize = 0;
  int32_t FCapacity = 0;
  uint8_t* FData = nullptr;
};

// A new, empty buffer held by its first reference.
inline IBufferPtr NewBuffer() { return IBufferPtr(new TBuffer()); }
