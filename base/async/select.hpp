#pragma once
// Waits on several receivers at once and takes from exactly one of them.
//
//   auto got = co_await select(requests, when(!stopping, stop_rx), changes);
//   switch (got.index()) { case 0: ... std::get<0>(got) ... }
//
// Branches may be mpsc, oneshot and broadcast receivers (the result of their recv()) and watch
// receivers (the result of changed()). Without a Rotation, the first ready branch in the order
// given wins: list branches by priority. A loop whose branches must share the turn passes a
// Rotation kept outside the loop:
//
//   base::async::Rotation turn;
//   for (;;) { auto got = co_await select(turn, lines, replies); ... }
//
// It is fair: polling starts at the branch after the one taken last, so a branch that stays ready
// is taken at least once in every n selects of that loop (n branches), however busy the others
// are. Nothing is in flight while select waits: an item is taken only
// after the wait ended and the caller was not cancelled, so a cancelled select (by a cancellation
// slot, or by losing an awaitable `||` on a strand) leaves every item in its channel.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <variant>

#include "base/async/broadcast.hpp"
#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/waiter.hpp"
#include "base/async/watch.hpp"

namespace base::async {

namespace detail {


template <class R>
struct Arm {
  R* receiver;
  bool enabled;
};

template <class R>
struct ArmOf {
  using type = R;
  static Arm<R> make(R& r) { return {&r, true}; }
};
template <class R>
struct ArmOf<Arm<R>> {
  using type = R;
  static Arm<R> make(Arm<R> a) { return a; }
};

template <class T>
auto poll_branch(mpsc::Receiver<T>& r) { return r.poll_recv(); }
template <class T>
auto poll_branch(oneshot::Receiver<T>& r) { return r.poll_recv(); }
template <class T>
auto poll_branch(broadcast::Receiver<T>& r) { return r.poll_recv(); }
template <class T>
auto poll_branch(watch::Receiver<T>& r) { return r.poll_changed(); }

template <class R>
using BranchResult = typename decltype(poll_branch(std::declval<R&>()))::value_type;

template <std::size_t I = 0, class Tuple, class F>
void at_index(std::size_t i, Tuple& t, F&& f) {
  if constexpr (I < std::tuple_size_v<Tuple>) {
    if (i == I) {
      f(std::integral_constant<std::size_t, I>{}, std::get<I>(t));
    } else {
      at_index<I + 1>(i, t, std::forward<F>(f));
    }
  }
}

template <class... R>
boost::asio::awaitable<std::variant<BranchResult<R>...>> select_arms(std::size_t* rotation, Arm<R>... arms) {
  using Result = std::variant<BranchResult<R>...>;
  constexpr std::size_t n = sizeof...(R);
  std::tuple<Arm<R>...> all{arms...};
  if (!(arms.enabled || ...)) throw std::logic_error("select: every branch is disabled");
  for (;;) {
    co_await throw_if_cancelled();
    std::optional<Result> out;
    const std::size_t start = rotation ? *rotation % n : 0;
    for (std::size_t k = 0; k < n && !out; ++k) {
      const std::size_t i = (start + k) % n;
      at_index(i, all, [&](auto index, auto& arm) {
        if (!arm.enabled) return;
        if (auto polled = poll_branch(*arm.receiver)) out.emplace(std::in_place_index<decltype(index)::value>, std::move(*polled));
      });
      if (out && rotation) *rotation = (i + 1) % n;
    }
    if (out) co_return std::move(*out);
    auto waiter = std::make_shared<Waiter>();
    bool ready = false;
    std::apply([&](auto&... a) { ((ready = (a.enabled && !a.receiver->subscribe(waiter)) || ready), ...); }, all);
    if (!ready) co_await waiter->wait();
    waiter->fire();  // retires it from the lists it still sits in
  }
}

}  // namespace detail

// Where the next fair select of a loop starts polling.
struct Rotation {
  std::size_t next = 0;
};

// A branch that takes part only when `enabled` holds.
template <class R>
detail::Arm<R> when(bool enabled, R& receiver) {
  return {&receiver, enabled};
}

// Throws std::logic_error when every branch is disabled (nothing could ever complete).
template <class... B>
auto select(B&&... branches) {
  return detail::select_arms(nullptr, detail::ArmOf<std::remove_cvref_t<B>>::make(branches)...);
}

// The fair select: the turn passes round the branches (see the top of this file).
template <class... B>
auto select(Rotation& rotation, B&&... branches) {
  return detail::select_arms(&rotation.next, detail::ArmOf<std::remove_cvref_t<B>>::make(branches)...);
}

}  // namespace base::async
