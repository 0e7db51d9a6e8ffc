// The forms g++ 12 compiles correctly, which the check lets through: the
// value built as a named local and then awaited, the awaited result tested
// from a named local, a condition without a `co_await` in it, `&&` and `||`
// beside a `co_await` outside a condition, and a class with a constructor
// built with parentheses.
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
asio::awaitable<bool> saved(int save);
// It takes a non-const reference, so a temporary `Change` cannot bind to it and callers must name
// the value first.
asio::awaitable<bool> tail(Change& change);
asio::awaitable<void> yield_once();
asio::awaitable<int> count();
void hand_over(const asio::any_io_executor& executor, Change change);
void note(bool ok);

asio::awaitable<void> named_then_awaited(int player, int cid) {
    // These initialiser braces belong to a statement that ends at its `;`, before the `co_await`
    // below begins another.
    const Speaker speaker{player, cid};
    co_await tell(speaker);
}

asio::awaitable<bool> awaited_then_tested(Change change) {
    const int save = change.save;
    if (save != 0) {
        const bool ok = co_await saved(save);
        if (!ok && change.outbound.empty()) co_return false;
    }
    co_return co_await saved(save);
}

asio::awaitable<bool> reference_to_a_named_change(std::vector<int> outbound) {
    Change change{std::move(outbound), {}, 1};
    co_return co_await tail(change);
}

asio::awaitable<void> condition_without_an_await(const bool* ended, int n) {
    while (!*ended && n > 0) co_await yield_once();
    // The header holds no `co_await`; the one in the loop body lies outside its parentheses, so it
    // counts as a statement of its own.
    for (int i = 0; i < n && !*ended; ++i) co_await yield_once();
    if (n > 1 || *ended) {
        co_await yield_once();
    }
}

asio::awaitable<void> a_block_after_the_await(Change change) {
    const bool ok = co_await saved(change.save);
    if (ok) {
        // The brace after `if (ok)` opens a block, which bounds the statement, so the nested `{}`
        // here share no statement with an await.
        Change next{{}, {}, 2};
        co_await tail(next);
    } else {
        auto&& result = co_await saved(change.save);
        (void)result;
    }
    const int which = co_await count();
    switch (which) {
    // A case label's brace opens a block and is not an initialiser.
    case 1: {
        std::vector<int> v{1, 2};
    } break;
    default: break;
    }
}

asio::awaitable<bool> awaited_into_a_named_local_then_tested() {
    const bool ok = co_await saved(1);
    if (!ok) co_return false;
    for (;;) {
        auto more = co_await saved(2);
        if (!more) break;
    }
    co_return true;
}

asio::awaitable<bool> aggregate_named_then_awaited(std::vector<int> v) {
    Change change(std::move(v), std::vector<int>(), 1);
    // `change` is already a named local, so the only thing built beside this await is the result
    // of `std::move`, with no `Change(...)` in the statement.
    hand_over(co_await asio::this_coro::executor, std::move(change));
    co_return co_await tail(change);
}

struct Built {
    // Declaring this constructor is what keeps `Built` out of the aggregate names, and so lets
    // `Built(...)` stand beside an await below.
    Built(std::vector<int> v, int n) : values(std::move(v)), count(n) {}
    ~Built() = default;
    std::vector<int> values;
    int count;
};
// Inherited constructors also make a type a non-aggregate, although no `Derived(...)` is declared
// in the body.
struct Derived : Built {
    using Built::Built;
};
asio::awaitable<void> keep(Built built);

asio::awaitable<void> parentheses_that_build_no_aggregate(std::vector<int> v, std::vector<Change>& store) {
    co_await keep(Built(std::move(v), 1));
    co_await keep(Derived(std::vector<int>(3, 7), 2));
    // `Change()` does build an aggregate, but its statement has no await; the next one awaits and
    // builds none.
    store.push_back(Change());
    store.back().outbound.push_back(co_await count());
}

asio::awaitable<bool> logic_beside_an_await_outside_a_condition(Change change) {
    // With `save` 0, `ok` is true, `note` gets false and the function returns false, and
    // short-circuiting skips all three awaits.
    const bool ok = change.save == 0 || co_await saved(change.save);
    note(change.save != 0 && co_await saved(change.save));
    co_return ok&& change.save != 0 && co_await saved(change.save);
}

asio::awaitable<void> an_await_in_a_lambda_in_a_condition(asio::any_io_executor executor, bool ready) {
    // The `co_await` lies within the parentheses of the `if`, but in a lambda body, whose
    // statements are judged apart from the condition.
    if (ready && spawn(executor, []() -> asio::awaitable<void> { co_await yield_once(); })) co_return;
}

struct Road {
    int k = 7;
    asio::awaitable<bool> member(Change& change) {
        const bool ok = co_await tail(change);
        co_return ok&& k == 7;
    }
    auto lambda() {
        // The braces after the return type are a lambda body, so they must not be taken for a
        // temporary in an awaiting `return`.
        return [this]() -> asio::awaitable<bool> {
            co_await yield_once();
            co_return true;
        };
    }
};

asio::awaitable<void> awaitable_operators_named(asio::steady_timer& timer) {
    auto either = yield_once() || timer.async_wait(asio::use_awaitable);
    // An `asio::awaitable` can be moved but not copied, so awaiting a named one takes `std::move`.
    co_await std::move(either);
    const char* text = "co_await tell(Speaker{1, 2}) && x";  // a string is no statement
    (void)text;
}

asio::awaitable<void> comments_and_literals() {
    // co_await tell(Speaker{1, 2}) && x
    /* co_await tell(Speaker{1, 2}) || x */
    const char* raw = R"x(co_await tell(Speaker{1, 2}) && ")" x)x";
    // Read as the start of a string, this quote would swallow the code after it.
    const char quote = '"';
    // The digit separators must not be read as opening character literals.
    const int big = 1'000'000;
    co_await tell_text(raw, quote, big);
}
