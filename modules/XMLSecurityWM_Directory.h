// The LDAP side of the security module: directory paths, the escapes that
// keep a user's name from changing a name or a filter, and a connection
// over libldap.
//
// A path is written "LDAP://host[:port]/DN", or "LDAPS://host[:port]/DN"
// for a server that speaks TLS from the start (the scheme in any case). The
// connection binds with a name and a password (a simple bind; an empty
// password is refused, since the server would take it as an anonymous
// bind) and then reads the object the path names, as a directory bind of
// an object does. With the TLS switch (kADSUseSSL) the connection is
// encrypted: ldaps on port 636 (and for an LDAPS path), StartTLS on any
// other port; a server that cannot do TLS refuses the login. The server's
// certificate must verify: against CACertFile when one is given, else as
// libldap is told (ldap.conf, LDAPTLS_CACERT).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/win/Exceptions.h"
#include "platform/win/Text.h"

// The authentication flags the LDAP_ switches add up to.
inline constexpr int32_t kADSSecureAuthentication = 1;
inline constexpr int32_t kADSUseSSL = 2;  // also kADSUseEncryption
inline constexpr int32_t kADSReadOnlyServer = 4;
inline constexpr int32_t kADSNoAuthentication = 16;
inline constexpr int32_t kADSFastBind = 32;
inline constexpr int32_t kADSUseSigning = 64;
inline constexpr int32_t kADSUseSealing = 128;
inline constexpr int32_t kADSUseDelegation = 256;
inline constexpr int32_t kADSServerBind = 512;

struct TDirectoryPath {
  std::string Host;  // without brackets
  int Port = 389;
  WideString DN;
  bool Secure = false;  // an LDAPS path
};

// False when Path is not "LDAP://host[:port]/DN" (or LDAPS).
bool ParseDirectoryPath(const WideString& Path, TDirectoryPath& Result);

// RFC 4514: a value inside a distinguished name.
WideString EscapeDNValue(const WideString& Value);
// RFC 4515: a value inside a search filter.
WideString EscapeFilterValue(const WideString& Value);

// A directory failure; its message is the server's or the library's text.
DECLARE_EXCEPTION(EDirectoryError, Exception)

class TDirectoryConnection {
 public:
  // Connects to the path's server, binds as BindName and reads the path's
  // object. Fails with EDirectoryError.
  TDirectoryConnection(const WideString& Path, const WideString& BindName, const WideString& Password, int32_t Flags,
                       const WideString& CACertFile = WideString());
  ~TDirectoryConnection();
  TDirectoryConnection(const TDirectoryConnection&) = delete;
  TDirectoryConnection& operator=(const TDirectoryConnection&) = delete;

  // The distinguished names of the entries under the path's DN (whole
  // subtree) that Filter matches.
  std::vector<WideString> SearchNames(const WideString& Filter);

 private:
  struct TState;
  std::unique_ptr<TState> FState;
};
