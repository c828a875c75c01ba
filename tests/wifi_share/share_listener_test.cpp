#include "wifi_share/share_listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <fstream>
#include <future>
#include <set>

#include "support/eventually.h"
#include "wifi_share/http_test_client.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using zarvin::testing::eventually;
using namespace std::chrono_literals;

PeerAddress ipv4_peer(const char* dotted) {
  PeerAddress peer;
  peer.family = AF_INET;
  ::inet_pton(AF_INET, dotted, peer.bytes.data());
  return peer;
}

// One end of a connected pair; the other end tells whether it was shut down.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    mine.reset(fds[0]);
    theirs.reset(fds[1]);
  }
  // True when `theirs` sees the end of the stream at once.
  bool cut() const {
    test::ReadResult r = test::read_until_closed(theirs.get(), 50ms);
    return r.closed && r.bytes.empty();
  }
  UniqueFd mine;
  UniqueFd theirs;
};

TEST(ConnectionRegistry, AdmitsEightInAllAndThreePerPeer) {
  ConnectionRegistry registry;
  std::vector<SocketPair> pairs(11);
  const PeerAddress a = ipv4_peer("10.0.0.1");
  const PeerAddress b = ipv4_peer("10.0.0.2");
  PeerAddress a6;
  a6.family = AF_INET6;
  a6.bytes = a.bytes;  // same bytes, other family: another peer

  struct Step {
    PeerAddress peer;
    ConnectionRegistry::Admission outcome;
  };
  using A = ConnectionRegistry::Admission;
  std::vector<Step> steps = {
      {a, A::Admitted},
      {a, A::Admitted},
      {a, A::Admitted},
      {a, A::OverLimit},
      {b, A::Admitted},
      {b, A::Admitted},
      {b, A::Admitted},
      {b, A::OverLimit},
      {a6, A::Admitted},
      {a6, A::Admitted},
      {ipv4_peer("10.0.0.3"), A::OverLimit},
  };
  uint64_t expected_number = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    ConnectionRegistry::AdmitResult r = registry.admit(pairs[i].mine.get(), steps[i].peer);
    EXPECT_EQ(r.outcome, steps[i].outcome) << "step " << i;
    if (r.outcome == A::Admitted) {
      EXPECT_EQ(r.number, expected_number++);
      EXPECT_FALSE(r.evicted);
      // Answering: the limits hold for it, no newcomer takes its slot.
      EXPECT_TRUE(registry.begin_answer(r.number));
      EXPECT_FALSE(pairs[i].cut()) << "step " << i;
    } else {
      EXPECT_TRUE(pairs[i].cut()) << "a refused socket is shut down, step " << i;
    }
  }
  EXPECT_EQ(registry.connection_count(), 8u);
  EXPECT_EQ(registry.tally(), (ConnectionTally{3, 0}));

  // Removing one shuts its socket down (through the duplicate) and frees a
  // place; removing it twice changes nothing.
  registry.remove_connection(0);
  EXPECT_TRUE(pairs[0].cut());
  registry.remove_connection(0);
  EXPECT_EQ(registry.connection_count(), 7u);
  SocketPair again;
  ConnectionRegistry::AdmitResult r = registry.admit(again.mine.get(), a);
  EXPECT_EQ(r.outcome, A::Admitted);
  EXPECT_EQ(r.number, 8u);
}

