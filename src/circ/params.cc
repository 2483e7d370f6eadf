#include "circ/params.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include <tao/pegtl.hpp>
#include <tao/pegtl/contrib/parse_tree.hpp>

#include "core/abort.h"

namespace vk {

namespace pegtl = tao::pegtl;

// The expression grammar, one PEGTL rule per grammar rule, in rule-number
// order. Ordered choice is pegtl::sor. Rules built with seq_ws/star_ws allow
// whitespace between their elements; real, id and nninteger are atomic and
// admit none. Parsing matches a prefix: there is no end-of-input rule.
namespace param_grammar {

struct real;
struct id;
struct nninteger;
struct exp;
struct term;
struct factor;
struct plus;
struct mul;
struct power;
struct unary_op;
struct WHITESPACE;

using ws = pegtl::star<WHITESPACE>;

// R0, then each further element preceded by optional whitespace.
template <class R0, class... Rs>
struct seq_ws : pegtl::seq<R0, pegtl::seq<ws, Rs>...> {};

// Zero or more repetitions of seq_ws<R...>, with whitespace allowed between
// repetitions as well.
template <class... R>
struct star_ws : pegtl::opt<seq_ws<R...>, pegtl::star<ws, seq_ws<R...>>> {};

// clang-format off: one rule a line, as in the grammar table
struct real : pegtl::seq<pegtl::plus<pegtl::digit>, pegtl::one<'.'>, pegtl::star<pegtl::digit>> {};
struct id : pegtl::seq<pegtl::range<'a', 'z'>, pegtl::star<pegtl::ranges<'A', 'Z', 'a', 'z', '0', '9', '_'>>> {};
struct nninteger : pegtl::sor<pegtl::seq<pegtl::range<'1', '9'>, pegtl::star<pegtl::digit>>, pegtl::one<'0'>> {};
struct exp : seq_ws<pegtl::star<WHITESPACE>, term, star_ws<plus, term>> {};
struct term : seq_ws<factor, star_ws<mul, factor>> {};
struct factor : seq_ws<power, star_ws<pegtl::one<'^'>, power>> {};
struct plus : pegtl::sor<pegtl::one<'+'>, pegtl::one<'-'>> {};
struct mul : pegtl::sor<pegtl::one<'*'>, pegtl::one<'/'>> {};
struct power : pegtl::sor<real,
                          nninteger,
                          seq_ws<pegtl::one<'('>, exp, pegtl::one<')'>>,
                          seq_ws<unary_op, pegtl::one<'('>, exp, pegtl::one<')'>>,
                          seq_ws<pegtl::one<'-'>, power>,
                          id> {};
struct unary_op : pegtl::sor<pegtl::string<'s', 'i', 'n'>,
                             pegtl::string<'c', 'o', 's'>,
                             pegtl::string<'t', 'a', 'n'>,
                             pegtl::string<'e', 'x', 'p'>,
                             pegtl::string<'l', 'n'>,
                             pegtl::string<'s', 'q', 'r', 't'>> {};
struct WHITESPACE : pegtl::one<' ', '\t', '\n', '\r'> {};
// clang-format on

}  // namespace param_grammar

namespace {

namespace g = param_grammar;

// Parse-tree node kinds, numbered like the grammar rules.
enum class Kind { real, id, nninteger, exp, term, factor, plus, mul, power, unary_op };

template <class Rule>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<Rule, g::real>) return Kind::real;
  else if constexpr (std::is_same_v<Rule, g::id>) return Kind::id;
  else if constexpr (std::is_same_v<Rule, g::nninteger>) return Kind::nninteger;
  else if constexpr (std::is_same_v<Rule, g::exp>) return Kind::exp;
  else if constexpr (std::is_same_v<Rule, g::term>) return Kind::term;
  else if constexpr (std::is_same_v<Rule, g::factor>) return Kind::factor;
  else if constexpr (std::is_same_v<Rule, g::plus>) return Kind::plus;
  else if constexpr (std::is_same_v<Rule, g::mul>) return Kind::mul;
  else if constexpr (std::is_same_v<Rule, g::power>) return Kind::power;
  else {
    static_assert(std::is_same_v<Rule, g::unary_op>, "only named rules make nodes");
    return Kind::unary_op;
  }
}

template <class Rule>
using keep_node = pegtl::parse_tree::selector<
    Rule, pegtl::parse_tree::store_content::on<g::exp, g::term, g::factor, g::power, g::plus, g::mul, g::unary_op,
                                               g::real, g::nninteger, g::id>>;

struct Node : pegtl::parse_tree::basic_node<Node> {
  Kind kind = Kind::exp;

  template <class Rule, class Input, class... States>
  void start(const Input& in, States&&... st) {
    pegtl::parse_tree::basic_node<Node>::start<Rule>(in, st...);
    kind = kind_of<Rule>();
  }
};

// ---------------------------------------------------------------------------
// Parsing

struct TooDeep {
  const char* at;
};

