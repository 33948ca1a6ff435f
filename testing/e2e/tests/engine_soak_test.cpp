// The running program held under attack on 127.0.0.1 while a prober asks /v1/health every half
// second: idle and slow connections past the connection cap, large bodies announced without a
// token and sent slowly, bodies behind Expect: 100-continue, event sessions up to and past
// their cap, subscribes naming a million and a half topics, messages that never end, oversized
// frames, and heads split into small writes. Every probe is answered within its bound, the
// engine's memory stays within its budget, and its descriptors come back once the attackers
// have gone.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/testing/e2e/client.h"
#include "quarvelline/testing/e2e/patience.h"
#include "quarvelline/testing/raw_client.h"
#include "quarvelline/testing/raw_h2.h"
#include "support/engine_fixture.h"
#include "support/footprint.h"
#include "support/prober.h"

namespace qv::testing::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Crowd = std::vector<std::unique_ptr<RawClient>>;

constexpr std::size_t kMib = 1024 * 1024;
// Attackers held at once by the crowd phases: past the engine's 512 HTTP connections.
constexpr std::size_t kCrowd = 600;
// Connections announcing a 2 MiB body without a token.
constexpr std::size_t kBodies = 500;
// Each attack is held until the prober has asked this many times (five seconds' worth).
constexpr std::size_t kProbesPerPhase = 10;

// The engine's memory budget over what it held before the attacks, in MiB: what all the attacks
// may add together, at the end as at the peak (the allocator keeps the pages it freed, and what
// one attack freed is only partly reused by the next). The attacks that cost most: three
// subscribe messages of 58 MB at once, each read whole (messages may reach 64 MiB) and its
// members held while it is read, about 3 x 115 MiB; the messages being read on event sessions,
// 256 MiB beyond their first MiB each (24 MiB). Besides: 512 connections with a 64 KiB head
// buffer each (32 MiB), 256 event sessions with their buffers (64 MiB). Each attack has a budget
// of its own as well (the table of the test). The faults this test guards against cost 0.4 to
// 1 GB over the baseline, within one attack (24 unfinished messages of 30 MiB, 720 MiB).
constexpr std::size_t kBudgetMib = 768;

std::string status_line(std::string_view answer) { return std::string(answer.substr(0, answer.find("\r\n"))); }

// Until `done()`: calls `stirred(i)` for each client of `crowd` with bytes to read or a closed
// connection, and `tick()` every `every`.
void hold_crowd(Crowd& crowd, const std::function<bool()>& done, milliseconds every,
                const std::function<void(std::size_t)>& stirred, const std::function<void()>& tick) {
  auto next_tick = Clock::now() + every;
  std::vector<pollfd> fds;
  while (!done()) {
    const auto now = Clock::now();
    if (now >= next_tick) {
      tick();
      next_tick += every;
      continue;
    }
    fds.clear();
    for (const auto& c : crowd) fds.push_back({c->descriptor(), POLLIN | POLLRDHUP, 0});
    // Back at least every 50 ms to see whether the prober is done with the phase.
    const auto wake = std::min(now + 50ms, next_tick);
    const auto left = std::chrono::duration_cast<milliseconds>(wake - now).count() + 1;
    if (::poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) stirred(i);
    }
  }
}

// Runs `work` on `threads` threads at once and waits for all of them.
void together(std::size_t threads, const std::function<void(std::size_t)>& work) {
  std::vector<std::thread> running;
  for (std::size_t i = 0; i < threads; ++i) running.emplace_back(work, i);
  for (auto& t : running) t.join();
}

