// qv_identity_standin: the local identity provider that scripts/run-local starts beside the
// engine. It makes a fresh RSA signing key, publishes it as the key set of a user pool on
// 127.0.0.1, mints one access token for a local user, writes where it listens and the token to
// a file that only its owner can read, and serves until SIGINT or SIGTERM. It also serves a user
// pool for the web front end's sign-in: the pool's JSON actions beside the key set, and the
// hosted pages on a TLS address of their own (its test CA written beside the state file).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quarvelline/testing/identity/identity.h"
#include "quarvelline/testing/identity/user_pool.h"
#include "quarvelline/testing/test_ca.h"

namespace {

constexpr std::string_view kUsage =
    "usage: qv_identity_standin --state FILE [--client-id ID] [--subject NAME] [--hours N]\n"
    "  Serves a user pool's key set on 127.0.0.1 and writes ISSUER_BASE, USER_POOL_ID, CLIENT_ID and\n"
    "  TOKEN (an access token valid for N hours, 12 by default) to FILE, then serves until stopped.\n"
    "  The user pool for the web front end: USER_POOL_ENDPOINT (its JSON actions), HOSTED_DOMAIN (its\n"
    "  hosted pages, https) and HOSTED_CA_FILE (the certificate authority of those pages).\n";

int fail(std::string_view text) {
  std::fprintf(stderr, "qv_identity_standin: %.*s\n", static_cast<int>(text.size()), text.data());
  return 1;
}

// Written under a temporary name with mode 0600, then renamed: a reader never sees half of it.
bool write_private(const std::filesystem::path& file, const std::string& text) {
  const std::filesystem::path temporary = file.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temporary.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string state;
  std::string client_id = "local-app";
  std::string subject = "local-user";
  long hours = 12;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    } else if (arg == "--state" && has_value) {
      state = argv[++i];
    } else if (arg == "--client-id" && has_value) {
      client_id = argv[++i];
    } else if (arg == "--subject" && has_value) {
      subject = argv[++i];
    } else if (arg == "--hours" && has_value) {
      char* end = nullptr;
      hours = std::strtol(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || hours < 1 || hours > 24 * 365) return fail("--hours takes a whole number from 1 to 8760");
    } else {
      std::fputs(kUsage.data(), stderr);
      return 1;
    }
  }
  if (state.empty()) {
    std::fputs(kUsage.data(), stderr);
    return 1;
  }
  // Only plain names: they are put into a JSON text and a token.
  for (const std::string* name : {&client_id, &subject}) {
    for (char c : *name) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
      if (!plain) return fail("--client-id and --subject may hold only letters, digits, '-', '_' and '.'");
    }
  }

  // The stop signals are taken by sigwait below; block them before any thread starts.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  auto key = qv::testing::identity::SigningKey::generate("local-key-1");
  if (!key) return fail("cannot make a signing key: " + key.error().message());
  auto server = qv::testing::identity::IdentityServer::start();
  if (!server) return fail("cannot listen: " + server.error().message());
  (*server)->publish({*key});

  auto ca = qv::testing::TestCa::create("QuarVelline Local Sign-in CA");
  if (!ca) return fail("cannot make a certificate authority: " + ca.error().message());
  auto certificate = ca->issue({"127.0.0.1", "localhost"});
  if (!certificate) return fail("cannot make a certificate: " + certificate.error().message());
  qv::testing::PeerServer::Options tls;
  tls.tls = *certificate;
  auto hosted = qv::testing::PeerServer::start(std::move(tls));
  if (!hosted) return fail("cannot listen for the hosted pages: " + hosted.error().message());
  auto pool = qv::testing::identity::UserPool::attach(**server, **hosted, *key,
                                                      qv::testing::identity::UserPool::Options{{client_id}});
  const std::string ca_file = state + ".ca.pem";
  if (!write_private(ca_file, ca->certificate_pem())) return fail("cannot write " + ca_file);
  const auto now = std::chrono::system_clock::now();
  const std::int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + hours * 3600;
  const std::string token = (*server)->access_token(*key, subject, exp, client_id);
  const std::string text =
      fmt::format("ISSUER_BASE={}\nUSER_POOL_ID={}\nCLIENT_ID={}\nSUBJECT={}\nTOKEN={}\nUSER_POOL_ENDPOINT={}/\nHOSTED_DOMAIN={}\n"
                  "HOSTED_CA_FILE={}\n",
                  (*server)->base(), qv::testing::identity::IdentityServer::pool_id, client_id, subject, token, (*server)->base(),
                  pool->hosted_domain(), ca_file);
  if (!write_private(state, text)) return fail("cannot write " + state);

  int number = 0;
  sigwait(&stops, &number);
  ::unlink(state.c_str());
  ::unlink(ca_file.c_str());
  return 0;
}
