// LDAP paths, escapes and the libldap connection (see XMLSecurityWM_Directory.h).
#define LDAP_DEPRECATED 0
#include "modules/XMLSecurityWM_Directory.h"

#include <ldap.h>

#include <cstdio>

namespace {

// Bounds each directory call separately: the connect, each wait for an answer and each search. A
// login makes several calls in a row, so in all it can take longer than ten seconds.
constexpr int kTimeoutSeconds = 10;

bool StartsWithNoCase(const WideString& text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && SameTextW(std::u16string_view(text).substr(0, prefix.size()), prefix);
}

// Keeps only the low byte, which loses nothing for the ASCII characters and the null that
// EscapeFilterValue passes: '*' gives "2a".
WideString Hex2(char16_t c) {
  char buffer[4];
  std::snprintf(buffer, sizeof buffer, "%02x", unsigned(c) & 0xFF);
  return Utf8ToWide(buffer);
}

[[noreturn]] void Raise(const WideString& what, int code) {
  throw EDirectoryError(what + Utf8ToWide(ldap_err2string(code)));
}

}  // namespace

bool ParseDirectoryPath(const WideString& Path, TDirectoryPath& Result) {
  constexpr std::u16string_view kScheme = u"LDAP://", kSecureScheme = u"LDAPS://";
  Result.Secure = StartsWithNoCase(Path, kSecureScheme);
  if (!Result.Secure && !StartsWithNoCase(Path, kScheme)) return false;
  const WideString rest = Path.substr(Result.Secure ? kSecureScheme.size() : kScheme.size());
  // Only the first slash divides, so later ones stay in the DN. Without a slash the whole rest is
  // the authority and the DN is empty.
  const size_t slash = rest.find(u'/');
  const WideString authority = rest.substr(0, slash);
  Result.DN = slash == WideString::npos ? WideString() : rest.substr(slash + 1);
  WideString host = authority, port;
  // An IPv6 address needs its brackets, since without them the text after its last colon is taken
  // as the port. "[::1]:636" gives host "::1" and port "636".
  if (!host.empty() && host[0] == u'[') {
    const size_t close = host.find(u']');
    if (close == WideString::npos) return false;
    port = close + 1 < host.size() && host[close + 1] == u':' ? host.substr(close + 2) : WideString();
    host = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(u':'); colon != WideString::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  // The host becomes part of a URI, so characters that would end it or start another part, such as
  // '/', '?' or a space, are refused. The colon is let through for IPv6.
  for (char16_t c : host)
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' || c == u'-' ||
          c == u':'))
      return false;
  Result.Host = WideToUtf8(host);
  Result.Port = Result.Secure ? 636 : 389;
  // An empty port, as in "dc1:", keeps the scheme's default.
  if (!port.empty()) {
    int64_t value = 0;
    if (!TryStrToInt64W(port, value) || value <= 0 || value > 65535) return false;
    Result.Port = int(value);
  }
  return true;
}

WideString EscapeDNValue(const WideString& Value) {
  WideString out;
  for (size_t i = 0; i < Value.size(); ++i) {
    const char16_t c = Value[i];
    const bool edge = (i == 0 && (c == u' ' || c == u'#')) || (i + 1 == Value.size() && c == u' ');
    if (c == 0) out += u"\\00";
    else if (edge || std::u16string_view(u"\"+,;<>\\=").find(c) != std::u16string_view::npos) out += {u'\\', c};
    else out += c;
  }
  return out;
}

// "a*(b" becomes "a\2a\28b". A distinguished name placed in a filter needs this escape too,
// applied after EscapeDNValue.
WideString EscapeFilterValue(const WideString& Value) {
  WideString out;
  for (char16_t c : Value) {
    if (c == u'*' || c == u'(' || c == u')' || c == u'\\' || c == 0) out += u"\\" + Hex2(c);
    else out += c;
  }
  return out;
}

// The state owns the handle, so a bind or check that fails while the
// connection is being built (its destructor does not run then) still
// releases the handle, its socket and its TLS context.
struct TDirectoryConnection::TState {
  LDAP* Handle = nullptr;
  std::string BaseDN;
  ~TState() {
    if (Handle) ldap_unbind_ext_s(Handle, nullptr, nullptr);
  }
};