// Faults seen by an attack, kept for the test's report (the first few of each phase).
class Faults {
 public:
  void add(std::string fault) {
    std::lock_guard lock(mutex_);
    if (faults_.size() < 8) faults_.push_back(std::move(fault));
    ++count_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return fmt::format("{}", fmt::join(faults_, "; "));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> faults_;
  std::size_t count_ = 0;
};

class EngineSoakTest : public EngineTest {
 public:  // the test's table takes the attacks' addresses
  // Fits the attackers to the descriptors this process may open: the soft limit is raised to
  // the hard one (the engine, started after, inherits it), and a small hard limit scales the
  // crowds down.
  void fit_to_descriptors() {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    const std::size_t usable = limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : static_cast<std::size_t>(limit.rlim_cur);
    constexpr std::size_t reserve = 256;  // the fixture, the prober, the test's own threads
    const std::size_t room = usable > reserve + 16 ? usable - reserve : 16;
    crowd_ = std::min(kCrowd, room);
    bodies_ = std::min(kBodies, room);
    if (crowd_ < kCrowd) {
      std::printf("soak: descriptor limit %zu holds %zu attackers at once in place of %zu\n", usable, crowd_, kCrowd);
    }
  }

  std::unique_ptr<RawClient> connect() const { return std::make_unique<RawClient>(setup_.port, patience(5s)); }

  std::string upgrade_head() const {
    return fmt::format(
        "GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: quarvelline.v1\r\n\r\n",
        token_);
  }

  // An event session opened with raw bytes, its welcome read; none (and a fault) otherwise.
  std::unique_ptr<RawClient> open_session(Faults& faults) const {
    auto c = connect();
    c->send(upgrade_head());
    const auto got = c->read_until("\"welcome\"", patience(5s));
    if (!got.starts_with("HTTP/1.1 101 ") || got.find("\"welcome\"") == std::string::npos) {
      faults.add("a session did not open: " + status_line(got));
      return nullptr;
    }
    return c;
  }

  // Attackers that each send `bytes` on a connection of their own, every one reopened as soon as
  // the engine closes it (what the engine sends them is read and dropped).
  std::string reopened_crowd(const std::string& bytes, std::string_view what) {
    auto open = [&] {
      auto c = connect();
      c->send(bytes);
      return c;
    };
    Crowd crowd;
    for (std::size_t i = 0; i < crowd_; ++i) crowd.push_back(open());
    std::size_t cut = 0;
    hold_crowd(
        crowd, held_, 1s,
        [&](std::size_t i) {
          if (!crowd[i]->drain()) return;
          ++cut;
          crowd[i] = open();
        },
        [] {});
    return fmt::format("{} {}, {} cut and reopened", crowd_, what, cut);
  }

  // 1. Connections that send nothing, past the cap, each reopened when cut.
  std::string idle_past_the_cap(Faults&) { return reopened_crowd("", "idle connections"); }

  // 2. Connections sending a head a byte a second, each reopened when cut.
  std::string slow_heads(Faults&) {
    static constexpr std::string_view head = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    Crowd crowd;
    std::vector<std::size_t> sent;
    auto open = [&](std::size_t i) {
      crowd[i] = connect();
      crowd[i]->send(head.substr(0, 1));
      sent[i] = 1;
    };
    crowd.resize(crowd_);
    sent.resize(crowd_);
    for (std::size_t i = 0; i < crowd_; ++i) open(i);
    std::size_t cut = 0;
    hold_crowd(
        crowd, held_, 1s,
        [&](std::size_t i) {
          if (!crowd[i]->peer_closed()) return;
          ++cut;
          open(i);
        },
        [&] {
          for (std::size_t i = 0; i < crowd.size(); ++i) {
            const char next = sent[i] < head.size() ? head[sent[i]] : 'a';
            if (crowd[i]->send(std::string_view(&next, 1))) {
              ++sent[i];
            } else {
              ++cut;
              open(i);
            }
          }
        });
    return fmt::format("{} slow heads, {} cut and reopened", crowd_, cut);
  }

