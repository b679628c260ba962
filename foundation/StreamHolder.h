// A byte stream passed through an interface argument (IXMLRequest's
// SetContentStream takes an IUnknown). The holder owns the stream until a
// receiver takes it; afterwards the holder is empty.
#pragma once

#include <memory>

#include "platform/com/Unknown.h"
#include "platform/win/Streams.h"

struct IStreamHolder : virtual IUnknown {
  static constexpr TGUID IID = GUIDOf("{3E4C5A71-8B2D-4F6E-9C1A-5D7B2E8F4A63}");
  static constexpr const char* InterfaceName = "IStreamHolder";
  using ParentInterface = IUnknown;
  // The stream (ownership passes to the caller); none once taken.
  virtual std::unique_ptr<TStream> TakeStream() = 0;

 protected:
  ~IStreamHolder() = default;
};

class TStreamHolder : public TComObject<IStreamHolder> {
 public:
  explicit TStreamHolder(std::unique_ptr<TStream> stream) : FStream(std::move(stream)) {}
  std::unique_ptr<TStream> TakeStream() override { return std::move(FStream); }

 private:
  std::unique_ptr<TStream> FStream;
};
