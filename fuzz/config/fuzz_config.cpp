// Hostile configuration texts: never a crash. A parse either fails with a syntax error on a line of
// the text, or gives sections whose order lists match their maps; every getter and the settings
// record then run over whatever was parsed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cvn/platform/log.hpp"
#include "cvn/config/config.hpp"
#include "cvn/config/settings.hpp"

namespace {

using cvn::config::ConfigSection;

void check(bool ok) {
  // Aborts in every build, where an assert would vanish under NDEBUG; the fuzzer records the abort
  // as a crash.
  if (!ok) std::abort();
}

void walk(const ConfigSection& s, int depth) {
  // Equal sizes alone would still allow a listed name that the map lacks, so each key and
  // subsection is also looked up below.
  check(s.keys.size() == s.values.size());
  check(s.subsection_order.size() == s.subsections.size());
  for (const auto& key : s.keys) {
    check(s.contains(key));
    (void)s.get(key);
    (void)s.get_int(key);
    (void)s.get_uint(key);
    (void)s.get_float(key);
    (void)s.get_bool_or(key, false);
    (void)s.get_hex(key);
    // A list must come back for any key present. The other getters may refuse the text, so their
    // results are dropped and only a crash counts.
    check(s.get_list(key).has_value());
    (void)cvn::config::validate_identity_hash_list(s, key);
  }
  for (const auto& name : s.subsection_order) {
    const auto it = s.subsections.find(name);
    check(it != s.subsections.end());
    walk(it->second, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The static initialiser lowers the log output once, on the first input, not on each one.
  static const bool quiet = [] {
    cvn::platform::log::set_level(cvn::platform::log::Level::Error);
    return true;
  }();
  (void)quiet;
  if (size > cvn::config::kConfigFileLimit) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = cvn::config::Config::parse(text);
  if (!cfg) {
    const auto* parse = cfg.error().get<cvn::config::ConfigError::Parse>();
    check(parse != nullptr);
    check(parse->line >= 1 && parse->line <= size + 1);
    return 0;
  }
  check(cfg->section_order.size() == cfg->sections.size());
  for (const auto& name : cfg->section_order) {
    const ConfigSection* s = cfg->section(name);
    check(s != nullptr);
    walk(*s, 1);
    (void)cfg->subsections(name);
  }
  // A text that parses may still hold unusable settings, so failure is accepted here, but only as
  // an invalid value.
  auto settings = cvn::config::CorvaneConfig::try_from_config(*cfg);
  if (settings) {
    check(settings->loglevel <= 7);
    // The target may be absent, but a stored zero is a failure.
    check(!settings->default_ar_target || *settings->default_ar_target != 0);
    check(settings->blackhole_update_interval >= 120.0);
    check(!settings->rpc_key || settings->rpc_key->size() > 0);
    (void)settings->shared_rpc_endpoint();
    (void)settings->ingress_overrides.validate();
  } else {
    check(settings.error().is<cvn::config::ConfigError::InvalidValue>());
  }
  return 0;
}