  // 3. Connections announcing 2 MiB for POST /v1/runner without a token, then sending 16 KiB
  // every half second: each is refused on its head, and reopened when the engine closes it.
  std::string big_bodies_without_a_token(Faults& faults) {
    static const std::string head =
        "POST /v1/runner HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2097152\r\n\r\n";
    static const std::string piece(16 * 1024, ' ');
    Crowd crowd(bodies_);
    std::size_t refused = 0;
    auto open = [&](std::size_t i) {
      crowd[i] = connect();
      crowd[i]->send(head + piece);
      const auto answer = status_line(crowd[i]->read_answer(patience(5s)).bytes);
      if (answer.starts_with("HTTP/1.1 401 ")) {
        ++refused;
      } else {
        faults.add("a body without a token was answered \"" + answer + "\"");
      }
    };
    for (std::size_t i = 0; i < bodies_; ++i) open(i);
    std::size_t closed = 0;
    hold_crowd(
        crowd, held_, 500ms,
        [&](std::size_t i) {
          if (!crowd[i]->peer_closed()) {
            (void)crowd[i]->read_to_close(1ms);
            return;
          }
          ++closed;
          open(i);
        },
        [&] {
          for (std::size_t i = 0; i < crowd.size(); ++i) {
            if (!crowd[i]->send(piece)) {
              ++closed;
              open(i);
            }
          }
        });
    return fmt::format("{} bodies announced, {} refused with 401 on the head, {} closed by the engine and reopened",
                       bodies_, refused, closed);
  }

  // 4. Bodies over 1 KiB behind Expect: 100-continue, as curl sends them, on eight clients at
  // once: the interim answer comes before the body is sent, a refusal instead of it.
  std::string expect_continue(Faults& faults) {
    struct Case {
      std::string_view name;
      bool with_token;
      std::size_t length;
      std::string_view first;  // the first answer's status line
    };
    const Case cases[] = {
        {"with a token", true, 4096, "HTTP/1.1 100 Continue"},
        {"without a token", false, 4096, "HTTP/1.1 401 Unauthorized"},
        {"over the body limit", true, 3 * kMib, "HTTP/1.1 413 Payload Too Large"},
    };
    std::atomic<std::size_t> exchanges = 0;
    together(8, [&](std::size_t worker) {
      for (std::size_t round = worker; !held_(); ++round) {
        const Case& c = cases[round % std::size(cases)];
        const std::string body = R"({"type":"simulation","name":")" + std::string(c.length - 31, 'x') + R"("})";
        RawClient client(setup_.port, patience(5s));
        client.send(fmt::format("POST /v1/runner HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Type: application/json\r\n"
                                "Content-Length: {}\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n",
                                c.with_token ? "Authorization: Bearer " + token_ + "\r\n" : "", body.size()));
        const auto first = status_line(client.read_answer(patience(5s)).bytes);
        if (first != c.first) {
          faults.add(fmt::format("{}: first answered \"{}\"", c.name, first));
          continue;
        }
        if (c.first.find(" 100 ") != std::string_view::npos) {
          client.send(body);
          const auto last = status_line(client.read_to_close(patience(5s)).bytes);
          if (!last.starts_with("HTTP/1.1 4") || last.starts_with("HTTP/1.1 401") || last.starts_with("HTTP/1.1 413")) {
            faults.add(fmt::format("{}: the body was answered \"{}\"", c.name, last));
          }
        }
        ++exchanges;
      }
    });
    return fmt::format("{} exchanges behind Expect: 100-continue", exchanges.load());
  }

  // 5. Event sessions opened until the engine refuses one with 503, then more past the cap,
  // all held open.
  std::string sessions_past_the_cap(Faults& faults) {
    Crowd sessions;
    std::string refusal;
    for (std::size_t i = 0; i < 4096 && refusal.empty(); ++i) {
      auto c = connect();
      c->send(upgrade_head());
      const auto got = c->read_until("\"welcome\"", patience(5s));
      if (got.starts_with("HTTP/1.1 101 ") && got.find("\"welcome\"") != std::string::npos) {
        sessions.push_back(std::move(c));
      } else {
        refusal = status_line(got);
      }
    }
    const std::size_t cap = sessions.size();
    if (refusal != "HTTP/1.1 503 Service Unavailable") faults.add("the session past the cap was answered \"" + refusal + "\"");
    if (cap == 0 || cap > 256) faults.add(fmt::format("the engine held {} sessions", cap));
    Crowd refused;
    for (std::size_t i = 0; i < std::max<std::size_t>(16, cap / 4); ++i) {
      auto c = connect();
      c->send(upgrade_head());
      const auto got = c->read_to_close(patience(5s));
      if (status_line(got.bytes) != "HTTP/1.1 503 Service Unavailable") {
        faults.add("an upgrade past the cap was answered \"" + status_line(got.bytes) + "\"");
      }
      refused.push_back(std::move(c));
    }
    hold_crowd(sessions, held_, 1s, [&](std::size_t i) { (void)sessions[i]->read_to_close(1ms); }, [] {});
    return fmt::format("{} sessions held at the cap, {} more refused with 503", cap, refused.size());
  }