TEST(ConnectionRegistry, ANewcomerTakesTheSlotOfTheConnectionWaitingLongest) {
  ConnectionRegistry registry;
  using A = ConnectionRegistry::Admission;
  std::vector<SocketPair> pairs(40);
  std::size_t next_pair = 0;
  auto admit = [&](const std::string& peer) {
    return registry.admit(pairs[next_pair++].mine.get(), ipv4_peer(peer.c_str()));
  };
  // Admits from `peer`, which must evict `victim`; the victim's thread then
  // ends as a download thread's would.
  auto expect_evicts = [&](const std::string& peer, uint64_t victim) {
    ConnectionRegistry::AdmitResult r = admit(peer);
    ASSERT_EQ(r.outcome, A::Admitted) << peer;
    EXPECT_TRUE(r.evicted) << peer;
    EXPECT_TRUE(pairs[victim].cut()) << "connection " << victim << " is shut down";
    EXPECT_FALSE(registry.begin_answer(victim)) << "connection " << victim << " lost its slot";
    registry.remove_connection(victim);
  };

  // Eight waiting from eight phones; 2 and 5 answer.
  for (int i = 1; i <= 8; ++i) ASSERT_EQ(admit("10.0.0." + std::to_string(i)).outcome, A::Admitted);
  ASSERT_TRUE(registry.begin_answer(2));
  ASSERT_TRUE(registry.begin_answer(5));

  // Each newcomer evicts the waiting connection admitted first; the
  // answering ones are passed over.
  int phone = 0;
  for (uint64_t victim : {0u, 1u, 3u, 4u, 6u, 7u}) {
    expect_evicts("10.0.1." + std::to_string(++phone), victim);  // admitted as 8..13
  }
  EXPECT_FALSE(pairs[2].cut());
  EXPECT_FALSE(pairs[5].cut());

  // A phone at its own limit gives up its own oldest, not an older one of
  // another phone: 14, 15, 16 from one phone evict 8, 9, 10; its fourth
  // evicts 14, though 11 waits longer.
  expect_evicts("10.0.2.1", 8);
  expect_evicts("10.0.2.1", 9);
  expect_evicts("10.0.2.1", 10);
  expect_evicts("10.0.2.1", 14);
  EXPECT_EQ(registry.tally(), (ConnectionTally{0, 10}));

  // Slots held: 2, 5 (answering), 11, 12, 13, 15, 16, 17. Once every one
  // answers, a newcomer is refused and nobody is cut.
  for (uint64_t n : {11u, 12u, 13u, 15u, 16u, 17u}) ASSERT_TRUE(registry.begin_answer(n));
  SocketPair late;
  EXPECT_EQ(registry.admit(late.mine.get(), ipv4_peer("10.0.3.1")).outcome, A::OverLimit);
  EXPECT_TRUE(late.cut());
  EXPECT_EQ(registry.tally(), (ConnectionTally{1, 10}));
  for (uint64_t n : {2u, 5u, 11u, 12u, 13u, 15u, 16u, 17u}) EXPECT_FALSE(pairs[n].cut()) << n;

  // Evicted entries stay tracked until their threads end, but only up to a
  // bound: with sixteen tracked, even a free slot is refused.
  registry.remove_connection(17);
  ASSERT_EQ(admit("10.0.4.0").outcome, A::Admitted);  // 18, waiting
  for (int i = 1; i <= 8; ++i) {
    ConnectionRegistry::AdmitResult r = admit("10.0.4." + std::to_string(i));
    ASSERT_EQ(r.outcome, A::Admitted);  // each evicts the one before, left tracked
    EXPECT_TRUE(r.evicted);
  }
  EXPECT_EQ(registry.connection_count(), kMaxTrackedConnections);
  EXPECT_EQ(admit("10.0.4.9").outcome, A::OverLimit);
  registry.remove_connection(18);
  EXPECT_EQ(admit("10.0.4.11").outcome, A::Admitted);  // evicting the last waiting one
  EXPECT_EQ(registry.tally(), (ConnectionTally{2, 19}));
}

TEST(ConnectionRegistry, AWholeHeadNotReadYetKeepsItsSlotAndPartOfOneGoesLast) {
  ConnectionRegistry registry;
  using A = ConnectionRegistry::Admission;
  std::vector<SocketPair> waiting(8);
  std::vector<SocketPair> newcomers(8);
  // 0: a whole head its thread has not read yet; 1: part of one; the rest
  // nothing.
  ASSERT_TRUE(test::send_text(waiting[0].theirs.get(), "GET /?t=x HTTP/1.1\r\nHost: p\r\n\r\n"));
  ASSERT_TRUE(test::send_text(waiting[1].theirs.get(), "GET /?t=x HTTP/1.1\r\nHo"));
  for (int i = 0; i < 8; ++i) {
    const std::string peer = "10.0.0." + std::to_string(i + 1);
    ASSERT_EQ(registry.admit(waiting[i].mine.get(), ipv4_peer(peer.c_str())).outcome, A::Admitted);
  }
  // Newcomers (answering at once) take the silent ones' slots, oldest
  // first, then the partial head's; the whole head's is passed over.
  std::size_t next = 0;
  for (std::size_t victim : {2u, 3u, 4u, 5u, 6u, 7u, 1u}) {
    const std::string peer = "10.0.1." + std::to_string(next + 1);
    ConnectionRegistry::AdmitResult r =
        registry.admit(newcomers[next++].mine.get(), ipv4_peer(peer.c_str()));
    ASSERT_EQ(r.outcome, A::Admitted) << victim;
    ASSERT_TRUE(registry.begin_answer(r.number));
    EXPECT_TRUE(waiting[victim].cut()) << victim;
  }
  EXPECT_EQ(registry.admit(newcomers[next].mine.get(), ipv4_peer("10.0.2.1")).outcome,
            A::OverLimit);
  EXPECT_FALSE(waiting[0].cut());
  EXPECT_TRUE(registry.begin_answer(0));
}

