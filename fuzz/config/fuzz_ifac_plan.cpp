// Hostile configuration texts and interface names through the access code unit migration planner.
// Input: one flag byte (bit 0: bits or bytes; bit 1: also select every [interfaces] subsection),
// then the selected names separated by '\n', a NUL byte, and the configuration text. Every plan
// must pass the update check, match its source, and plan to nothing when run again on its result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/platform/log.hpp"
#include "cvn/config/ifac.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::config;
  static const bool quiet = [] {
    cvn::platform::log::set_level(cvn::platform::log::Level::Error);
    return true;
  }();
  (void)quiet;
  if (size < 1 || size > 64 * 1024) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string_view name_list = nul == std::string_view::npos ? std::string_view() : rest.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? rest : rest.substr(nul + 1);
  const IfacSourceUnits units = (flags & 1) != 0 ? IfacSourceUnits::Bits : IfacSourceUnits::Bytes;

  std::vector<std::string> names;
  for (std::size_t start = 0; start < name_list.size();) {
    const std::size_t lf = name_list.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? name_list.size() : lf;
    names.emplace_back(name_list.substr(start, end - start));
    start = end + 1;
  }
  if ((flags & 2) != 0) {
    if (auto cfg = Config::parse(text)) {
      for (const auto& [name, section] : cfg->subsections("interfaces")) {
        names.push_back(name);
        (void)parse_ifac_size(*section);
      }
    }
  }

  if (auto spans = scan_spans(text)) {
    for (const auto& p : spans->properties) check(p.start < p.end && p.end <= text.size());
    for (const auto& s : spans->sections) check(s.start < s.header_end && s.header_end <= s.end && s.end <= text.size());
  }

  auto plan = plan_ifac_unit_migration(text, names, units);
  if (!plan) {
    (void)plan.error().message();
    return 0;
  }
  check(plan->source_matches(text));
  check(validate_ifac_update(text, plan->updated_source).has_value());
  check(!plan->changes.empty() || plan->updated_source == text);
  for (const auto& change : plan->changes) {
    check(change.size_bytes >= 1 && change.size_bytes <= 64);
    auto cfg = Config::parse(plan->updated_source);
    check(cfg.has_value());
    const ConfigSection* section = cfg->subsection("interfaces", change.interface);
    check(section != nullptr);
    auto size = parse_ifac_size(*section);
    check(size.has_value() && *size && **size == change.size_bytes);
  }
  auto again = plan_ifac_unit_migration(plan->updated_source, names, units);
  check(again.has_value() && again->changes.empty() && again->updated_source == plan->updated_source);
  return 0;
}
