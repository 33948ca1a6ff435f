// HTTP/2 spoken byte for byte over a RawClient, for the tests that attack a server's HTTP/2
// side: frames written exactly as given (a malformed or abusive one as readily as a sound
// one), and what the server sends read apart frame by frame, its header blocks decoded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvelline/testing/raw_client.h"

namespace qv::testing {

namespace h2 {
inline constexpr std::uint8_t data = 0x0, headers = 0x1, rst_stream = 0x3, settings = 0x4, ping = 0x6, goaway = 0x7,
                              window_update = 0x8, continuation = 0x9;
inline constexpr std::uint8_t end_stream = 0x1, ack = 0x1, end_headers = 0x4, padded = 0x8;
inline constexpr std::uint16_t initial_window_size = 0x4;
inline constexpr std::uint32_t no_error = 0x0, protocol_error = 0x1, internal_error = 0x2, refused_stream = 0x7,
                               cancel = 0x8, enhance_your_calm = 0xb;
}  // namespace h2

// The client connection preface.
std::string_view h2_preface();
// One frame: its nine-byte header, then `payload`.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
// A SETTINGS frame with these (identifier, value) entries.
std::string h2_settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries);
// The header block of a request: :method, :scheme "http", :authority "127.0.0.1", :path, then
// `fields`, each a literal without indexing and without Huffman coding.
std::string h2_request_block(std::string_view method, std::string_view path, const HeaderList& fields = {});

// One HTTP/2 connection to 127.0.0.1 driven by a test: opened with the preface and a SETTINGS
// frame of the test's entries; the server's SETTINGS are acknowledged as they come, nothing
// else is sent unless the test sends it.
class RawH2 {
 public:
  struct Answer {
    int status = 0;  // 0 until the answer's head came
    std::string body;
    bool ended = false;                 // the server ended the stream
    std::optional<std::uint32_t> reset;  // the code of the server's RST_STREAM, if it sent one
  };

  // `receive_buffer`: the socket's receive buffer in bytes (0: the system's own).
  RawH2(std::uint16_t port, const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings = {},
        std::chrono::milliseconds connect_limit = std::chrono::seconds{10}, int receive_buffer = 0);
  RawH2(RawH2&&) noexcept;
  RawH2& operator=(RawH2&&) = delete;
  ~RawH2();

  bool connected() const { return client_.connected(); }
  RawClient& client() { return client_; }

  // Writes `bytes` as they are; false once the server stopped taking them.
  bool send(std::string_view bytes) { return client_.send(bytes); }
  // Opens the next stream with a request's HEADERS (`flags`: END_HEADERS and END_STREAM by
  // default); its stream id.
  std::uint32_t request(std::string_view method, std::string_view path, const HeaderList& fields = {},
                        std::uint8_t flags = h2::end_headers | h2::end_stream);
  // The next stream id request() would use.
  std::uint32_t next_stream() const { return next_stream_; }
  // With it set, every DATA frame is given back to the server's windows at once (WINDOW_UPDATE).
  void open_windows(bool open) { open_windows_ = open; }

  // Reads until `done()` holds, the server closes, or `limit` passes (a bound for a broken
  // server); whether `done()` holds.
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds{10});
  // Sends a PING and reads until its acknowledgement: what the server had sent before it came
  // has arrived. False when it did not come within `limit`.
  bool ping(std::chrono::milliseconds limit = std::chrono::seconds{10});
  // Reads until the server closes; false when it is still open after `limit`.
  bool read_to_close(std::chrono::milliseconds limit = std::chrono::seconds{10});

  const std::map<std::uint32_t, Answer>& answers() const { return answers_; }
  // The error code of the server's GOAWAY, once one came.
  std::optional<std::uint32_t> goaway() const { return goaway_; }
  bool closed() const { return closed_; }
  // The number of frames of `type` the server sent.
  std::size_t frames_of(std::uint8_t type) const;

 private:
  void take(std::string_view bytes);
  void on_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
  void decode_block(std::uint32_t stream, std::string_view block);

  RawClient client_;
  std::string pending_;
  std::string block_;  // a header block still waiting for its CONTINUATION frames
  std::uint32_t block_stream_ = 0;
  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
  std::map<std::uint32_t, Answer> answers_;
  std::map<std::uint8_t, std::size_t> counts_;
  std::optional<std::uint32_t> goaway_;
  std::uint64_t pings_sent_ = 0;
  std::uint64_t pings_acked_ = 0;
  std::uint32_t next_stream_ = 1;
  bool open_windows_ = false;
  bool closed_ = false;
};

}  // namespace qv::testing
