#include "tools/coroutine_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <set>

namespace vyr::server {

namespace {

enum class Kind { Word, Punct, Literal };

struct Token {
    Kind kind;
    std::string_view text;
    std::size_t line;
};

bool is_word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Splits C++ source into words, punctuation and literals; comments and
// preprocessor lines are dropped. Only `::`, `->`, `&&` and `||` are kept as
// two-character tokens: nothing else the check looks at has two characters.
class Lexer {
public:
    explicit Lexer(std::string_view source) : src_(source) {}

    std::vector<Token> run() {
        std::vector<Token> tokens;
        bool line_start = true;
        while (pos_ < src_.size()) {
            const char c = src_[pos_];
            if (c == '\n') {
                ++line_;
                ++pos_;
                line_start = true;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++pos_;
            } else if (c == '#' && line_start) {
                skip_directive();
            } else if (starts("//")) {
                while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
            } else if (starts("/*")) {
                skip_block_comment();
            } else {
                line_start = false;
                tokens.push_back(next_token());
            }
        }
        return tokens;
    }

private:
    bool starts(std::string_view s) const { return src_.substr(pos_, s.size()) == s; }

    void skip_directive() {
        while (pos_ < src_.size() && src_[pos_] != '\n') {
            if (src_[pos_] == '\\' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '\n') {
                ++line_;
                ++pos_;
            }
            ++pos_;
        }
    }

    void skip_block_comment() {
        pos_ += 2;
        while (pos_ < src_.size() && !starts("*/")) {
            if (src_[pos_] == '\n') ++line_;
            ++pos_;
        }
        pos_ = std::min(src_.size(), pos_ + 2);
    }

    // A quoted literal from its opening quote; a raw string when `raw`.
    void skip_quoted(bool raw) {
        const char quote = src_[pos_++];
        if (raw) {
            const std::size_t open = src_.find('(', pos_);
            if (open == std::string_view::npos) {
                pos_ = src_.size();
                return;
            }
            const std::string close = ")" + std::string(src_.substr(pos_, open - pos_)) + "\"";
            const std::size_t end = src_.find(close, open);
            const std::size_t stop = end == std::string_view::npos ? src_.size() : end + close.size();
            line_ += static_cast<std::size_t>(std::count(src_.begin() + pos_, src_.begin() + stop, '\n'));
            pos_ = stop;
            return;
        }
        while (pos_ < src_.size() && src_[pos_] != quote && src_[pos_] != '\n') {
            pos_ += src_[pos_] == '\\' ? 2 : 1;
        }
        pos_ = std::min(src_.size(), pos_ + 1);
    }

    static bool is_literal_prefix(std::string_view word) {
        constexpr std::array prefixes{"u8", "u", "U", "L", "R", "u8R", "uR", "UR", "LR"};
        return std::ranges::find(prefixes, word) != prefixes.end();
    }

    Token next_token() {
        const std::size_t begin = pos_;
        const std::size_t line = line_;
        const char c = src_[pos_];
        auto token = [&](Kind kind) { return Token{kind, src_.substr(begin, pos_ - begin), line}; };
        if (is_word_start(c)) {
            while (pos_ < src_.size() && is_word_char(src_[pos_])) ++pos_;
            const std::string_view word = src_.substr(begin, pos_ - begin);
            if (pos_ < src_.size() && (src_[pos_] == '"' || src_[pos_] == '\'') && is_literal_prefix(word)) {
                skip_quoted(word.back() == 'R' && src_[pos_] == '"');
                return token(Kind::Literal);
            }
            return token(Kind::Word);
        }
        if (std::isdigit(static_cast<unsigned char>(c)) ||
            (c == '.' && pos_ + 1 < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_ + 1])))) {
            skip_number();
            return token(Kind::Literal);
        }
        if (c == '"' || c == '\'') {
            skip_quoted(false);
            return token(Kind::Literal);
        }
        for (const std::string_view pair : {"::", "->", "&&", "||"}) {
            if (starts(pair)) {
                pos_ += 2;
                return token(Kind::Punct);
            }
        }
        ++pos_;
        return token(Kind::Punct);
    }

    // A pp-number: digits, letters, `.`, digit separators and exponent signs.
    void skip_number() {
        while (pos_ < src_.size()) {
            const char c = src_[pos_];
            const char before = src_[pos_ - 1];
            const bool sign = (c == '+' || c == '-') && std::string_view("eEpP").find(before) != std::string_view::npos;
            const bool separator = c == '\'' && pos_ + 1 < src_.size() && is_word_char(src_[pos_ + 1]);
            if (!is_word_char(c) && c != '.' && !sign && !separator) break;
            ++pos_;
        }
    }

    std::string_view src_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
};

