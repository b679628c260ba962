// The exception tree. Every class carries a UTF-16 message and a help
// context, knows its own class name at run time, and can clone itself with
// a new message, so a layer can re-raise with a context line and keep the
// class of the original failure.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "platform/win/Text.h"

class Exception : public std::exception {
 public:
  Exception() = default;
  explicit Exception(WideString message, int helpContext = 0)
      : message_(std::move(message)), helpContext_(helpContext) {}
  explicit Exception(std::string_view utf8Message) : message_(Utf8ToWide(utf8Message)) {}
  explicit Exception(const char* utf8Message) : message_(Utf8ToWide(utf8Message)) {}
  ~Exception() override = default;

  const WideString& Message() const { return message_; }
  void SetMessage(WideString m) {
    message_ = std::move(m);
    utf8_.clear();
  }
  int HelpContext() const { return helpContext_; }
  void SetHelpContext(int h) { helpContext_ = h; }

  virtual const char* ClassName() const { return "Exception"; }
  WideString ClassNameW() const { return Utf8ToWide(ClassName()); }
  // A copy of the same class (and fields) with another message.
  virtual std::unique_ptr<Exception> CloneWithMessage(const WideString& m) const {
    auto e = std::make_unique<Exception>(*this);
    e->SetMessage(m);
    return e;
  }
  // Throws a copy of this object as its own class.
  [[noreturn]] virtual void Raise() const { throw *this; }

  const char* what() const noexcept override;

 private:
  WideString message_;
  int helpContext_ = 0;
  mutable std::string utf8_;
};

// Declares an exception class with the run-time class name, clone and raise.
#define TAVRIK_EXCEPTION_BODY(Name, Base)                                           \
 public:                                                                            \
  using Base::Base;                                                                 \
  const char* ClassName() const override { return #Name; }                          \
  std::unique_ptr<Exception> CloneWithMessage(const WideString& m) const override { \
    auto e = std::make_unique<Name>(*this);                                         \
    e->SetMessage(m);                                                               \
    return e;                                                                       \
  }                                                                                 \
  [[noreturn]] void Raise() const override { throw *this; }

// NOLINTBEGIN(bugprone-macro-parentheses): the arguments are class names
#define DECLARE_EXCEPTION(Name, Base) \
  class Name : public Base {          \
    TAVRIK_EXCEPTION_BODY(Name, Base) \
  };
// NOLINTEND(bugprone-macro-parentheses)

DECLARE_EXCEPTION(EAbort, Exception)
DECLARE_EXCEPTION(EConvertError, Exception)
DECLARE_EXCEPTION(EListError, Exception)
DECLARE_EXCEPTION(EStringListError, Exception)
DECLARE_EXCEPTION(EDatabaseError, Exception)
DECLARE_EXCEPTION(EVariantError, Exception)
DECLARE_EXCEPTION(EInvalidOperation, Exception)
DECLARE_EXCEPTION(EInvalidArgument, Exception)
DECLARE_EXCEPTION(EZeroDivide, Exception)
DECLARE_EXCEPTION(EOutOfMemory, Exception)
DECLARE_EXCEPTION(EThread, Exception)
DECLARE_EXCEPTION(EStreamError, Exception)
DECLARE_EXCEPTION(EFOpenError, EStreamError)
DECLARE_EXCEPTION(EFCreateError, EStreamError)
DECLARE_EXCEPTION(EReadError, EStreamError)
DECLARE_EXCEPTION(EWriteError, EStreamError)
DECLARE_EXCEPTION(EOleError, Exception)

// An operating-system failure with its error code (errno, or a Windows code).
class EOSError : public Exception {
  TAVRIK_EXCEPTION_BODY(EOSError, Exception)
  int ErrorCode = 0;
};

// An I/O failure of a file routine with its error code.
class EInOutError : public Exception {
  TAVRIK_EXCEPTION_BODY(EInOutError, Exception)
  int ErrorCode = 0;
};

// A failed automation call with its status code (an HRESULT).
class EOleSysError : public EOleError {
  TAVRIK_EXCEPTION_BODY(EOleSysError, EOleError)
  EOleSysError(WideString message, int32_t errorCode, int helpContext = 0)
      : EOleError(std::move(message), helpContext), ErrorCode(errorCode) {}
  int32_t ErrorCode = 0;
};

// The exception a caller raises from a failed dual-interface call.
class EOleException : public EOleSysError {
  TAVRIK_EXCEPTION_BODY(EOleException, EOleSysError)
  EOleException(WideString message, int32_t errorCode, WideString source, WideString helpFile, int helpContext)
      : EOleSysError(std::move(message), errorCode, helpContext),
        Source(std::move(source)),
        HelpFile(std::move(helpFile)) {}
  WideString Source;
  WideString HelpFile;
};

// Raises an EOSError for errno (or the given code) with its text, after an optional prefix.
[[noreturn]] void RaiseLastOSError(int code = 0, const WideString& prefix = {});
// The text of an OS error code.
WideString SysErrorMessage(int code);

// What a destructor below the framework's trace does with an exception it
// cannot let out: ReportSwallowed (inside catch (...)) hands it to the
// handler the framework installs (TraceSwallowed), and drops it before one
// is installed.
using TSwallowedHandler = void (*)(const WideString& source, const WideString& operation);
void SetSwallowedHandler(TSwallowedHandler handler);
void ReportSwallowed(const WideString& source, const WideString& operation) noexcept;
