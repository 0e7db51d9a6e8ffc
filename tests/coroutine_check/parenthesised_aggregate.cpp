// Aggregates built with parentheses in statements that await: g++ 12 destroys
// them twice, as it does the braced form. Only the project's aggregates (a
// struct or class declaring no constructor) are known as such. Every line
// marked "refused" must be reported, and only those (coroutine_rules_test.cpp
// compares them).
#include <asio/awaitable.hpp>

struct Change {
    std::vector<int> outbound;
    std::vector<int> errors;
    int save = 0;
};
namespace outbound {
struct Speaker {
    int player;
    int connection;
};
}  // namespace outbound
template <class T>
struct Boxed {
    T value;
};

void hand_over(const asio::any_io_executor& executor, Change change);
asio::awaitable<void> tell(const outbound::Speaker& speaker);
asio::awaitable<std::vector<int>> gathered();
asio::awaitable<bool> tail(Change change);
asio::awaitable<void> keep(Boxed<int> boxed);

asio::awaitable<void> beside_an_awaited_argument(std::vector<int> v) {
    hand_over(co_await asio::this_coro::executor, Change(std::move(v), std::vector<int>(), 1));  // refused
}

asio::awaitable<void> built_from_an_await(std::vector<Change>& store) {
    store.push_back(Change(co_await gathered(), std::vector<int>(2, 1), 1));  // refused
}

asio::awaitable<void> qualified(int player) {
    co_await tell(outbound::Speaker(player, 0));  // refused
}

asio::awaitable<bool> returned(std::vector<int> v) {
    co_return co_await tail(Change(std::move(v)));  // refused
}

asio::awaitable<void> a_template(int n) {
    co_await keep(Boxed<int>(n));  // refused
}