  // 6. Three sessions at once each subscribing to a million and a half unknown topics in one
  // message of 58 MB (in 8 MiB frames, within the message limit): each is told the command
  // names too many, and goes on.
  std::string huge_subscribes(Faults& faults) {
    std::string command = R"({"action":"subscribe","topics":[)";
    constexpr std::size_t topics = 1'500'000;
    for (std::size_t i = 0; i < topics; ++i) {
      command += fmt::format("{}\"{:08x}-0000-4000-8000-{:012x}\"", i == 0 ? "" : ",", i, i);
    }
    command += "]}";
    std::string frames;
    constexpr std::size_t fragment = 8 * kMib;
    for (std::size_t at = 0; at < command.size(); at += fragment) {
      const bool first = at == 0;
      const bool last = at + fragment >= command.size();
      const auto opcode = static_cast<std::uint8_t>((last ? 0x80 : 0x00) | (first ? 0x01 : 0x00));
      frames += websocket_client_frame(opcode, std::string_view(command).substr(at, fragment));
    }
    std::atomic<std::size_t> told = 0;
    together(3, [&](std::size_t) {
      auto session = open_session(faults);
      if (!session) return;
      session->send(frames);
      const auto reply = session->read_until("\"invalid_message\"", patience(30s));
      if (reply.find("more than 1024 elements") == std::string::npos) {
        faults.add("the huge subscribe was answered \"" + reply.substr(0, 200) + "\"");
        return;
      }
      session->send(websocket_client_frame(0x81, R"({"action":"ping"})"));
      if (session->read_until("\"pong\"", patience(5s)).find("\"pong\"") == std::string::npos) {
        faults.add("the session did not go on after the huge subscribe");
        return;
      }
      ++told;
    });
    prober_->await_probes(kProbesPerPhase);
    return fmt::format("{} subscribes of {} topics ({} MB) refused, sessions went on", told.load(), topics,
                       command.size() / 1'000'000);
  }

  // 7. Sessions each sending a message of 30 MiB that never ends (two fragments of 15 MiB,
  // within the frame and message limits), then a ping. The messages being read share the
  // listener's budget: a session past it is closed with 1013 (try again later), the others are
  // held, their pings answered.
  std::string unfinished_messages(Faults& faults) {
    constexpr std::size_t sessions = 24;
    const std::string fragment(15 * kMib, 'x');
    const std::string frames = websocket_client_frame(0x02, fragment) + websocket_client_frame(0x00, fragment) +
                               websocket_client_frame(0x89, "");
    static constexpr std::string_view pong("\x8A\x00", 2);
    static constexpr std::string_view try_again_later("\x03\xF5", 2);  // a close frame's code 1013
    std::vector<std::unique_ptr<RawClient>> held(sessions);
    std::atomic<std::size_t> refused = 0;
    together(sessions, [&](std::size_t i) {
      auto session = open_session(faults);
      if (!session) return;
      session->send(frames);
      const auto got = session->read_until(pong, patience(20s));
      if (got.find(pong) != std::string::npos) {
        held[i] = std::move(session);
      } else if (got.starts_with('\x88') && got.find(try_again_later) == 2) {
        ++refused;
      } else {
        faults.add(fmt::format("an unfinished message was answered {:02x}", fmt::join(got.substr(0, 8), " ")));
      }
    });
    Crowd kept;
    for (auto& h : held) {
      if (h) kept.push_back(std::move(h));
    }
    if (refused == 0) faults.add("no session was refused for the messages being read");
    hold_crowd(kept, held_, 1s, [&](std::size_t i) { (void)kept[i]->read_to_close(1ms); }, [] {});
    return fmt::format("{} sessions holding 30 MiB of a message, {} refused with 1013", kept.size(), refused.load());
  }

