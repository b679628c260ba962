// Byte streams: the abstract TStream with Read, Write and Seek, a growable
// memory stream and a file stream. Read and Write move the position and
// return the number of bytes transferred; ReadBuffer and WriteBuffer raise
// when fewer bytes move than asked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/Text.h"

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t p) { Seek(p, TSeekOrigin::soBeginning); }
  virtual int64_t Size();
  virtual void SetSize(int64_t size) = 0;

  // Raise EReadError "Stream read error" / EWriteError "Stream write error" on a short transfer.
  void ReadBuffer(void* buffer, int32_t count);
  void WriteBuffer(const void* buffer, int32_t count);
  // Copies count bytes from source (count 0: all of it from its start); returns the bytes copied.
  int64_t CopyFrom(TStream& source, int64_t count);
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string bytes) : FData(std::move(bytes)) {}
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return int64_t(FData.size()); }
  void SetSize(int64_t size) override;
  void Clear() {
    FData.clear();
    FPos = 0;
  }

  const char* Memory() const { return FData.data(); }
  // The whole contents, whatever the position.
  const std::string& Bytes() const { return FData; }

 private:
  std::string FData;
  int64_t FPos = 0;
};

// A file opened by Windows path (mapped by the path layer).
class TFileStream : public TStream {
 public:
  enum Mode { fmOpenRead, fmOpenWrite, fmOpenReadWrite, fmCreate };
  // Raises EFOpenError "Cannot open file "%s". <reason>" or, for fmCreate,
  // EFCreateError "Cannot create file "%s". <reason>".
  TFileStream(const WideString& fileName, Mode mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;

 private:
  int FHandle = -1;
};
