// The coroutine forms g++ 12 compiles wrongly, found in C++ source text.
//
// Debian 12's g++ (12.2) miscompiles two forms in a coroutine, measured with
// small programs at -O0, -O1 and -O2:
//   - a `co_await` inside an `if`, `while` or `switch` condition of a
//     coroutine whose body declares no variable: `if (!co_await saved(1))
//     co_return false;` alone crashes or spins for ever. One unrelated local
//     declared makes the same body correct, which no edit can be trusted to
//     keep, so a `co_await` is refused in every condition (`for` too);
//   - an aggregate temporary, braced (`Speaker{player, cid}`) or built with
//     parentheses (`Change(std::move(v), {}, 1)`), in a full-expression that
//     contains a `co_await`: it is destroyed twice, once when it should be
//     and again later in the awaiting coroutine (a double free once it owns
//     memory).
// The safe forms: await into a named local, then test it (`const bool saved
// = co_await ...; if (!saved) ...`); build the value as a named local, then
// await; `co_return co_await f(x);`. `&&` and `||` beside a `co_await` are
// correct outside a condition, and inside one only the `co_await` matters.
//
// The check works on tokens, not on a parse. A `co_await` anywhere inside the
// parentheses of an `if`/`while`/`for`/`switch` is refused. For every
// `co_await` it takes the statement around it (bounded by `;`, by the braces
// of a block, and by the parentheses of a condition) and refuses any
// initialiser braces in it, and `Name(...)` where `Name` is one of the
// project's aggregates (a struct or class declaring no constructor, from the
// files checked). Lambda bodies inside the statement are their own
// statements. It does not know which braces build aggregates, so it refuses
// every braced temporary there: the rule is simpler to follow than the exact
// fault, and costs one named local.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::server {

enum class CoroutineRule {
    BracedTemporary,         // `{` of an initialiser in a statement that awaits
    ParenthesisedAggregate,  // `Aggregate(...)` in a statement that awaits
    AwaitInCondition,        // `co_await` inside an if/while/for/switch condition
};

struct CoroutineFinding {
    std::size_t line = 0;  // 1-based line of the offending token
    CoroutineRule rule{};
    std::string statement;  // the awaiting statement, on one line, shortened
};

using TypeNames = std::set<std::string, std::less<>>;

// What the rule says, for the report.
std::string_view coroutine_rule_text(CoroutineRule rule);

// The names of the aggregates `source` (one C++ file) declares.
TypeNames find_aggregate_types(std::string_view source);

// Every offending token of `source` (one C++ file), in order; `aggregates`
// names the aggregate types of every file checked.
std::vector<CoroutineFinding> find_coroutine_faults(std::string_view source, const TypeNames& aggregates);

}  // namespace vyr::server