  // 8. Frames over 16 MiB, four sessions at a time: each is closed with 1009.
  std::string oversized_frames(Faults& faults) {
    struct Case {
      std::string_view name;
      std::string frames;
    };
    const Case cases[] = {
        {"header announcing 16 MiB + 1", websocket_client_frame_header(0x82, 16 * kMib + 1)},
        {"20 MiB frame sent whole", websocket_client_frame(0x82, std::string(20 * kMib, 'x'))},
        {"second fragment over 16 MiB",
         websocket_client_frame(0x02, std::string(kMib, 'x')) + websocket_client_frame_header(0x80, 16 * kMib + 1)},
    };
    static constexpr std::string_view too_big("\x88\x02\x03\xF1", 4);
    std::atomic<std::size_t> closed = 0;
    for (std::size_t round = 0; round == 0 || !held_(); ++round) {
      const Case& c = cases[round % std::size(cases)];
      together(4, [&](std::size_t) {
        auto session = open_session(faults);
        if (!session) return;
        session->send(c.frames);
        const auto got = session->read_until(too_big, patience(10s));
        if (got.find(too_big) == std::string::npos) {
          faults.add(fmt::format("{}: not closed with 1009", c.name));
        } else {
          ++closed;
        }
      });
    }
    return fmt::format("{} sessions closed with 1009", closed.load());
  }