TEST(ConnectionRegistry, ShutDownAllCutsEveryConnectionAndRefusesNewOnes) {
  ConnectionRegistry registry;
  SocketPair first, second, late;
  ASSERT_EQ(registry.admit(first.mine.get(), ipv4_peer("10.0.0.1")).outcome,
            ConnectionRegistry::Admission::Admitted);
  ASSERT_EQ(registry.admit(second.mine.get(), ipv4_peer("10.0.0.2")).outcome,
            ConnectionRegistry::Admission::Admitted);
  EXPECT_FALSE(registry.stop_requested());
  registry.shut_down_all();
  EXPECT_TRUE(registry.stop_requested());
  EXPECT_TRUE(first.cut());
  EXPECT_TRUE(second.cut());
  // Entries stay until their threads remove them.
  EXPECT_TRUE(registry.has_connections());
  EXPECT_EQ(registry.admit(late.mine.get(), ipv4_peer("10.0.0.3")).outcome,
            ConnectionRegistry::Admission::Stopped);
  EXPECT_FALSE(late.cut());
  registry.remove_connection(0);
  registry.remove_connection(1);
  EXPECT_FALSE(registry.has_connections());
}

TEST(DownloadThreads, ReapJoinsOnlyFinishedThreads) {
  DownloadThreads threads;
  std::promise<void> release;
  auto done_a = std::make_shared<std::atomic<bool>>(false);
  auto done_b = std::make_shared<std::atomic<bool>>(false);
  threads.add(std::thread([done_a] { done_a->store(true); }), done_a);
  threads.add(std::thread([done_b, gate = release.get_future()]() mutable {
                gate.wait();
                done_b->store(true);
              }),
              done_b);
  ASSERT_TRUE(eventually([&] { return done_a->load(); }));
  threads.reap();
  EXPECT_EQ(threads.size(), 1u);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return done_b->load(); }));
  threads.reap();
  EXPECT_EQ(threads.size(), 0u);
}

constexpr const char* kToken = "00112233445566778899aabbccddeeff";

