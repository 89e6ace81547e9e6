// Whether a type is one of a variant's alternatives, by exact type. The large message and error
// variants take only an alternative in their converting constructors and build it in place, so a
// unit that makes one does not resolve an overload set as wide as the variant.
#pragma once

#include <type_traits>
#include <variant>

namespace cvn::platform {

template <class T, class Variant>
inline constexpr bool is_alternative_v = false;
template <class T, class... Alternatives>
inline constexpr bool is_alternative_v<T, std::variant<Alternatives...>> = (std::is_same_v<T, Alternatives> || ...);

}  // namespace cvn::platform
