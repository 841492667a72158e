// Joins lambdas into one visitor for std::visit.
#pragma once

namespace base {

template <class... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};

}  // namespace base
