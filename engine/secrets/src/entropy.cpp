/*
 * Fills a buffer with random bytes from the kernel through getrandom, behind one object without
 * fields that the whole process shares.
 */
#include "quarvelline/engine/secrets/entropy.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace qv::engine::secrets {
namespace {

class SystemEntropy final : public EntropySource {
 public:
  Status<std::string> fill(std::span<unsigned char> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      // The call may deliver fewer bytes than asked for, so each turn goes on from `done`.
      const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::error_code(errno, std::system_category()).message());
      }
      done += static_cast<std::size_t>(got);
    }
    return {};
  }
};

}  // namespace

EntropySource& system_entropy() {
  static SystemEntropy entropy;
  return entropy;
}

}  // namespace qv::engine::secrets
