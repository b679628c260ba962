// The threads that run the HTTP server: one loop per server thread, each a
// libmicrohttpd server of its own, run by one thread at a time, its leader,
// and an acceptor, which takes the connections of the host's listening
// socket and gives each to the loop that serves the fewest (below its
// limit; with every loop at its limit, the connection waits to be accepted).
//
// A request read in a leader's turn of its loop may be left to that thread
// (RunHere): it runs right after the turn, on the thread that read it, and
// needs no other thread to take it or to wake this one (the requests of one
// turn run in the order they were read). While one runs, the loop waits; once that
// has lasted kBusyTakeOverMs while the loop's connections have something to
// be read or written and the request's thread waits (not computing), or
// kTakeOverMs in any case, the watcher lets another
// thread lead the loop (one standing by, or one made then), so a long or a
// streamed dispatch holds the other connections of its loop no longer than
// that. The thread that ran it then stands by for its loop, or ends when one
// already does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct MHD_Daemon;
struct sockaddr;

namespace host {

class ServerLoops {
 public:
  // How long a loop waits for its leader's dispatch before another thread
  // leads it.
  static constexpr int64_t kTakeOverMs = 20;
  static constexpr int64_t kBusyTakeOverMs = 2;

  // What the acceptor asks and tells, on its thread: whether a connection is
  // taken (false: it is closed; the host's stop), that one was, in the order
  // they arrive, and that one a server could not take (it closed it).
  struct THooks {
    std::function<bool()> Admit;
    std::function<void(int fd, const sockaddr* address)> Accepted;
    std::function<void(int fd)> Dropped;
  };
  // Each server gets its loop and a thread to lead it; a loop serves at most
  // Limits[i] connections at once. The acceptor takes Listener's connections
  // and closes Listener at the end.
  ServerLoops(const std::vector<MHD_Daemon*>& daemons, const std::vector<unsigned>& limits, int listener, THooks hooks);
  // Stops.
  ~ServerLoops();
  ServerLoops(const ServerLoops&) = delete;
  ServerLoops& operator=(const ServerLoops&) = delete;

  // On the thread of a loop's turn (inside the server's call): Job runs on
  // this thread after the turn. False elsewhere (Job is left as it was).
  static bool RunHere(std::function<void()>& job);
  // Whether the calling thread is in a loop's turn (RunHere takes a job).
  static bool InTurn();
  // On a loop's turn: one of its connections closed.
  static void ConnectionClosed();
  // A connection of the server was resumed (from any thread): its loop's
  // wait ends.
  void Resumed(MHD_Daemon* daemon);
  // Ends the loops and waits for their threads (the servers stay, stopped
  // by their owner).
  void Stop();

 private:
  struct TThread;
  struct TLoop {
    MHD_Daemon* Daemon = nullptr;
    int Wake = -1;    // an eventfd: connections given
    int Events = -1;  // an epoll set of Wake and the server's own
    unsigned Limit = 0;
    std::atomic<unsigned> Connections{0};
    ServerLoops* Owner = nullptr;
    std::mutex Mutex;  // the rest
    TThread* Leader = nullptr;
    TThread* Away = nullptr;        // the leader, running a request after its turn
    std::atomic<bool> Busy{false};  // Away is set: what the watcher looks at before it takes the lock
    // A connection was resumed while the leader ran a request: its next turn
    // goes to the server without waiting (nobody waits, so nobody is woken).
    bool Resumed = false;
    int64_t AwaySince = 0;  // ticks
    unsigned Standing = 0;  // threads standing by
    std::condition_variable Standby;
    std::deque<std::function<void()>> Pending;
    struct TGiven {
      int Fd;
      std::vector<char> Address;
    };
    std::vector<TGiven> Given;  // connections the acceptor gave, not added yet
  };
  struct TThread {
    std::atomic<int> Tid{0};  // the kernel's id of the thread
    std::thread Thread;
    std::atomic<bool> Ended{false};
  };

  void Serve(TLoop& loop, TThread& self);
  // Under the loop's mutex: a thread that leads Loop from its start.
  void AddLeader(TLoop& loop);
  void Watch();
  void Accept();
  // One turn of the loop's server (its leader, out of the loop's lock).
  static void Turn(TLoop& loop);

  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<TLoop>> loops_;
  std::mutex threadsMutex_;  // threads_, and the watcher's wait
  std::condition_variable watch_;
  std::vector<std::unique_ptr<TThread>> threads_;
  std::thread watcher_;
  int listener_ = -1;
  THooks hooks_;
  std::mutex acceptMutex_;  // the acceptor's wait for room
  std::condition_variable room_;
  std::atomic<bool> full_{false};  // the acceptor waits for room
  std::thread acceptor_;
};

}  // namespace host
