// Lines and payloads from the messaging servers: the notification server's
// commands read by the messenger, and the switchboard's read by a session.
#include "fuzz/FuzzTarget.h"
#include "fuzz/Peer.h"
#include "net/XMLMessenger.h"

namespace {

// A session that says when it has freed itself.
struct WatchedSession : TMSNSession {
  bool* gone;
  explicit WatchedSession(bool* g) : gone(g) {}
  ~WatchedSession() override { *gone = true; }
};

// What the reader thread does with a failed read (unless the failed read
// freed the connection).
template <typename Connection>
void ReadOnce(Connection& connection, const bool& gone) {
  TXMLSocket& socket = *connection.Socket;
  try {
    if (socket.OnRead) socket.OnRead(nullptr, &socket);
  } catch (const std::exception& e) {
    if (gone) return;
    const Exception error(e.what());
    const Exception* x = dynamic_cast<const Exception*>(&e);
    if (socket.OnError) socket.OnError(nullptr, &socket, x ? *x : error);
  }
}

}  // namespace

TAVRIK_FUZZ_TARGET(MessengerCommands) {
  [[maybe_unused]] static const bool once = [] {
    // The login endpoint is a closed port: authentication fails at once.
    MSNSettings().NexusURL = u"http://127.0.0.1:9/nexus";
    MSNSettings().NotificationHost = u"127.0.0.1";
    return true;
  }();
  fuzz::Input in(Data, Size);
  const uint8_t mode = in.Byte();
  const std::string lines = in.Bytes(60000);
  TMSNMessenger messenger;
  messenger.UserName = u"me@example.test";
  messenger.Password = u"secret";
  messenger.DisplayName = u"Me";
  messenger.LoginWait = 200;
  if (!(mode & 1)) {
    const bool kept = false;
    fuzz::Peer peer(*messenger.Socket, lines);
    if (mode & 2) messenger.SendCommand(u"VER", u" MSNP8 CVR0");
    fuzz::Peer::Pump(*messenger.Socket, peer, [&] {
      ReadOnce(messenger, kept);
      return true;
    });
    return;
  }
  bool gone = false;
  auto* session = new WatchedSession(&gone);
  session->SetMessenger(&messenger);
  session->AsCaller = (mode & 2) != 0;
  session->AddInvitee(u"peer@example.test");
  {
    fuzz::Peer peer(*session->Socket, lines);
    session->SendCommand(u"USR", u" me@example.test 1234.5678");
    fuzz::Peer::Pump(*session->Socket, peer, [&] {
      ReadOnce(*session, gone);
      return !gone;
    });
    if (!gone) delete session;
  }
}
