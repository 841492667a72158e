// A call made when a scope ends, however it ends.
#pragma once

#include <utility>

namespace base {

/// Runs its call when it goes out of scope, as a coroutine's frame does when the coroutine is cut short.
template <class Call>
class AtEnd {
public:
    explicit AtEnd(Call call) : call_(std::move(call)) {}
    AtEnd(const AtEnd&) = delete;
    AtEnd& operator=(const AtEnd&) = delete;
    ~AtEnd() { call_(); }

private:
    Call call_;
};

}  // namespace base
