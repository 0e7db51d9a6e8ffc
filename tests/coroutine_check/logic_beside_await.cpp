// `&&` and `||` in statements that await: g++ 12 reads a coroutine's
// parameter as garbage when it is tested beside an awaited result. Every
// line marked "refused" must be reported, and only those
// (coroutine_rules_test.cpp compares them).
#include <asio/awaitable.hpp>

struct Change {
    std::vector<int> outbound;
    int save = 0;
};
asio::awaitable<bool> saved(int save);
asio::awaitable<void> yield_once();

asio::awaitable<bool> parameter_beside_an_await(Change change) {
    if (change.save != 0 && !co_await saved(change.save)) co_return false;  // refused
    co_return true;
}

asio::awaitable<bool> or_in_a_loop_condition(Change change) {
    while (change.save == 0 || co_await saved(change.save)) {  // refused
        co_await yield_once();
    }
    co_return true;
}

asio::awaitable<bool> in_an_assignment(Change change) {
    const bool ok = change.save == 0 || co_await saved(change.save);  // refused
    co_return ok;
}

asio::awaitable<bool> returned(Change change) {
    co_return change.save != 0 && co_await saved(change.save);  // refused
}

asio::awaitable<bool> spelt_as_words(Change change) {
    if (change.save != 0 and not co_await saved(change.save)) co_return false;  // refused
    co_return true;
}

asio::awaitable<void> awaitable_operators(asio::steady_timer& timer) {
    co_await (yield_once() || timer.async_wait(asio::use_awaitable));  // refused
}
