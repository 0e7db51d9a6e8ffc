// Braced temporaries in statements that await: g++ 12 destroys an aggregate
// built so twice. Every line marked "refused" must be reported, and only
// those (coroutine_rules_test.cpp compares them).
#include <asio/awaitable.hpp>

struct Speaker {
    int player;
    int connection;
};
struct Change {
    std::vector<int> outbound;
    std::vector<int> errors;
    int save = 0;
};

asio::awaitable<void> tell(const Speaker& speaker);
asio::awaitable<bool> tail(Change change);
void hand_over(const asio::any_io_executor& executor, Change change);

asio::awaitable<void> argument(int player, int cid) {
    co_await tell(Speaker{player, cid});  // refused
}

asio::awaitable<void> beside_an_awaited_argument(Change change) {
    hand_over(co_await asio::this_coro::executor, Change{std::move(change.outbound), {}, 1});  // refused
}

asio::awaitable<bool> returned(Change change) {
    co_return co_await tail(std::vector<int>{1, 2, 3});  // refused
}

asio::awaitable<void> empty_braces_as_an_argument() {
    hand_over(co_await asio::this_coro::executor, {});  // refused
}

asio::awaitable<void> a_named_local_built_from_an_await() {
    Speaker speaker{co_await next_player(), 1};  // refused
}

asio::awaitable<void> in_a_lambda_body(asio::any_io_executor executor) {
    spawn(executor, [&]() -> asio::awaitable<void> {
        co_await tell(Speaker{1, 2});  // refused
    });
}

asio::awaitable<void> after_a_raw_string_over_three_lines(int player) {
    const char* text = R"(one {
two && }
three)";
    co_await tell(Speaker{player, 0});  // refused
}