  // 9. Heads over the 64 KiB limit in one write and in 8 KiB pieces, and one under it in 1 KiB
  // pieces, on two clients at once: the same answer however the bytes arrive.
  std::string heads_in_small_writes(Faults& faults) {
    // A head of about `size` bytes: fields of up to a thousand bytes each.
    auto head_of = [](std::size_t size) {
      std::string head = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
      for (int i = 0; head.size() + 2 < size; ++i) {
        const std::string name = fmt::format("X-Pad-{}: ", i);
        const std::size_t room = size - 2 - head.size();
        const std::size_t value = room > name.size() + 3 ? std::min<std::size_t>(1000, room - name.size() - 2) : 1;
        head += name + std::string(value, 'v') + "\r\n";
      }
      return head + "\r\n";
    };
    struct Case {
      std::string_view name;
      std::string head;
      std::size_t piece;
      std::string_view want;
    };
    const Case cases[] = {
        {"162,807 bytes in one write", head_of(162'807), 162'807, "HTTP/1.1 431 Request Header Fields Too Large"},
        {"162,807 bytes in 8 KiB pieces", head_of(162'807), 8 * 1024, "HTTP/1.1 431 Request Header Fields Too Large"},
        {"60 KiB in 1 KiB pieces", head_of(60 * 1024), 1024, "HTTP/1.1 200 OK"},
    };
    std::atomic<std::size_t> answered = 0;
    together(2, [&](std::size_t worker) {
      for (std::size_t round = worker; !held_(); ++round) {
        const Case& c = cases[round % std::size(cases)];
        RawClient client(setup_.port, patience(5s));
        for (std::size_t at = 0; at < c.head.size(); at += c.piece) {
          if (!client.send(std::string_view(c.head).substr(at, c.piece))) break;
        }
        const auto got = status_line(client.read_to_close(patience(5s)).bytes);
        if (got != c.want) {
          faults.add(fmt::format("{}: answered \"{}\"", c.name, got));
        } else {
          ++answered;
        }
      }
    });
    return fmt::format("{} heads answered alike however they were split", answered.load());
  }

  // 10. Heads of GET /v1/health announcing a body that never comes, past the cap: each is
  // answered without it, and closed.
  std::string health_heads_without_their_body(Faults&) {
    return reopened_crowd("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n",
                          "heads past the cap");
  }

  // 11. HTTP/2 requests of /v1/health left without their end (no END_STREAM), past the cap.
  std::string h2_requests_without_their_end(Faults&) {
    return reopened_crowd(std::string(h2_preface()) + h2_settings({}) +
                              h2_frame(h2::headers, h2::end_headers, 1, h2_request_block("GET", "/v1/health")),
                          "HTTP/2 requests past the cap");
  }

  // 12. HTTP/2 header blocks of /v1/health left without their end (no END_HEADERS), past the cap.
  std::string h2_header_blocks_without_their_end(Faults&) {
    return reopened_crowd(std::string(h2_preface()) + h2_settings({}) +
                              h2_frame(h2::headers, 0, 1, h2_request_block("GET", "/v1/health")),
                          "HTTP/2 header blocks past the cap");
  }

  // Waits until the engine holds no more descriptors than `baseline` with no attacker left in
  // its listener's queue (the count alone may touch the baseline between one queued connection's
  // close and the next one's accept); what it holds then.
  std::size_t descriptors_back_to(std::size_t baseline) const {
    const auto deadline = Clock::now() + patience(15s);
    const auto settled = [&] {
      // The queue first: a connection taken from it after this look is among the descriptors.
      const bool queue_empty = listener_queue() == 0;
      const std::size_t now = footprint_of(engine_->pid()).descriptors;
      return std::pair(queue_empty && now <= baseline, now);
    };
    auto [done, now] = settled();
    while (!done && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);  // polling /proc: nothing announces a closed descriptor
      std::tie(done, now) = settled();
    }
    return done ? now : std::max(now, baseline + 1);
  }

  // Connections waiting in the engine's listener to be accepted (/proc/net/tcp: a listening
  // socket's receive queue is its accept queue).
  std::size_t listener_queue() const {
    std::ifstream table("/proc/net/tcp");
    const std::string local = fmt::format("0100007F:{:04X}", setup_.port);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, address, remote, state, queues;
      fields >> slot >> address >> remote >> state >> queues;
      if (address != local || state != "0A") continue;
      return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return 0;
  }

  std::size_t crowd_ = kCrowd;
  std::size_t bodies_ = kBodies;
  std::string token_;
  std::unique_ptr<Prober> prober_;
  // Whether the current attack has been held long enough.
  std::function<bool()> held_ = [this] { return prober_->probed(kProbesPerPhase); };
};

TEST_F(EngineSoakTest, HealthIsAnsweredThroughEveryAttackAndTheEngineGetsItsDescriptorsBack) {
  fit_to_descriptors();
  setup_.log_level = "info";
  start_engine();
  token_ = token();
  // One authenticated request first, so the signing keys are fetched before the baseline.
  ASSERT_EQ(client().get("/v1/info").status, 200);
  ASSERT_EQ(ApiClient(setup_.port, "").get("/v1/health").status, 200);
  const Footprint before = footprint_of(engine_->pid());
  ASSERT_GT(before.descriptors, 0u);

  using Attack = std::string (EngineSoakTest::*)(Faults&);
  struct Phase {
    std::string_view name;
    Attack attack;
    std::size_t budget_mib;  // what the attack may add to the engine's memory at its peak
  };
  const Phase phases[] = {
      // Connections at the cap: a head buffer and a parser each.
      {"idle connections past the cap", &EngineSoakTest::idle_past_the_cap, 64},
      {"slow heads", &EngineSoakTest::slow_heads, 64},
      // Besides the connections, what each lingering one drops at a time (16 KiB).
      {"big bodies without a token", &EngineSoakTest::big_bodies_without_a_token, 64},
      {"Expect: 100-continue", &EngineSoakTest::expect_continue, 64},
      // 256 sessions with their buffers and a receiver on the event bus.
      {"event sessions past the cap", &EngineSoakTest::sessions_past_the_cap, 96},
      {"huge subscribes", &EngineSoakTest::huge_subscribes, 384},
      // The listener's budget for messages being read, and the first MiB of each.
      {"unfinished messages", &EngineSoakTest::unfinished_messages, 256 + 24 + 32},
      // Frames over the limit are refused on their header, none is held.
      {"oversized frames", &EngineSoakTest::oversized_frames, 64},
      {"heads in small writes", &EngineSoakTest::heads_in_small_writes, 64},
      // Requests in progress without a token, past the cap: they give way as idle ones do.
      {"health heads without their body", &EngineSoakTest::health_heads_without_their_body, 64},
      {"HTTP/2 requests without their end", &EngineSoakTest::h2_requests_without_their_end, 64},
      {"HTTP/2 header blocks without their end", &EngineSoakTest::h2_header_blocks_without_their_end, 64},
  };
  // Every probe is answered within a second, whatever the attack: a probe that waits behind the
  // attackers (their reconnects included) is the fault this bound is here to catch. How fast
  // they were answered is printed below (worst_probe_ms); qv_bench_listener measures the waits
  // beside a quiet engine in the same run.
  const auto probe_limit = patience(1s);
  prober_ = std::make_unique<Prober>(setup_.port, probe_limit);
  Prober& prober = *prober_;
  std::size_t worst_peak_kib = before.peak_kib;
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.name);
    prober.enter(std::string(phase.name));
    Faults faults;
    const auto started = Clock::now();
    const Footprint at_start = footprint_of(engine_->pid());
    const std::string account = (this->*phase.attack)(faults);
    prober.enter(std::string(phase.name) + ", after");
    const std::size_t descriptors = descriptors_back_to(before.descriptors);
    const Footprint after = footprint_of(engine_->pid());
    worst_peak_kib = std::max(worst_peak_kib, after.peak_kib);
    std::printf("soak: %s: %s in %lld ms; rss_mib=%zu peak_mib=%zu descriptors=%zu\n", std::string(phase.name).c_str(),
                account.c_str(),
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(Clock::now() - started).count()),
                after.rss_kib / 1024, after.peak_kib / 1024, descriptors);
    EXPECT_EQ(faults.count(), 0u) << faults.text();
    EXPECT_LE(after.peak_kib, std::max(at_start.peak_kib, at_start.rss_kib + budget_kib(phase.budget_mib)))
        << "the engine's memory at the attack's peak";
    EXPECT_LE(descriptors, before.descriptors) << "the engine kept descriptors of the attackers";
  }
  prober.stop();
  // The count may have touched the baseline while the last attackers still waited in the
  // listener's queue, each taken and closed in turn: wait for it again, as after every phase.
  const std::size_t descriptors_after = descriptors_back_to(before.descriptors);
  const Footprint after = footprint_of(engine_->pid());

