// Waiting on several sources at once, with a fixed order or a random start per pass.
// Sources are only ever taken from synchronously, by the winner, so a losing source loses nothing.
#pragma once

#include "cvn/platform/wait_queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace cvn::platform {

namespace detail {
// The seed of a Selector built without one: drawn from the current runtime's seeded sequence (so a
// deterministic runtime's seed fixes it), or from a process-wide sequence outside any runtime.
std::uint64_t select_seed();
}  // namespace detail

// A select source: `select_try` takes an item if one is there (non-blocking, and the only way an
// item leaves the source); `select_start` arms a wake-up that fires when the source may have become
// ready. Disarming is the arm's destructor. Spurious wake-ups are allowed. A select takes from its
// sources once more while their arms are still linked, so taking an item must not free what an arm
// is linked into.
template <class S>
concept SelectSource = requires(S& s, typename S::select_arm& arm, const std::shared_ptr<detail::SelectWaker>& w) {
  typename S::select_item;
  { s.select_try() } -> std::same_as<std::optional<typename S::select_item>>;
  s.select_start(arm, w);
};

enum class SelectOrder { Fixed, RandomStart };

// The result of a select: the variant's index is the winning source's position.
template <class... S>
using SelectResult = std::variant<typename S::select_item...>;

// One branch of a select: a source and the handler that receives its item. Built with `on`.
template <class S, class F>
struct SelectCase {
  S* source;
  F handler;
};

// Pairs a source with its handler, so the branch that runs is always the one written next to the
// source, whatever the order of the cases. The handler takes the source's item and returns a value,
// nothing, or an awaitable (which the select awaits); every handler of one select returns the same.
template <SelectSource S, class F>
SelectCase<S, std::decay_t<F>> on(S& source, F&& handler) {
  return SelectCase<S, std::decay_t<F>>{&source, std::forward<F>(handler)};
}

namespace detail {

template <class T>
struct AwaitableValue {
  using type = T;
  static constexpr bool is_awaitable = false;
};
template <class T>
struct AwaitableValue<asio::awaitable<T>> {
  using type = T;
  static constexpr bool is_awaitable = true;
};

template <class S, class F>
using CaseResult =
    typename AwaitableValue<std::invoke_result_t<F&, typename S::select_item&&>>::type;

template <class R, class F, class Item>
asio::awaitable<R> invoke_case(F& f, Item&& item) {
  using Ret = std::invoke_result_t<F&, Item&&>;
  if constexpr (AwaitableValue<Ret>::is_awaitable) {
    co_return co_await f(std::forward<Item>(item));
  } else if constexpr (std::is_void_v<R>) {
    f(std::forward<Item>(item));
    co_return;
  } else {
    co_return f(std::forward<Item>(item));
  }
}

}  // namespace detail

// Chooses among sources. With RandomStart, each pass starts at a random source, so sources that are
// always ready are served evenly; with Fixed, the first ready source in argument order wins.
class Selector {
 public:
  // Without a seed, the random start comes from the current runtime's seeded sequence.
  explicit Selector(SelectOrder order = SelectOrder::Fixed) : Selector(order, detail::select_seed()) {}
  Selector(SelectOrder order, std::uint64_t seed) : order_(order), state_(seed == 0 ? 1 : seed) {}

  // Waits for the first ready case and runs its handler; returns what the handler returned.
  template <class... S, class... F>
  asio::awaitable<std::common_type_t<detail::CaseResult<S, F>...>> operator()(SelectCase<S, F>... cases) {
    using R = std::common_type_t<detail::CaseResult<S, F>...>;
    auto won = co_await (*this)(*cases.source...);
    std::tuple<SelectCase<S, F>&...> all(cases...);
    co_return co_await dispatch<0, R>(won, all);
  }

  template <SelectSource... S>
  asio::awaitable<SelectResult<S...>> operator()(S&... sources) {
    static_assert(sizeof...(S) > 0);
    constexpr std::size_t n = sizeof...(S);
    std::size_t start = order_ == SelectOrder::Fixed ? 0 : static_cast<std::size_t>(next_random() % n);
    std::tuple<S&...> srcs(sources...);
    std::optional<SelectResult<S...>> out;
    if (try_all(srcs, start, out, std::index_sequence_for<S...>{})) co_return std::move(*out);

    auto waker = std::make_shared<detail::SelectWaker>(co_await asio::this_coro::executor);
    for (;;) {
      auto seen = waker->ec.epoch();
      {
        std::tuple<typename S::select_arm...> arms;
        arm_all(srcs, arms, waker, std::index_sequence_for<S...>{});
        // Re-check after arming: a change before the arm is seen here, one after it wakes us.
        if (try_all(srcs, start, out, std::index_sequence_for<S...>{})) co_return std::move(*out);
        co_await detail::async_wait(waker->ec, seen);
      }
      co_await detail::throw_if_cancelled();
      if (try_all(srcs, start, out, std::index_sequence_for<S...>{})) co_return std::move(*out);
    }
  }

 private:
  template <class Tuple, class Out, std::size_t... I>
  static bool try_all(Tuple& srcs, std::size_t start, Out& out, std::index_sequence<I...>) {
    constexpr std::size_t n = sizeof...(I);
    using Fn = bool (*)(Tuple&, Out&);
    static constexpr std::array<Fn, n> fns{+[](Tuple& t, Out& o) -> bool {
      auto item = std::get<I>(t).select_try();
      if (!item) return false;
      o.emplace(std::in_place_index<I>, std::move(*item));
      return true;
    }...};
    for (std::size_t k = 0; k < n; ++k) {
      if (fns[(start + k) % n](srcs, out)) return true;
    }
    return false;
  }

  template <class Tuple, class Arms, std::size_t... I>
  static void arm_all(Tuple& srcs, Arms& arms, const std::shared_ptr<detail::SelectWaker>& w,
                      std::index_sequence<I...>) {
    (std::get<I>(srcs).select_start(std::get<I>(arms), w), ...);
  }

  template <std::size_t I, class R, class V, class Cases>
  static asio::awaitable<R> dispatch(V& won, Cases& cases) {
    if constexpr (I + 1 < std::variant_size_v<V>) {
      if (won.index() != I) co_return co_await dispatch<I + 1, R>(won, cases);
    }
    co_return co_await detail::invoke_case<R>(std::get<I>(cases).handler, std::move(std::get<I>(won)));
  }

  std::uint64_t next_random() {
    // xorshift64*: cheap and good enough to spread the starting source.
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545f4914f6cdd1dull;
  }

  SelectOrder order_;
  std::uint64_t state_;
};

// A select in fixed order: the first ready source in argument order wins.
template <SelectSource... S>
asio::awaitable<SelectResult<S...>> select(S&... sources) {
  Selector s(SelectOrder::Fixed, 1);
  co_return co_await s(sources...);
}

// A select in fixed order over cases built with `on`; runs the winner's handler.
template <class... S, class... F>
asio::awaitable<std::common_type_t<detail::CaseResult<S, F>...>> select(SelectCase<S, F>... cases) {
  Selector s(SelectOrder::Fixed, 1);
  co_return co_await s(std::move(cases)...);
}

}  // namespace cvn::platform