// The order matters: refusals come before any traffic, options before the first operation, and
// TLS, when wanted, before the bind that carries the password.
TDirectoryConnection::TDirectoryConnection(const WideString& Path, const WideString& BindName,
                                           const WideString& Password, int32_t Flags, const WideString& CACertFile)
    : FState(std::make_unique<TState>()) {
  TDirectoryPath path;
  if (!ParseDirectoryPath(Path, path)) throw EDirectoryError(u"Not an LDAP path: " + Path);
  if (Flags & kADSNoAuthentication) throw EDirectoryError(u"An LDAP login without authentication is refused");
  if (Password.empty()) throw EDirectoryError(u"An LDAP bind without password is refused");
  const bool tls = (Flags & kADSUseSSL) != 0 || path.Secure;
  const bool ldaps = path.Secure || (tls && path.Port == 636);
  const std::string host = path.Host.find(':') != std::string::npos ? "[" + path.Host + "]" : path.Host;
  const std::string uri = std::string(ldaps ? "ldaps://" : "ldap://") + host + ":" + std::to_string(path.Port);
  // This only creates the handle; libldap connects at the first operation, so the options below
  // still apply to that connection.
  int rc = ldap_initialize(&FState->Handle, uri.c_str());
  if (rc != LDAP_SUCCESS) Raise(WideString(), rc);
  // StartTLS is an extended operation, which exists only from protocol version 3.
  int version = LDAP_VERSION3;
  ldap_set_option(FState->Handle, LDAP_OPT_PROTOCOL_VERSION, &version);
  // Referrals are not followed, so the answers come from the path's own server.
  ldap_set_option(FState->Handle, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval timeout{kTimeoutSeconds, 0};
  ldap_set_option(FState->Handle, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
  ldap_set_option(FState->Handle, LDAP_OPT_TIMEOUT, &timeout);
  if (tls) {
    int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(FState->Handle, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    if (!CACertFile.empty()) {
      const std::string file = WideToUtf8(CACertFile);
      ldap_set_option(FState->Handle, LDAP_OPT_X_TLS_CACERTFILE, file.c_str());
    }
    // Builds the client TLS context from the settings above, so it must stay after them; 0 means
    // client side.
    int isServer = 0;
    ldap_set_option(FState->Handle, LDAP_OPT_X_TLS_NEWCTX, &isServer);
  }
  if (tls && !ldaps) {
    rc = ldap_start_tls_s(FState->Handle, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) Raise(u"StartTLS: ", rc);
  }
  const std::string name = WideToUtf8(BindName);
  std::string secret = WideToUtf8(Password);
  berval credentials{ber_len_t(secret.size()), secret.data()};
  rc = ldap_sasl_bind_s(FState->Handle, name.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
  std::fill(secret.begin(), secret.end(), '\0');
  if (rc != LDAP_SUCCESS) Raise(WideString(), rc);
  // The object of the path must be there (and readable with this bind).
  FState->BaseDN = WideToUtf8(path.DN);
  LDAPMessage* result = nullptr;
  char* noAttributes[] = {const_cast<char*>(LDAP_NO_ATTRS), nullptr};
  rc = ldap_search_ext_s(FState->Handle, FState->BaseDN.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", noAttributes, 0,
                         nullptr, nullptr, &timeout, 1, &result);
  // A search can succeed and still return no entry, so the count is checked as well. The result is
  // freed before either Raise can throw.
  const int found = rc == LDAP_SUCCESS ? ldap_count_entries(FState->Handle, result) : 0;
  if (result) ldap_msgfree(result);
  if (rc != LDAP_SUCCESS) Raise(WideString(), rc);
  if (found < 1) Raise(WideString(), LDAP_NO_SUCH_OBJECT);
}

// Defined here because the header only declares TState, and unique_ptr needs the full type to
// delete it.
TDirectoryConnection::~TDirectoryConnection() = default;

// Filter is sent as given, so values in it must already have passed EscapeFilterValue. No match
// gives an empty list; the base object itself is also tested.
std::vector<WideString> TDirectoryConnection::SearchNames(const WideString& Filter) {
  std::vector<WideString> names;
  LDAPMessage* result = nullptr;
  timeval timeout{kTimeoutSeconds, 0};
  char* noAttributes[] = {const_cast<char*>(LDAP_NO_ATTRS), nullptr};
  const std::string filter = WideToUtf8(Filter);
  const int rc = ldap_search_ext_s(FState->Handle, FState->BaseDN.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                                   noAttributes, 0, nullptr, nullptr, &timeout, 0, &result);
  // When a size limit is hit, the entries received so far are still used, so the list can be
  // partial.
  if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
    if (result) ldap_msgfree(result);
    Raise(WideString(), rc);
  }
  for (LDAPMessage* entry = ldap_first_entry(FState->Handle, result); entry;
       entry = ldap_next_entry(FState->Handle, entry)) {
    if (char* dn = ldap_get_dn(FState->Handle, entry)) {
      names.push_back(Utf8ToWide(dn));
      ldap_memfree(dn);
    }
  }
  if (result) ldap_msgfree(result);
  return names;
}