// What a failed parse reports: the furthest position at which a token was
// tried and the tokens tried there. Tokens are the rules that match a piece
// of text on their own (real, id, nninteger, plus, mul, unary_op) and the
// literal characters of the other rules; literals inside a token (the "-" of
// plus, the "." of real) are part of that token and not reported apart.
template <class Rule>
constexpr std::string_view token_name = {};
template <> constexpr std::string_view token_name<g::real> = "real";
template <> constexpr std::string_view token_name<g::id> = "id";
template <> constexpr std::string_view token_name<g::nninteger> = "nninteger";
template <> constexpr std::string_view token_name<g::plus> = "plus";
template <> constexpr std::string_view token_name<g::mul> = "mul";
template <> constexpr std::string_view token_name<g::unary_op> = "unary_op";
template <> constexpr std::string_view token_name<pegtl::one<'('>> = "\"(\"";
template <> constexpr std::string_view token_name<pegtl::one<')'>> = "\")\"";
template <> constexpr std::string_view token_name<pegtl::one<'-'>> = "\"-\"";
template <> constexpr std::string_view token_name<pegtl::one<'^'>> = "\"^\"";

struct ParseState {
  std::size_t depth = 0;
  // Only filled by the reporting parse.
  struct Open {
    const char* at;
    bool reported;
  };
  std::vector<Open> open;
  std::size_t inside_token = 0;
  const char* furthest = nullptr;
  std::vector<std::string_view> expected;

  void record(const char* at, std::string_view name) {
    if (furthest == nullptr || at > furthest) {
      furthest = at;
      expected.clear();
    } else if (at < furthest) {
      return;
    }
    for (auto e : expected) {
      if (e == name) return;
    }
    expected.push_back(name);
  }
};

// Every recursion of the grammar passes through power, so counting open
// power matches bounds the depth of both the parser and the evaluator. The
// outermost power is not a nesting level.
template <bool Report>
struct Control {
  template <class Rule>
  struct type : pegtl::normal<Rule> {
    static constexpr bool is_token = !token_name<Rule>.empty();

    template <class Input>
    static void start(const Input& in, ParseState& s) {
      if constexpr (std::is_same_v<Rule, g::power>) {
        if (++s.depth > MAX_PARAM_NESTING + 1) throw TooDeep{in.current()};
      }
      if constexpr (Report && is_token) {
        s.open.push_back({in.current(), s.inside_token == 0});
        ++s.inside_token;
      }
    }

    template <class Input>
    static void success(const Input&, ParseState& s) {
      if constexpr (std::is_same_v<Rule, g::power>) --s.depth;
      if constexpr (Report && is_token) {
        s.open.pop_back();
        --s.inside_token;
      }
    }

    template <class Input>
    static void failure(const Input&, ParseState& s) {
      if constexpr (std::is_same_v<Rule, g::power>) --s.depth;
      if constexpr (Report && is_token) {
        const auto open = s.open.back();
        s.open.pop_back();
        --s.inside_token;
        if (open.reported) s.record(open.at, token_name<Rule>);
      }
    }
  };
};

template <class Rule>
using tree_control = Control<false>::type<Rule>;
template <class Rule>
using report_control = Control<true>::type<Rule>;