constexpr std::size_t none = static_cast<std::size_t>(-1);

// The tokens of one file, each bracket matched and each `{` classified.
class Analysis {
public:
    explicit Analysis(std::string_view source) : source_(source), tokens_(Lexer(source).run()) { match_brackets(); }

    std::vector<CoroutineFinding> findings(const TypeNames& aggregates) const {
        std::vector<CoroutineFinding> found;
        std::set<std::size_t> reported;
        auto report = [&](std::size_t at, CoroutineRule rule, std::size_t begin, std::size_t end) {
            if (reported.insert(at).second)
                found.push_back(CoroutineFinding{tokens_[at].line, rule, statement_text(begin, end)});
        };
        for (std::size_t i = 0; i < tokens_.size(); ++i) {
            if (!is(i, "co_await")) continue;
            if (const std::size_t open = condition_around(i); open != none) {
                report(i, CoroutineRule::AwaitInCondition, condition_keyword(open), match_[open] + 1);
            }
            const std::size_t begin = statement_begin(i);
            const std::size_t end = statement_end(i);
            for (const auto& [at, rule] : offences(begin, end, aggregates)) report(at, rule, begin, end);
        }
        std::ranges::sort(found, {}, &CoroutineFinding::line);
        return found;
    }

    // Each struct or class whose body declares no constructor, inherits none
    // and has no virtual function: an aggregate, unless its data is private,
    // and then no parenthesised build of it with arguments compiles anyway.
    TypeNames aggregates() const {
        TypeNames names;
        for (std::size_t i = 0; i < tokens_.size(); ++i) {
            if ((!is(i, "struct") && !is(i, "class")) || (i > 0 && is(i - 1, "enum"))) continue;
            const std::size_t name = skip_attributes(i + 1);
            if (!is_word(name) || is(name + 1, "<")) continue;  // a specialisation is not a new name
            std::size_t body = name + 1;
            while (body < tokens_.size() && is_class_head(body)) ++body;
            if (!is(body, "{") || match_[body] == none) continue;
            if (!declares_constructor(body, tokens_[name].text)) names.emplace(tokens_[name].text);
        }
        return names;
    }

private:
    bool is(std::size_t i, std::string_view text) const { return i < tokens_.size() && tokens_[i].text == text; }
    bool is_word(std::size_t i) const { return i < tokens_.size() && tokens_[i].kind == Kind::Word; }
    bool is_opener(std::size_t i) const { return is(i, "(") || is(i, "[") || is(i, "{"); }

    void match_brackets() {
        match_.assign(tokens_.size(), none);
        block_.assign(tokens_.size(), false);
        parent_.assign(tokens_.size(), none);
        std::vector<std::size_t> open;
        for (std::size_t i = 0; i < tokens_.size(); ++i) {
            parent_[i] = open.empty() ? none : open.back();
            if (is_opener(i)) {
                if (is(i, "{")) block_[i] = opens_block(i, open.empty() ? none : open.back());
                open.push_back(i);
                continue;
            }
            const char closer = tokens_[i].text.size() == 1 ? tokens_[i].text[0] : '\0';
            const char opener = closer == ')' ? '(' : closer == ']' ? '[' : closer == '}' ? '{' : '\0';
            // An unbalanced bracket (a macro's half) matches nothing.
            if (opener == '\0' || open.empty() || tokens_[open.back()].text[0] != opener) continue;
            match_[i] = open.back();
            match_[open.back()] = i;
            open.pop_back();
        }
    }

    // Whether the `{` at `i` opens a block (a body, a class, a namespace),
    // not an initialiser; `parent` is the innermost bracket open around it.
    bool opens_block(std::size_t i, std::size_t parent) const {
        if (i == 0) return true;
        const std::size_t p = i - 1;
        const Token& prev = tokens_[p];
        if (prev.kind == Kind::Literal) return true;  // extern "C" {
        if (prev.kind == Kind::Punct) {
            if (is(p, ")") || is(p, "]") || is(p, ";") || is(p, "}") || is(p, ":")) return true;
            if (is(p, "{")) return parent != none && block_[parent];
            // A ref-qualified member function: `f() & {`, `f() const&& {`.
            if ((is(p, "&") || is(p, "&&")) && p > 0 && (is(p - 1, ")") || is(p - 1, "const"))) return true;
            if (is(p, ">")) return after_trailing_return(i) || heads_class(i);
            return false;
        }
        constexpr std::array block_words{"else", "do", "try", "mutable", "noexcept", "const", "override", "final"};
        if (std::ranges::find(block_words, prev.text) != block_words.end()) return true;
        constexpr std::array value_words{"return", "co_return", "co_yield", "throw"};
        if (std::ranges::find(value_words, prev.text) != value_words.end()) return false;
        return after_trailing_return(i) || heads_class(i);
    }

