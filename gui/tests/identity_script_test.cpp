/*
 * Checks the step that turns an identity configuration, given as JSON text, into a script defining
 * a frozen global for the page. identity_script accepts only an object of known members with
 * non-empty, bounded string values, and otherwise returns an error that names the reason.
 */
#include "quarvelline/gui/identity_script.h"

#include <string>

#include <gtest/gtest.h>

namespace qv::gui {
namespace {

TEST(IdentityScriptTest, TakesThePoolsMembersAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    std::string want;  // the script, or the start of the refusal
    bool taken;
  };
  // Longer than the 2048 bytes allowed for one member, yet well within the 16384 allowed for the
  // whole text.
  const std::string big(3000, 'a');
  // Accepted members come out in alphabetical order, whatever order they were given in. The line
  // separator's bytes stand in a literal of their own, since raw strings take no escapes and the
  // "d" after them would be read as a hex digit. The row with code after the object must fail as
  // JSON, so that nothing behind it reaches the script. The 20000 spaces show that the size is
  // checked before parsing.
  const Case cases[] = {
      {R"({"userPoolId":"eu-west-1_Local","userPoolClientId":"local-app","userPoolEndpoint":"http://127.0.0.1:4000/","hostedDomain":"127.0.0.1:4001"})",
       R"(Object.defineProperty(window, "__QUARVELLINE_IDENTITY__", { value: Object.freeze({"hostedDomain":"127.0.0.1:4001","userPoolClientId":"local-app","userPoolEndpoint":"http://127.0.0.1:4000/","userPoolId":"eu-west-1_Local"}) });)",
       true},
      // A quote, a backslash and a line separator stay inside the string.
      {R"({"userPoolId":"a\"b\\c\u2028d"})",
       R"(Object.defineProperty(window, "__QUARVELLINE_IDENTITY__", { value: Object.freeze({"userPoolId":"a\"b\\c)"
       "\xE2\x80\xA8" R"(d"}) });)",
       true},
      {R"({})", R"(Object.defineProperty(window, "__QUARVELLINE_IDENTITY__", { value: Object.freeze({}) });)", true},
      {R"({"userPoolId":"x","extra":"y"})", "the identity has an unknown member \"extra\"", false},
      {R"({"userPoolId":7})", "the identity's userPoolId is not a non-empty string", false},
      {R"({"userPoolId":""})", "the identity's userPoolId is not a non-empty string", false},
      {R"({"hostedDomain":")" + big + R"("})", "the identity's hostedDomain is longer than 2048 bytes", false},
      {R"(["userPoolId"])", "the identity is not a JSON object", false},
      {R"({"userPoolId":"x"});alert(1)//)", "the identity is not JSON", false},
      {"", "the identity is not JSON", false},
      {std::string(20000, ' '), "the identity is 20000 bytes long; at most 16384 are taken", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto script = identity_script(c.text);
    // The message picks the script or the error by the actual result, so a mismatch shows what was
    // really returned.
    ASSERT_EQ(script.has_value(), c.taken) << (script ? *script : script.error().message());
    if (c.taken) {
      EXPECT_EQ(*script, c.want);
    } else {
      // A prefix is enough, since a refusal may carry further detail after it.
      EXPECT_TRUE(script.error().message().starts_with(c.want)) << script.error().message();
    }
  }
}

}  // namespace
}  // namespace qv::gui
