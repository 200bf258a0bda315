// fmt's compiled part, built into this code base instead of loaded from
// libfmt.so: a worker's start then maps and binds one library fewer (fmt and
// spdlog together are about 0.6 ms of every start). The functions are
// defined here once; the templates every caller declares extern are made
// here for the character types in use. A call to a part of fmt not made
// here shows as an undefined reference at link time: add it below.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;

}  // namespace detail
FMT_END_NAMESPACE
