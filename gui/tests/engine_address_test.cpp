/*
 * Covers how the engine's port gets from a settings file to the page. parse_port_text reads the
 * text, read_installed_engine_port applies it to the installed file named through the environment,
 * and engine_address_script writes the script that hands a port to the page.
 */
#include "quarvelline/gui/engine_address.h"
#include "quarvelline/testing/test_folder.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace qv::gui {
namespace {

TEST(EngineAddressTest, PortTextTable) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> want;
  };
  // Surrounding white space, one plus sign and leading zeros are accepted, and the value must lie
  // in 1 to 65535. Length is no limit in itself, as the long run of zeros before 80 shows. The
  // literal after the no-break space is split because the hex escape would otherwise swallow the
  // digits of 8080.
  const Case cases[] = {
      {" 9000 ", 9000},        {"+443", 443},          {"08080", 8080},       {"1", 1},
      {"65535", 65535},        {"\t8080\r\n", 8080},   {"\xC2\xA0" "8080\xE3\x80\x80", 8080},  // NBSP, ideographic space
      {"0", std::nullopt},     {"65536", std::nullopt}, {"70000", std::nullopt}, {"abc", std::nullopt},
      {"0x50", std::nullopt},  {"", std::nullopt},      {"+", std::nullopt},     {"-1", std::nullopt},
      {"++80", std::nullopt},  {"80 80", std::nullopt}, {"80.0", std::nullopt},  {"1e3", std::nullopt},
      {"%PORT%", std::nullopt}, {"99999999999999999999", std::nullopt}, {"\xEF\xBC\x98\xEF\xBC\x90", std::nullopt},
      {"0000000000000000000000080", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_port_text(c.text), c.want);
  }
}

TEST(EngineAddressTest, ScriptDefinesAFrozenGlobal) {
  // A property defined this way cannot be reassigned, and the freeze keeps its port from being
  // changed.
  EXPECT_EQ(engine_address_script(443),
            "Object.defineProperty(window, \"__QUARVELLINE_ENGINE__\", { value: Object.freeze({ port: 443 }) });");
}

// The installed port is read from the installed-settings file the engine reads.
TEST(EngineAddressTest, ReadsTheInstalledSettingOrNothing) {
  const auto root = qv::testing::test_folder("engine_address_installed");
  std::filesystem::create_directories(root / "engine");
  const Environment environment({{"QUARVELLINE_MACHINE_SETTINGS", root.string()}});
  EXPECT_EQ(read_installed_engine_port(environment), std::nullopt);  // no file
  struct Case {
    std::string text;
    std::optional<std::uint16_t> want;
  };
  // The explicit length of 6 keeps the two zero bytes after "8081", which the reader must
  // tolerate.
  const Case cases[] = {{" 9000\n", 9000}, {std::string("8081\0\0", 6), 8081}, {"abc", std::nullopt}, {"0", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Truncation removes the previous case's text, and the temporary stream closes before the
    // read.
    std::ofstream(root / "engine" / "Port", std::ios::trunc) << c.text;
    EXPECT_EQ(read_installed_engine_port(environment), c.want);
  }
  // A folder in the file's place cannot be read: no port, and no failure.
  std::filesystem::remove(root / "engine" / "Port");
  std::filesystem::create_directories(root / "engine" / "Port");
  EXPECT_EQ(read_installed_engine_port(environment), std::nullopt);
}

}  // namespace
}  // namespace qv::gui