    // `-> Type {`: the body of a function or lambda with a trailing return type.
    bool after_trailing_return(std::size_t i) const {
        std::size_t p = i;
        while (p > 0) {
            --p;
            if (is(p, ">")) {
                int depth = 0;
                for (; p > 0; --p) {
                    if (is(p, ">")) ++depth;
                    if (is(p, "<") && --depth == 0) break;
                }
                continue;
            }
            if (is_word(p) || is(p, "::") || is(p, "*") || is(p, "&") || is(p, "&&")) continue;
            return is(p, "->");
        }
        return false;
    }

    // `struct Name : Base<T> {`, `namespace a::b {`, `enum class E : int {`.
    bool heads_class(std::size_t i) const {
        constexpr std::array keys{"struct", "class", "union", "enum", "namespace"};
        for (std::size_t p = i; p > 0;) {
            --p;
            if (std::ranges::find(keys, tokens_[p].text) != keys.end()) return true;
            const bool head = is_word(p) || is(p, "::") || is(p, ",") || is(p, ":") || is(p, "<") || is(p, ">") ||
                              is(p, "*") || is(p, "&");
            if (!head) return false;
        }
        return false;
    }

    // The `(` of an if/while/for/switch/catch condition: its contents are a
    // statement of their own.
    bool is_control_paren(std::size_t open) const {
        if (!is(open, "(") || open == 0) return false;
        std::size_t p = open - 1;
        if ((is(p, "constexpr") || is(p, "consteval")) && p > 0) --p;
        return is(p, "if") || is(p, "while") || is(p, "for") || is(p, "switch") || is(p, "catch");
    }

    // The first token of the statement holding the `co_await` at `at`.
    std::size_t statement_begin(std::size_t at) const {
        std::size_t i = at;
        while (i > 0) {
            const std::size_t p = i - 1;
            if (is(p, ";") || is(p, "else") || is(p, "do")) return i;
            if (is(p, "(") && is_control_paren(p)) return i;
            if (is(p, "{") && block_[p]) return i;
            if ((is(p, ")") || is(p, "}") || is(p, "]")) && match_[p] != none) {
                const std::size_t open = match_[p];
                // A condition or a block ends the statement before this one.
                if (is_control_paren(open) || (is(open, "{") && block_[open])) return i;
                i = open;
                continue;
            }
            i = p;
        }
        return 0;
    }

    // One past the last token of the statement holding the `co_await` at `at`.
    std::size_t statement_end(std::size_t at) const {
        std::size_t i = at + 1;
        while (i < tokens_.size()) {
            if (is(i, ";")) return i;
            if (is_opener(i)) {
                if (match_[i] == none) return i;
                i = match_[i] + 1;
                continue;
            }
            if ((is(i, ")") || is(i, "}")) && match_[i] != none) {
                const std::size_t open = match_[i];
                if (is_control_paren(open) || (is(open, "{") && block_[open])) return i;
            }
            ++i;
        }
        return tokens_.size();
    }

    // `[[nodiscard]]` and `alignas(8)` between `struct` and its name.
    std::size_t skip_attributes(std::size_t i) const {
        while (i < tokens_.size() && (is(i, "[") || is(i, "alignas"))) {
            if (is(i, "alignas")) ++i;
            if (!is_opener(i) || match_[i] == none) return i;
            i = match_[i] + 1;
        }
        return i;
    }

    // A token between a class's name and its body: `final`, `: public Base<T>`.
    bool is_class_head(std::size_t i) const {
        return is_word(i) || is(i, "::") || is(i, ",") || is(i, ":") || is(i, "<") || is(i, ">");
    }

    // Whether the class body opened at `body` declares a constructor of
    // `name` (`Name(`, not `~Name(`) or inherits one (`using Base::Base;`),
    // or has virtual functions: any of them makes it no aggregate.
    bool declares_constructor(std::size_t body, std::string_view name) const {
        for (std::size_t j = body + 1; j < match_[body]; ++j) {
            if (parent_[j] != body) continue;
            if (is(j, "virtual")) return true;
            if (tokens_[j].text == name && is(j + 1, "(") && !is(j - 1, "~") && !is(j - 1, "operator")) return true;
            if (is(j, ";") && j >= 3 && is(j - 2, "::") && is_word(j - 1) &&
                tokens_[j - 1].text == tokens_[j - 3].text) {
                return true;
            }
        }
        return false;
    }

