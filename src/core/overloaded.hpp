#pragma once

// Joins lambdas into one visitor, so that std::visit over a variant names each
// alternative's handling in place.

namespace nt {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace nt
