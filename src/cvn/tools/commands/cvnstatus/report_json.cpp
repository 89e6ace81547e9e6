// JSON value writers shared by the local and remote JSON reports.
#include "cvn/tools/commands/cvnstatus/report_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "cvn/platform/hex.hpp"

namespace cvn::tools::cvnstatus {

// Converts report values to JSON and writes the finished tree as compact text. The small opt_ and
// real_ helpers build the leaves, mapping absence and non-finite reals to null; write then walks
// the tree recursively, appending to one shared string and using json_str for keys and strings and
// real_text for floats. The text forms are thus decided here, with nlohmann::json serving only as
// the container.
std::string json_str(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the
    // control-character test below. As unsigned they are copied through.
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0x0f];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string real_text(double x) {
  if (!std::isfinite(x)) return "null";
  // Fixed notation without a precision gives the shortest digits that read back to `x`.
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (ec != std::errc()) std::abort();  // 400 bytes hold every finite double in fixed notation
  return std::string(buf, ptr);
}

Json real_json(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }

Json opt_u64_json(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

Json opt_u32_json(const std::optional<std::uint32_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Goes through real_json, so a value that is present but not finite also becomes null.
Json opt_f64_json(const std::optional<double>& v) { return v ? real_json(*v) : Json(nullptr); }

Json opt_hex_json(const std::optional<Bytes>& v) { return v ? Json(platform::hex::encode(*v)) : Json(nullptr); }

Json opt_str_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

namespace {

// Appends to `out` rather than returning pieces, which avoids a temporary string at each nesting
// level.
void write(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        out += json_str(key);
        out += ':';
        write(item, out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        write(item, out);
      }
      out += ']';
      break;
    }
    case Json::value_t::string: out += json_str(v.get_ref<const std::string&>()); break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    // Kept apart from the signed case so that counters above the signed range keep their digits,
    // such as 18446744073709551615.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    // A whole float prints without a fraction, so 5.0 comes out as 5, just like an integer.
    case Json::value_t::number_float: out += real_text(v.get<double>()); break;
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; break;
  }
}

}  // namespace

std::string write_json(const Json& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace cvn::tools::cvnstatus
