// A `co_await` inside an if/while/switch condition: g++ 12 crashes or spins
// for ever in a coroutine whose body declares no variable, and one unrelated
// local makes the same body correct, so every condition is refused, `for`
// included. Every line marked "refused" must be reported, and only those
// (coroutine_rules_test.cpp compares them).
#include <asio/awaitable.hpp>

struct Change {
    std::vector<int> outbound;
    int save = 0;
};
asio::awaitable<bool> saved(int save);
asio::awaitable<int> pending();
asio::awaitable<std::optional<int>> next_player();
asio::awaitable<std::vector<int>> players();
asio::awaitable<void> yield_once();

asio::awaitable<bool> if_without_a_variable() {
    if (!co_await saved(1)) co_return false;  // refused
    co_return true;
}

// Correct code: the unrelated local hides the fault, and nothing keeps it.
asio::awaitable<bool> if_beside_an_unrelated_local() {
    int unrelated = 0;
    (void)unrelated;
    if (!co_await saved(1)) co_return false;  // refused
    co_return true;
}

asio::awaitable<bool> while_without_a_variable() {
    while (!co_await saved(1)) {  // refused
    }
    co_return true;
}

asio::awaitable<bool> switch_without_a_variable() {
    switch (co_await pending()) {  // refused
    case 2: co_return true;
    default: co_return false;
    }
}

asio::awaitable<bool> parameter_beside_an_await(Change change) {
    if (change.save != 0 && !co_await saved(change.save)) co_return false;  // refused
    co_return true;
}

asio::awaitable<void> declared_in_the_condition() {
    while (auto player = co_await next_player()) {  // refused
        co_await yield_once();
    }
    if (auto player = co_await next_player(); !player) co_return;  // refused
}

asio::awaitable<void> for_loops() {
    for (int n = co_await pending(); n > 0; --n) {  // refused
    }
    for (int n : co_await players()) {  // refused
        (void)n;
    }
}

asio::awaitable<void> nested_in_the_condition(asio::steady_timer& timer) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() != none) co_return;  // refused
    do {
        co_await yield_once();
    } while (co_await saved(2));  // refused
    if constexpr (true) {
        if (co_await (yield_once() || timer.async_wait(asio::use_awaitable))) co_return;  // refused
    }
}
