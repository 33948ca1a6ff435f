/*
 * Checks what happens when the page follows a link or asks for a new window. decide_navigation and
 * decide_new_window sort an address into a verdict without side effects; follow_navigation and
 * follow_new_window act on it, passing web and mail addresses to a UrlOpener and logging a warning
 * when that is refused or fails. A recording opener stands in for the system browser, so nothing
 * is really launched.
 */
#include "quarvelline/gui/link_policy.h"

#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/log.h"

namespace qv::gui {
namespace {

// Stands in for the system browser and notes what it was asked to open.
class RecordingOpener final : public UrlOpener {
 public:
  Status<> open(const std::string& url) override {
    opened.push_back(url);
    // Comes after the recording, so a refused address is still listed in opened.
    if (refuse) return fail("no default handler");
    return {};
  }
  std::vector<std::string> opened;
  bool refuse = false;
};

TEST(LinkPolicyTest, NavigationTable) {
  using enum Navigation;
  struct Case {
    std::string_view url;
    Navigation want;
  };
  const Case cases[] = {
      {"quarvelline://localhost/index.html", allow},
      {"quarvelline://localhost/simulations/0d3c6a1e-4b7f-4e8a-9f0c-2a1b3c4d5e6f", allow},
      {"quarvelline://anything/at/all?x=1#y", allow},
      {"QUARVELLINE://localhost/", allow},
      {"about:blank", allow},
      {"about:blank#top", allow},
      {"about:blank?x", allow},
      {"about:srcdoc", refuse},
      {"about:config", refuse},
      {"http://quarvelline.localhost/simulations", allow},
      {"https://quarvelline.localhost:8443/a/b?c=d#e", allow},
      {"http://QUARVELLINE.LOCALHOST/settings", allow},
      {"http://quarvelline.localhost.evil.test/", open_external},
      {"http://x.quarvelline.localhost/", open_external},
      {"http://quarvelline.localhost@evil.test/", open_external},
      {"https://example.com/docs", open_external},
      {"mailto:someone@example.com", open_external},
      {"tel:+441234567", refuse},
      {"file:///C:/x.txt", refuse},
      {"file:///etc/passwd", refuse},
      {"data:text/html,<p>x</p>", refuse},
      {"blob:quarvelline://localhost/5c2f", refuse},
      {"javascript:alert(1)", refuse},
      {"ftp://example.com/", refuse},
      {"not a url", refuse},
      {"", refuse},
      {"http://", refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(decide_navigation(c.url), c.want);
  }
}

TEST(LinkPolicyTest, NewWindowTable) {
  using enum NewWindow;
  struct Case {
    std::string_view url;
    NewWindow want;
  };
  // The program's own pages load in the main window instead of a second one. about:blank is
  // refused here although the same address is allowed as a navigation.
  const Case cases[] = {
      {"quarvelline://localhost/settings", navigate_main},
      {"http://quarvelline.localhost/settings", navigate_main},
      {"https://example.com/", open_external},
      {"mailto:a@b.c", open_external},
      {"about:blank", refuse},
      {"tel:123", refuse},
      {"file:///tmp/x", refuse},
      {"javascript:void(0)", refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(decide_new_window(c.url), c.want);
  }
}

// Addresses reach the opener in their parsed form, and every refusal or failure is one warning.
TEST(LinkPolicyTest, OpenerGetsTheParsedFormAndFailuresWarn) {
  auto capture = std::make_shared<log::CapturingSink>();
  // The log is shared by the whole process, so the sink has to be in place before the first call
  // that may warn.
  log::install(capture, log::Level::debug);
  RecordingOpener opener;
  auto outcome = follow_navigation(opener, "HTTPS://EXAMPLE.COM");
  EXPECT_EQ(outcome.kind, LinkOutcome::Kind::handed_out);
  outcome = follow_navigation(opener, "mailto:Someone@Example.com?subject=Hi");
  EXPECT_EQ(outcome.kind, LinkOutcome::Kind::handed_out);
  outcome = follow_navigation(opener, "http://example.com:80");
  // Parsing lower-cases the scheme and host, adds the missing "/" and drops the default port 80.
  // The mail address keeps its capitals.
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"https://example.com/", "mailto:Someone@Example.com?subject=Hi",
                                                     "http://example.com/"}));
  // Addresses of the program itself never reach the opener, which the count of three further down
  // confirms.
  EXPECT_EQ(follow_navigation(opener, "quarvelline://localhost/").kind, LinkOutcome::Kind::stay);
  EXPECT_EQ(follow_new_window(opener, "http://quarvelline.localhost/live").kind, LinkOutcome::Kind::load_in_main);

  outcome = follow_navigation(opener, "file:///C:/x.txt");
  EXPECT_EQ(outcome.kind, LinkOutcome::Kind::refused);
  EXPECT_TRUE(capture->contains("GUI_LINKS", log::Level::warn,
                                "refused to open \"file:///C:/x.txt\": not a web page or a mail address"));
  EXPECT_EQ(opener.opened.size(), 3u);  // nothing more was opened

  // From here on the opener reports an error, which must come back as failed and not as refused.
  opener.refuse = true;
  outcome = follow_new_window(opener, "https://example.com/x");
  EXPECT_EQ(outcome.kind, LinkOutcome::Kind::failed);
  // The opener's own error text ends the warning, so the log tells why the browser did not start.
  EXPECT_TRUE(capture->contains("GUI_LINKS", log::Level::warn,
                                "could not open https://example.com/x in the system browser: no default handler"));
  // Silences the shared log again, so that later tests do not write into this capture.
  log::install(capture, log::Level::off);
}

}  // namespace
}  // namespace qv::gui
