// The two coroutine forms g++ 12 compiles wrongly, found in C++ source text.
//
// Debian 12's g++ (12.2) miscompiles two forms in a coroutine:
//   - a braced temporary (`Speaker{player, cid}`, a `{}` argument) built in
//     a full-expression that contains a `co_await`: an aggregate built so is
//     destroyed twice, once when it should be and again later in the
//     awaiting coroutine (a heap-use-after-free once it owns memory);
//   - a `co_await` inside a condition that also tests something with `&&`
//     or `||`: `if (change.save != Nothing && !co_await save_as(change.save))`
//     reads the coroutine's parameter as garbage.
// The safe forms: build the value as a named local, then await; await into
// a named local, then test it (`const bool saved = co_await ...;`), or
// `co_return co_await f(x);`.
//
// The check works on tokens, not on a parse: for every `co_await` it takes
// the statement around it (bounded by `;`, by the braces of a block, and by
// the parentheses of an `if`/`while`/`for`/`switch` condition) and refuses
// any initialiser braces and any `&&`/`||` in it. Lambda bodies inside the
// statement are their own statements. It does not know which types are
// aggregates, so it refuses every braced temporary there: the rule is
// simpler to follow than the exact fault, and costs one named local.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::server {

enum class CoroutineRule {
    BracedTemporary,   // `{` of an initialiser in a statement that awaits
    LogicBesideAwait,  // `&&` or `||` in a statement that awaits
};

struct CoroutineFinding {
    std::size_t line = 0;  // 1-based line of the offending token
    CoroutineRule rule{};
    std::string statement;  // the awaiting statement, on one line, shortened
};

// What the rule says, for the report.
std::string_view coroutine_rule_text(CoroutineRule rule);

// Every offending token of `source` (one C++ file), in order.
std::vector<CoroutineFinding> find_coroutine_faults(std::string_view source);

}  // namespace vyr::server