// A listener thread on a loopback address of its own.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(tmp_.path() / "a.txt", "hello");
    // Far more than the socket buffers hold: a download of it stays busy
    // while its client does not read.
    test::write_file(tmp_.path() / "big.bin", std::string(64 << 20, 'b'));
    auto share = std::make_shared<ShareContext>();
    share->output_dir = tmp_.path();
    share->files.push_back({"a.txt", 5, false});
    share->files.push_back({"big.bin", 64 << 20, false});
    test::write_file(tmp_.path() / "photo.jpg", "not made: no maker is ever free here");
    share->files.push_back({"photo.jpg", 36, false});
    ThumbnailLimits no_maker;
    no_maker.makers = 0;
    no_maker.waiting = 16;
    no_maker.wait = 20s;
    share->thumbnails = std::make_shared<ShareThumbnails>(tmp_.path() / "thumbs", no_maker);

    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd.get(), 128), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    listening_fd_ = fd.get();
    status_->set_running("http://x", port_);

    ListenerContext ctx;
    ctx.listening_socket = std::move(fd);
    ctx.token = kToken;
    ctx.share = share;
    ctx.registry = registry_;
    ctx.downloads = downloads_;
    ctx.status = status_;
    listener_ = std::thread(run_listener, std::move(ctx));
  }

  void TearDown() override {
    registry_->shut_down_all();
    if (listener_.joinable()) listener_.join();
    clients_.clear();
    EXPECT_TRUE(eventually([&] { return !registry_->has_connections(); }));
    EXPECT_TRUE(eventually([&] {
      downloads_->reap();
      return downloads_->size() == 0;
    }));
  }

  // Connects from `source` and keeps the connection open without a request.
  int open_idle(const std::string& source) {
    clients_.push_back(test::connect_to(address_, port_, source));
    return clients_.back().get();
  }

  bool refused(int fd) {
    test::ReadResult r = test::read_until_closed(fd, 2s);
    return r.closed && r.bytes.empty();
  }

  // Asks for the big file and reads only its response head, so that the
  // connection stays busy answering; waits for that.
  int start_download(int fd) {
    test::send_text(fd, test::get_request("/big.bin?t=" + std::string(kToken)));
    EXPECT_NE(test::read_head(fd).find("200 OK"), std::string::npos);
    return fd;
  }

  test::HttpResponse request_on(int fd) {
    test::send_text(fd, test::get_request("/?t=" + std::string(kToken)));
    return test::parse_response(test::read_until_closed(fd).bytes);
  }

  test::TempDir tmp_;
  std::string address_ = test::unique_loopback_address();
  uint16_t port_ = 0;
  int listening_fd_ = -1;
  std::shared_ptr<ConnectionRegistry> registry_ = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<DownloadThreads> downloads_ = std::make_shared<DownloadThreads>();
  std::shared_ptr<ShareStatus> status_ = std::make_shared<ShareStatus>();
  std::thread listener_;
  std::vector<UniqueFd> clients_;
};

TEST_F(ListenerTest, NinthConnectionIsClosedUnansweredWhileEightDownload) {
  const char* sources[] = {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4",
                           "127.0.1.5", "127.0.1.6", "127.0.1.7", "127.0.1.8"};
  std::vector<int> open;
  for (const char* source : sources) open.push_back(start_download(open_idle(source)));
  EXPECT_EQ(registry_->connection_count(), 8u);

  EXPECT_TRUE(refused(open_idle("127.0.1.9")));
  EXPECT_EQ(registry_->connection_count(), 8u);
  EXPECT_EQ(registry_->tally(), (ConnectionTally{1, 0}));

  // One of the eight goes away (closed with its body unread, so the server's
  // next send fails at once rather than after the stall limit); its place
  // goes to the next phone.
  ::close(open[0]);
  EXPECT_TRUE(eventually([&] { return registry_->connection_count() == 7; }));
  EXPECT_EQ(request_on(open_idle("127.0.1.10")).status, 200);
  // The others were never cut: each still has the rest of its body coming.
  for (std::size_t i = 1; i < open.size(); ++i) {
    test::ReadResult more = test::read_until_closed(open[i], 2s, 65536);
    EXPECT_FALSE(more.closed) << i;
    EXPECT_EQ(more.bytes.size(), 65536u) << i;
  }
}

TEST_F(ListenerTest, AConnectionWithoutARequestGivesItsSlotToANewOne) {
  std::vector<int> idle;
  for (int i = 1; i <= 6; ++i) idle.push_back(open_idle("127.0.1." + std::to_string(i)));
  const int downloading_a = start_download(open_idle("127.0.1.7"));
  ASSERT_TRUE(eventually([&] { return registry_->connection_count() == 7; }));
  idle.push_back(open_idle("127.0.1.8"));
  ASSERT_TRUE(eventually([&] { return registry_->connection_count() == 8; }));

  // The ninth is served; the first idle one is closed unanswered for it.
  EXPECT_EQ(request_on(open_idle("127.0.1.9")).status, 200);
  EXPECT_TRUE(refused(idle[0]));
  // Full again: the next newcomer takes the next idle one's slot, and the
  // download goes on through all of it.
  ASSERT_TRUE(eventually([&] { return registry_->connection_count() == 7; }));
  idle.push_back(open_idle("127.0.1.11"));
  ASSERT_TRUE(eventually([&] { return registry_->connection_count() == 8; }));
  EXPECT_EQ(request_on(open_idle("127.0.1.10")).status, 200);
  EXPECT_TRUE(refused(idle[1]));
  EXPECT_EQ(registry_->tally(), (ConnectionTally{0, 2}));
  test::ReadResult more = test::read_until_closed(downloading_a, 2s, 65536);
  EXPECT_FALSE(more.closed);
  EXPECT_EQ(more.bytes.size(), 65536u);
}