// "line:column", both counted from 1; columns count characters, not bytes.
std::string position_text(std::string_view text, const char* at) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (const char* p = text.data(); p < at; ++p) {
    if (*p == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return std::to_string(line) + ":" + std::to_string(column);
}

std::string describe_found(std::string_view text, const char* at) {
  const char* end = text.data() + text.size();
  if (at >= end) return "end of input";
  const auto byte = static_cast<unsigned char>(*at);
  std::string out = "\"";
  if (byte == '"' || byte == '\\') {
    out += '\\';
    out += static_cast<char>(byte);
  } else if (byte >= 0x20 && byte < 0x7F) {
    out += static_cast<char>(byte);
  } else {
    // A well-formed multi-byte character is shown as is, anything else as
    // its first byte in hex.
    std::size_t len = byte >= 0xF0 && byte < 0xF5 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
    if (byte >= 0xF5) len = 0;
    bool ok = len != 0 && at + len <= end;
    for (std::size_t i = 1; ok && i < len; ++i) {
      ok = (static_cast<unsigned char>(at[i]) & 0xC0) == 0x80;
    }
    if (ok) {
      out.append(at, len);
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
  return out + "\"";
}

// Re-parses a text that failed, this time noting which tokens were tried
// where, and words the result.
std::string failure_report(std::string_view text) {
  ParseState s;
  pegtl::memory_input<pegtl::tracking_mode::lazy> in(text.data(), text.size(), "");
  try {
    if (pegtl::parse<g::exp, pegtl::nothing, report_control>(in, s)) {
      abort_with("parameter parser: report requested for a text that parses");
    }
  } catch (const TooDeep& e) {
    return position_text(text, e.at) + ": expression nested more than " + std::to_string(MAX_PARAM_NESTING) +
           " levels deep";
  }
  const char* at = s.furthest;
  if (at == nullptr) abort_with("parameter parser: a failed parse tried no token");
  std::string out = position_text(text, at) + ": expected ";
  if (s.expected.size() > 1) out += "one of ";
  for (std::size_t i = 0; i < s.expected.size(); ++i) {
    if (i != 0) out += ", ";
    out += s.expected[i];
  }
  return out + "; found " + describe_found(text, at);
}

// ---------------------------------------------------------------------------
// Evaluation

struct Failure {
  ParamError error;
};

const Node& child(const Node& n, std::size_t i) {
  check_index(i, n.children.size(), "parameter parse-tree child");
  return *n.children[i];
}

double to_double(std::string_view digits) {
  double v = 0.0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too large for a double rounds to infinity; too small (a real whose
    // first non-zero digit comes after many zeros behind the point) rounds to
    // zero. There is no sign and no exponent, so the number is large exactly
    // when a non-zero digit stands before the point; leading zeros say nothing.
    const std::size_t lead = digits.find_first_not_of('0');
    const bool large = lead != std::string_view::npos && digits[lead] != '.';
    return large ? std::numeric_limits<double>::infinity() : 0.0;
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    abort_with("parameter parser: not a number: " + std::string(digits));
  }
  return v;
}

double eval(const Node& n);

double eval_power(const Node& n) {
  const Node& first = child(n, 0);
  switch (first.kind) {
    case Kind::real:
    case Kind::nninteger: return to_double(first.string_view());
    case Kind::exp: return eval(first);
    case Kind::unary_op: {
      const double x = eval(child(n, 1));
      const std::string_view op = first.string_view();
      if (op == "sin") return std::sin(x);
      if (op == "cos") return std::cos(x);
      if (op == "tan") return std::tan(x);
      if (op == "exp") return std::exp(x);
      if (op == "ln") return std::log(x);
      if (op == "sqrt") return std::sqrt(x);
      abort_with("parameter parser: unknown function " + std::string(op));
    }
    case Kind::power: return -eval_power(first);
    case Kind::id: {
      // The variable table holds pi only.
      const std::string_view name = first.string_view();
      if (name == "pi") return 3.141592653589793;
      throw Failure{{ParamError::Kind::Unbound, std::string(name)}};
    }
    default: abort_with("parameter parser: unexpected node under power");
  }
}

double eval(const Node& n) {
  switch (n.kind) {
    case Kind::exp: {
      double v = eval(child(n, 0));
      for (std::size_t i = 1; i + 1 < n.children.size(); i += 2) {
        const bool minus = child(n, i).string_view() == "-";
        const double t = eval(child(n, i + 1));
        v = minus ? v - t : v + t;
      }
      return v;
    }
    case Kind::term: {
      double v = eval(child(n, 0));
      for (std::size_t i = 1; i + 1 < n.children.size(); i += 2) {
        const bool divide = child(n, i).string_view() == "/";
        const double f = eval(child(n, i + 1));
        if (!divide) {
          v *= f;
        } else if (f == 0.0) {  // +0.0 and -0.0; a NaN divisor divides normally
          throw Failure{{ParamError::Kind::DivisionByZero, {}}};
        } else {
          v /= f;
        }
      }
      return v;
    }
    case Kind::factor: {
      // Left-associative: 2^3^2 is (2^3)^2.
      double v = eval(child(n, 0));
      for (std::size_t i = 1; i < n.children.size(); ++i) v = std::pow(v, eval(child(n, i)));
      return v;
    }
    case Kind::power: return eval_power(n);
    default: abort_with("parameter parser: unexpected node in expression");
  }
}

}  // namespace

std::string ParamError::message() const {
  switch (kind) {
    case Kind::DivisionByZero: return "DivisionByZero";
    case Kind::Parse:
    case Kind::Unbound: break;
  }
  return detail;
}

ParamResult evaluate_param(std::string_view text) {
  ParseState s;
  std::unique_ptr<Node> root;
  try {
    pegtl::memory_input<pegtl::tracking_mode::lazy> in(text.data(), text.size(), "");
    root = pegtl::parse_tree::parse<g::exp, Node, keep_node, pegtl::nothing, tree_control>(in, s);
  } catch (const TooDeep&) {
    return ParamError{ParamError::Kind::Parse, failure_report(text)};
  }
  if (!root) return ParamError{ParamError::Kind::Parse, failure_report(text)};
  try {
    return eval(child(*root, 0));
  } catch (const Failure& f) {
    return f.error;
  }
}

std::vector<double> evaluate_gate_params(Gate16 gate) {
  std::vector<double> out;
  for (const std::string& p : gate_params(gate)) {
    const ParamResult r = evaluate_param(p);
    if (!r) throw ValueFailure(r.error().message());
    out.push_back(r.value());
  }
  return out;
}

}  // namespace vk