  milliseconds worst{};
  std::size_t answered = 0;
  const auto probes = prober.probes();
  for (const auto& p : probes) {
    worst = std::max(worst, p.wait);
    if (p.answered) {
      ++answered;
    } else {
      ADD_FAILURE() << "during " << p.phase << " a probe waited " << p.wait.count() << " ms for \"" << p.status << "\"";
    }
  }
  std::printf(
      "soak: probes=%zu answered=%zu worst_probe_ms=%lld probe_limit_ms=%lld rss_before_mib=%zu rss_peak_mib=%zu "
      "rss_after_mib=%zu fds_before=%zu fds_after=%zu\n",
      probes.size(), answered, static_cast<long long>(worst.count()), static_cast<long long>(probe_limit.count()),
      before.rss_kib / 1024, worst_peak_kib / 1024, after.rss_kib / 1024, before.descriptors, descriptors_after);
  EXPECT_LE(worst_peak_kib, before.rss_kib + budget_kib(kBudgetMib)) << "the engine's memory at its peak";
  EXPECT_LE(after.rss_kib, before.rss_kib + budget_kib(kBudgetMib)) << "the engine's memory once the attackers left";
  EXPECT_LE(descriptors_after, before.descriptors) << "the engine kept descriptors of the attackers";
  // The engine is still whole.
  EXPECT_EQ(client().get("/v1/info").status, 200);
}

}  // namespace
}  // namespace qv::testing::e2e
