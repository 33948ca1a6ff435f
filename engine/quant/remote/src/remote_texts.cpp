// The remote client's texts: durations and URLs without their user info.
#include "quarvelline/engine/quant/remote/remote_client.h"

#include <fmt/format.h>

#include "quarvelline/base/json/float_text.h"

namespace qv::engine::quant::remote {

std::string duration_text(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  // Under one second the text is in milliseconds: 250'000'000 ns gives "250ms".
  if (ns < 1'000'000'000) {
    if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
    return fmt::format("{}ms", json::float_display(static_cast<double>(ns) / 1e6));
  }
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  // Padding to nine digits keeps the fraction's leading zeros: 1'050'000'000 ns leaves 50'000'000,
  // written "050000000" and trimmed to "05", so the text is "1.05s".
  std::string fraction = fmt::format("{:09}", ns % 1'000'000'000);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fmt::format("{}.{}s", ns / 1'000'000'000, fraction);
}

std::string without_user_info(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme + 3;
  // The authority ends at the first of these characters, so an @ in the path or query is left
  // alone.
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += authority.substr(at + 1);
  if (end != std::string_view::npos) out += url.substr(end);
  return out;
}

}  // namespace qv::engine::quant::remote