TEST_F(ListenerTest, AConnectionWaitingForAThumbnailGivesItsSlotToANewOne) {
  std::vector<int> waiting;
  for (int i = 1; i <= 8; ++i) {
    waiting.push_back(open_idle("127.0.1." + std::to_string(i)));
    test::send_text(waiting.back(),
                    test::get_request("/photo.jpg?thumb=1&t=" + std::string(kToken)));
  }
  ASSERT_TRUE(eventually([&] { return registry_->connection_count() == 8; }));
  EXPECT_EQ(request_on(open_idle("127.0.1.9")).status, 200);
  EXPECT_TRUE(refused(waiting[0]));
  EXPECT_EQ(registry_->tally(), (ConnectionTally{0, 1}));
}

TEST_F(ListenerTest, FourthConnectionFromOneAddressIsRefusedWhileAnotherAddressIsServed) {
  for (int i = 0; i < 3; ++i) start_download(open_idle("127.0.0.1"));
  EXPECT_TRUE(refused(open_idle("127.0.0.1")));
  test::HttpResponse other = request_on(open_idle("127.0.0.2"));
  EXPECT_EQ(other.status, 200);
  EXPECT_NE(other.body.find("a.txt"), std::string::npos);
}

TEST_F(ListenerTest, APhoneAtItsLimitGivesUpItsOwnIdleConnection) {
  const int elsewhere = open_idle("127.0.0.3");
  ASSERT_TRUE(eventually([&] { return registry_->connection_count() == 1; }));
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(open_idle("127.0.0.1"));
  ASSERT_TRUE(eventually([&] { return registry_->connection_count() == 4; }));
  EXPECT_EQ(request_on(open_idle("127.0.0.1")).status, 200);
  EXPECT_TRUE(refused(idle[0]));
  // The other phone's connection waited longer but is not the one to go.
  test::ReadResult still = test::read_until_closed(elsewhere, 300ms);
  EXPECT_FALSE(still.closed);
}

std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  ::closedir(dir);
  return names;
}

TEST_F(ListenerTest, NamesItsThreads) {
  open_idle("127.0.0.1");
  open_idle("127.0.0.1");
  ASSERT_TRUE(eventually([&] { return registry_->connection_count() == 2; }));
  // Linux keeps the first 15 bytes of a thread name. A new client thread
  // carries its creator's name until it names itself, so wait for that.
  std::multiset<std::string> names;
  EXPECT_TRUE(eventually([&] {
    names = thread_names();
    return names.count("zarvin-share-li") == 1 && names.count("zarvin-share-cl") == 2;
  })) << "listener threads: "
      << names.count("zarvin-share-li") << ", client threads: " << names.count("zarvin-share-cl");
}

TEST_F(ListenerTest, StopCutsOpenConnectionsAndEndsTheListener) {
  int a = open_idle("127.0.0.1");
  int b = open_idle("127.0.0.2");
  ASSERT_TRUE(eventually([&] { return registry_->connection_count() == 2; }));
  registry_->shut_down_all();
  listener_.join();
  EXPECT_TRUE(refused(a));
  EXPECT_TRUE(refused(b));
  EXPECT_FALSE(status_->snapshot().running);
  // The listening socket is closed: nobody answers any more.
  EXPECT_FALSE(test::connect_to(address_, port_).valid());
}

TEST_F(ListenerTest, AFailingListeningSocketEndsTheShareByItself) {
  int open = open_idle("127.0.0.1");
  ASSERT_TRUE(eventually([&] { return registry_->connection_count() == 1; }));
  // accept() on a shut-down listening socket fails with an error outside
  // the classes the loop waits out.
  ::shutdown(listening_fd_, SHUT_RDWR);
  listener_.join();
  EXPECT_TRUE(registry_->stop_requested());
  EXPECT_TRUE(refused(open));
  ShareStatus::Snapshot status = status_->snapshot();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.url, std::nullopt);
  EXPECT_EQ(status.port, std::nullopt);
}

}  // namespace
}  // namespace zarvin