    // The `(` of the if/while/for/switch condition around the token at `at`,
    // or `none`; a lambda's body inside a condition is a body of its own.
    std::size_t condition_around(std::size_t at) const {
        for (std::size_t p = parent_[at]; p != none; p = parent_[p]) {
            if (is(p, "{") && block_[p]) return none;
            if (is_control_paren(p)) return p;
        }
        return none;
    }

    // The `if`, `while`, `for` or `switch` before a condition's `(`.
    std::size_t condition_keyword(std::size_t open) const {
        const std::size_t p = open - 1;
        return (is(p, "constexpr") || is(p, "consteval")) ? p - 1 : p;
    }

    // `Name(a, b)` where `Name` is an aggregate of the project (`Name<T>(a)`
    // too): a temporary built by parenthesised aggregate initialisation.
    // `Name()` is value-initialisation and g++ 12 gets it right.
    bool builds_aggregate_with_parentheses(std::size_t i, const TypeNames& aggregates) const {
        if (!is_word(i) || !aggregates.contains(tokens_[i].text)) return false;
        if (i > 0 && (is(i - 1, ".") || is(i - 1, "->") || is(i - 1, "~") || is(i - 1, "struct") ||
                      is(i - 1, "class") || is(i - 1, "operator"))) {
            return false;
        }
        std::size_t open = i + 1;
        if (is(open, "<")) {
            for (int depth = 0; open < tokens_.size(); ++open) {
                if (is(open, "<")) ++depth;
                if (is(open, ">") && --depth == 0) break;
                if (is(open, ";") || is(open, "{")) return false;
            }
            ++open;
        }
        return is(open, "(") && match_[open] != none && match_[open] != open + 1;
    }

    std::vector<std::pair<std::size_t, CoroutineRule>> offences(std::size_t begin, std::size_t end,
                                                                const TypeNames& aggregates) const {
        std::vector<std::pair<std::size_t, CoroutineRule>> found;
        for (std::size_t i = begin; i < end; ++i) {
            if (is(i, "{")) {
                // A lambda's body holds statements of its own.
                if (block_[i] && match_[i] != none) {
                    i = match_[i];
                    continue;
                }
                if (!block_[i]) found.emplace_back(i, CoroutineRule::BracedTemporary);
            }
            if (builds_aggregate_with_parentheses(i, aggregates)) {
                found.emplace_back(i, CoroutineRule::ParenthesisedAggregate);
            }
        }
        return found;
    }

    // The statement as written, its whitespace runs made one space, cut to
    // a line's length.
    std::string statement_text(std::size_t begin, std::size_t end) const {
        constexpr std::size_t shown = 160;
        if (begin >= end) return {};
        const char* first = tokens_[begin].text.data();
        const char* last = tokens_[end - 1].text.data() + tokens_[end - 1].text.size();
        std::string text;
        bool space = false;
        for (const char c :
             source_.substr(static_cast<std::size_t>(first - source_.data()), static_cast<std::size_t>(last - first))) {
            if (std::isspace(static_cast<unsigned char>(c))) {
                space = true;
                continue;
            }
            if (space && !text.empty()) text += ' ';
            space = false;
            text += c;
        }
        if (text.size() > shown) text = text.substr(0, shown - 3) + "...";
        return text;
    }

    std::string_view source_;
    std::vector<Token> tokens_;
    std::vector<std::size_t> match_;   // the other bracket of each bracket
    std::vector<bool> block_;          // each `{` that opens a block
    std::vector<std::size_t> parent_;  // the innermost bracket open around each token
};

}  // namespace

std::string_view coroutine_rule_text(CoroutineRule rule) {
    switch (rule) {
    case CoroutineRule::BracedTemporary:
        return "braced temporary in a statement that awaits: build it as a named local, then await";
    case CoroutineRule::ParenthesisedAggregate:
        return "aggregate built with parentheses in a statement that awaits: build it as a named local, then await";
    case CoroutineRule::AwaitInCondition: return "co_await in a condition: await into a named local, then test it";
    }
    return "";
}

TypeNames find_aggregate_types(std::string_view source) { return Analysis(source).aggregates(); }

std::vector<CoroutineFinding> find_coroutine_faults(std::string_view source, const TypeNames& aggregates) {
    return Analysis(source).findings(aggregates);
}

}  // namespace vyr::server
