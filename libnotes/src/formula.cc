/*
 * Compiles formula text into a tree of FormulaNode and tests that tree against one note.
 * CompileFormula runs a recursive-descent Parser whose levels are, from loosest to tightest: |, &,
 * !, comparisons, + and -, * and /, unary sign, and : list concatenation, with literals, names,
 * calls and parentheses at the bottom. Fail records only the first error, with its code and
 * position. Formula::Matches walks the tree with Eval. Every value there is a list of texts,
 * numbers or times, and any TypeMismatch thrown on the way makes the formula false. Depth and
 * height limits bound the recursion of both parsing and evaluation.
 */
#include "formula.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "item_values.h"
#include "status.h"
#include "timedate.h"

namespace notes {

// ---- Values ----

namespace {

// A formula value: a list of one kind. Truth values are numbers 1 and 0.
struct Value {
  // Only the vector that matches kind ever holds elements, so size() and the operations read just
  // that one.
  enum Kind { kText, kNumber, kTime } kind = kText;
  std::vector<std::string> texts;
  std::vector<double> numbers;
  std::vector<TIMEDATE> times;

  size_t size() const {
    return kind == kText ? texts.size() : kind == kNumber ? numbers.size() : times.size();
  }
  static Value Text(std::string s) {
    Value v;
    v.texts.push_back(std::move(s));
    return v;
  }
  static Value Number(double d) {
    Value v;
    v.kind = kNumber;
    v.numbers.push_back(d);
    return v;
  }
  // Truth values are number lists, and Truth reads only their first element.
  static Value Bool(bool b) { return Number(b ? 1 : 0); }
  static Value Time(const TIMEDATE& t) {
    Value v;
    v.kind = kTime;
    v.times.push_back(t);
    return v;
  }
};

// A value of the wrong type for an operation: the formula is false.
struct TypeMismatch {};

// Only ASCII letters change. Bytes of 0x80 and above are left as they are, so non-ASCII letters
// keep their case.
std::string Upper(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return r;
}

bool Truth(const Value& v) {
  // A non-number, or an empty number list, is a type mismatch that makes the whole formula false.
  // Otherwise only element 0 counts, so the list 0:1 is false.
  if (v.kind != Value::kNumber || v.numbers.empty()) throw TypeMismatch();
  return v.numbers[0] != 0;
}

// -1, 0 or 1 for one pair of the same kind; texts without regard to case.
int ComparePair(const Value& a, size_t i, const Value& b, size_t j) {
  switch (a.kind) {
    case Value::kText: {
      // Both sides are lowered first, so "abc" and "ABC" compare equal.
      const int c = LowerAscii(a.texts[i]).compare(LowerAscii(b.texts[j]));
      return c < 0 ? -1 : c > 0;
    }
    case Value::kNumber:
      return a.numbers[i] < b.numbers[j] ? -1 : a.numbers[i] > b.numbers[j];
    case Value::kTime: {
      const uint64_t x = CompareKey(a.times[i]), y = CompareKey(b.times[j]);
      return x < y ? -1 : x > y;
    }
  }
  return 0;
}

}  // namespace

// ---- The tree ----

enum class Op { kConst, kItem, kConcat, kNeg, kNot, kAnd, kOr, kAdd, kSub, kMul, kDiv, kCmp, kCall };
enum class Cmp { kEq, kNe, kLt, kGt, kLe, kGe };
enum class Fun {
  kAll, kTrue, kFalse, kIf, kContains, kBegins, kEnds, kIsAvailable, kIsUnavailable,
  kIsMember, kElements, kLowerCase, kUpperCase, kTrim, kText, kTextToNumber, kCreated,
  kModified, kNow, kToday, kDate, kAdjust, kViewTitle, kDocumentUniqueID, kNoteID
};

// op decides which fields are used: constant for kConst, name for kItem, cmp for kCmp, fun and
// args for kCall, and args for the operators.
struct FormulaNode {
  Op op = Op::kConst;
  Cmp cmp = Cmp::kEq;
  Fun fun = Fun::kAll;
  Value constant;
  std::string name;
  std::vector<std::unique_ptr<FormulaNode>> args;
  int height = 1;  // bounds the recursion of evaluation and destruction
};

// The destructor is defaulted here, where FormulaNode is a complete type.
Formula::~Formula() = default;

namespace {

struct FunctionInfo {
  const char* name;
  Fun fun;
  int min_args, max_args;  // max -1: any odd count from min
};

// Lookup is by lowercase name without the @. For example, @If takes 3, 5, 7 or more arguments, and
// Call narrows @Date further to 1, 3 or 6.
const FunctionInfo kFunctions[] = {
    {"all", Fun::kAll, 0, 0},
    {"true", Fun::kTrue, 0, 0},
    {"false", Fun::kFalse, 0, 0},
    {"if", Fun::kIf, 3, -1},
    {"contains", Fun::kContains, 2, 2},
    {"begins", Fun::kBegins, 2, 2},
    {"ends", Fun::kEnds, 2, 2},
    {"isavailable", Fun::kIsAvailable, 1, 1},
    {"isunavailable", Fun::kIsUnavailable, 1, 1},
    {"ismember", Fun::kIsMember, 2, 2},
    {"elements", Fun::kElements, 1, 1},
    {"lowercase", Fun::kLowerCase, 1, 1},
    {"uppercase", Fun::kUpperCase, 1, 1},
    {"trim", Fun::kTrim, 1, 1},
    {"text", Fun::kText, 1, 1},
    {"texttonumber", Fun::kTextToNumber, 1, 1},
    {"created", Fun::kCreated, 0, 0},
    {"modified", Fun::kModified, 0, 0},
    {"now", Fun::kNow, 0, 0},
    {"today", Fun::kToday, 0, 0},
    {"date", Fun::kDate, 1, 6},
    {"adjust", Fun::kAdjust, 7, 7},
    {"viewtitle", Fun::kViewTitle, 0, 0},
    {"documentuniqueid", Fun::kDocumentUniqueID, 0, 0},
    {"noteid", Fun::kNoteID, 0, 0},
};

// kMaxDepth bounds parser recursion through parentheses, signs, ! and calls. kMaxHeight bounds
// tree height, which left-associative chains like 1+1+1+... grow without any nesting.
constexpr int kMaxDepth = 200;
constexpr int kMaxHeight = 400;

}  // namespace

// ---- Parsing ----

class Parser {
 public:
  // The text is held by reference, so it must outlive the parser.
  Parser(const std::string& text, CompileError* error) : text_(text), error_(error) {}

  // A leading SELECT keyword is skipped. Trailing semicolons are allowed, but any other token
  // after the expression is a syntax error. nodes is written only on success.
  std::unique_ptr<FormulaNode> Parse(size_t* nodes) {
    Next();
    if (token_ == kEnd) return Fail(kErrFormulaEmpty);
    // For example, SELECT Form = "Memo" parses as just the comparison.
    if (token_ == kName && LowerAscii(token_text_) == "select") {
      Next();
      if (token_ == kEnd) return Fail(kErrFormulaUnexpectedEnd);
    }
    auto root = Expression();
    if (!root) return nullptr;
    while (token_ == kSemicolon) Next();
    if (token_ != kEnd) return Fail(kErrFormulaSyntax);
    *nodes = nodes_;
    return root;
  }

 private:
  enum Token {
    kEnd, kNumber, kText, kName, kFunction, kLParen, kRParen, kSemicolon, kColon, kPlus,
    kMinus, kStar, kSlash, kAmp, kBar, kBang, kEq, kNe, kLt, kGt, kLe, kGe, kBad
  };

  // Only the first failure is kept, because error_->code starts at 0 and CompileFormula resets it.
  // Line and column count from 1 up to token_start_, so they mark the start of the failing token.
  // Each field is capped at 0xFFFF.
  std::unique_ptr<FormulaNode> Fail(STATUS code) {
    if (error_->code == 0) {
      error_->code = code;
      size_t line = 1, column = 1;
      for (size_t i = 0; i < token_start_ && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
          ++line;
          column = 1;
        } else {
          ++column;
        }
      }
      error_->line = WORD(std::min<size_t>(line, 0xFFFF));
      error_->column = WORD(std::min<size_t>(column, 0xFFFF));
      error_->offset = WORD(std::min<size_t>(token_start_, 0xFFFF));
      error_->length = WORD(std::min<size_t>(pos_ - token_start_, 0xFFFF));
    }
    return nullptr;
  }

  // Bytes of 0x80 and above count as name characters, so UTF-8 names come through whole.
  static bool NameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$' ||
           (unsigned char)c >= 0x80;
  }
  static bool NamePart(char c) { return NameStart(c) || (c >= '0' && c <= '9') || c == '.'; }

  void Next() {
    while (pos_ < text_.size() && std::strchr(" \t\r\n", text_[pos_]) && text_[pos_]) ++pos_;
    token_start_ = pos_;
    token_text_.clear();
    if (pos_ >= text_.size()) {
      token_ = kEnd;
      return;
    }
    const char c = text_[pos_];
    // After the first character has been taken: is the next one `second`?
    auto two = [&](char second) { return pos_ < text_.size() && text_[pos_] == second; };
    // A number starts with a digit, or with a dot followed by a digit. So ".5" is a number but a
    // lone "." is not.
    if ((c >= '0' && c <= '9') || (c == '.' && pos_ + 1 < text_.size() && text_[pos_ + 1] >= '0' &&
                                   text_[pos_ + 1] <= '9')) {
      size_t end = pos_;
      // Digits and dots are taken together, so "1.2.3" becomes one token, which Primary rejects
      // because strtod stops early.
      while (end < text_.size() && ((text_[end] >= '0' && text_[end] <= '9') || text_[end] == '.'))
        ++end;
      // An exponent is taken only when a digit follows the e or its sign. In "2e" the e is left to
      // start a name.
      if (end < text_.size() && (text_[end] == 'e' || text_[end] == 'E')) {
        size_t e = end + 1;
        if (e < text_.size() && (text_[e] == '+' || text_[e] == '-')) ++e;
        if (e < text_.size() && text_[e] >= '0' && text_[e] <= '9') {
          end = e;
          while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') ++end;
        }
      }
      token_text_ = text_.substr(pos_, end - pos_);
      pos_ = end;
      token_ = kNumber;
      return;
    }
    // Text sits in double quotes or in braces. Only double-quoted text has backslash escapes, each
    // keeping the next character as it is, so "a\"b" gives a"b.
    if (c == '"' || c == '{') {
      const char close = c == '"' ? '"' : '}';
      size_t i = pos_ + 1;
      for (;;) {
        // Reaching the end before the closing mark makes a kBad token covering the rest of the
        // text.
        if (i >= text_.size()) {
          pos_ = text_.size();
          token_ = kBad;
          bad_code_ = kErrFormulaUnterminatedText;
          return;
        }
        if (c == '"' && text_[i] == '\\' && i + 1 < text_.size()) {
          token_text_.push_back(text_[i + 1]);
          i += 2;
          continue;
        }
        if (text_[i] == close) break;
        token_text_.push_back(text_[i++]);
      }
      pos_ = i + 1;
      token_ = kText;
      return;
    }
    // A name starting with @ is a function. After the first character, a name may also hold digits
    // and dots.
    if (c == '@' || NameStart(c)) {
      size_t end = pos_ + 1;
      while (end < text_.size() && NamePart(text_[end])) ++end;
      token_text_ = text_.substr(pos_, end - pos_);
      pos_ = end;
      token_ = c == '@' ? kFunction : kName;
      return;
    }
    // Every remaining token is one character, or two for !=, <>, <= and >=.
    ++pos_;
    switch (c) {
      case '(': token_ = kLParen; return;
      case ')': token_ = kRParen; return;
      case ';': token_ = kSemicolon; return;
      case ':': token_ = kColon; return;
      case '+': token_ = kPlus; return;
      case '-': token_ = kMinus; return;
      case '*': token_ = kStar; return;
      case '/': token_ = kSlash; return;
      case '&': token_ = kAmp; return;
      case '|': token_ = kBar; return;
      case '=': token_ = kEq; return;
      case '!':
        // Both != and <> mean not equal.
        if (two('=')) {
          ++pos_;
          token_ = kNe;
        } else {
          token_ = kBang;
        }
        return;
      case '<':
        if (two('>')) { ++pos_; token_ = kNe; }
        else if (two('=')) { ++pos_; token_ = kLe; }
        else token_ = kLt;
        return;
      case '>':
        if (two('=')) { ++pos_; token_ = kGe; }
        else token_ = kGt;
        return;
      default:
        token_ = kBad;
        bad_code_ = kErrFormulaSyntax;
        return;
    }
  }

  // Every node made is counted in nodes_, which Parse reports on success.
  std::unique_ptr<FormulaNode> Node(Op op) {
    ++nodes_;
    auto n = std::make_unique<FormulaNode>();
    n->op = op;
    return n;
  }

  // Makes `child` an argument of `parent`; false when the tree grows too tall.
  bool Adopt(FormulaNode* parent, std::unique_ptr<FormulaNode> child) {
    // Height is updated before the limit check, so the check sees the new child.
    parent->height = std::max(parent->height, child->height + 1);
    parent->args.push_back(std::move(child));
    if (parent->height <= kMaxHeight) return true;
    Fail(kErrFormulaTooDeep);
    return false;
  }

  std::unique_ptr<FormulaNode> Binary(Op op, std::unique_ptr<FormulaNode> l,
                                      std::unique_ptr<FormulaNode> r) {
    auto n = Node(op);
    // On failure the half-built node is dropped, and Fail has already recorded the error.
    if (!Adopt(n.get(), std::move(l)) || !Adopt(n.get(), std::move(r))) return nullptr;
    return n;
  }

  // depth_ goes up on entry and comes down on every return path, Fail included.
  struct DepthGuard {
    explicit DepthGuard(int* d) : d_(d) { ++*d_; }
    ~DepthGuard() { --*d_; }
    int* d_;
  };

  // A left-associative chain of `operand`s joined by the operators that
  // `op_of` recognizes; it returns false for any other token.
  template <class OpOf>
  std::unique_ptr<FormulaNode> Chain(std::unique_ptr<FormulaNode> (Parser::*operand)(), OpOf op_of) {
    // The chain builds to the left, so "1-2-3" gives Sub(Sub(1,2),3). cmp is set on every node,
    // but only kCmp nodes read it.
    auto left = (this->*operand)();
    Op op = Op::kConst;
    Cmp cmp = Cmp::kEq;
    while (left && op_of(token_, &op, &cmp)) {
      Next();
      auto right = (this->*operand)();
      if (!right) return nullptr;
      left = Binary(op, std::move(left), std::move(right));
      // Binary returns null when the tree grows too tall, and that ends the loop.
      if (left) left->cmp = cmp;
    }
    return left;
  }

  // Only this level, !, unary signs and calls raise depth_. Nested parentheses and call arguments
  // come back through here.
  std::unique_ptr<FormulaNode> Expression() {
    DepthGuard guard(&depth_);
    if (depth_ > kMaxDepth) return Fail(kErrFormulaTooDeep);
    return Chain(&Parser::AndExpr, [](Token t, Op* op, Cmp*) {
      *op = Op::kOr;
      return t == kBar;
    });
  }

  std::unique_ptr<FormulaNode> AndExpr() {
    return Chain(&Parser::NotExpr, [](Token t, Op* op, Cmp*) {
      *op = Op::kAnd;
      return t == kAmp;
    });
  }

  // ! binds looser than comparisons, so !a = b means !(a = b).
  std::unique_ptr<FormulaNode> NotExpr() {
    if (token_ == kBang) {
      DepthGuard guard(&depth_);
      if (depth_ > kMaxDepth) return Fail(kErrFormulaTooDeep);
      Next();
      auto operand = NotExpr();
      if (!operand) return nullptr;
      auto n = Node(Op::kNot);
      if (!Adopt(n.get(), std::move(operand))) return nullptr;
      return n;
    }
    return Comparison();
  }

  std::unique_ptr<FormulaNode> Comparison() {
    return Chain(&Parser::Sum, [](Token t, Op* op, Cmp* cmp) {
      static const Cmp kCmps[] = {Cmp::kEq, Cmp::kNe, Cmp::kLt, Cmp::kGt, Cmp::kLe, Cmp::kGe};
      // This relies on kEq to kGe being consecutive and in the same order as kCmps. Chained
      // comparisons nest, so a < b < c compares the truth value of a < b with c.
      if (t < kEq || t > kGe) return false;
      *op = Op::kCmp;
      *cmp = kCmps[t - kEq];
      return true;
    });
  }

  std::unique_ptr<FormulaNode> Sum() {
    return Chain(&Parser::Product, [](Token t, Op* op, Cmp*) {
      *op = t == kPlus ? Op::kAdd : Op::kSub;
      return t == kPlus || t == kMinus;
    });
  }

  std::unique_ptr<FormulaNode> Product() {
    return Chain(&Parser::Unary, [](Token t, Op* op, Cmp*) {
      *op = t == kStar ? Op::kMul : Op::kDiv;
      return t == kStar || t == kSlash;
    });
  }

  // A leading + makes no node. Each sign recurses, so the depth guard bounds runs like "----1".
  std::unique_ptr<FormulaNode> Unary() {
    if (token_ == kMinus || token_ == kPlus) {
      DepthGuard guard(&depth_);
      if (depth_ > kMaxDepth) return Fail(kErrFormulaTooDeep);
      const bool negate = token_ == kMinus;
      Next();
      auto operand = Unary();
      if (!operand || !negate) return operand;
      auto n = Node(Op::kNeg);
      if (!Adopt(n.get(), std::move(operand))) return nullptr;
      return n;
    }
    return ListExpr();
  }

  // Concatenation binds tighter than a sign, so -1:2 negates the whole list 1:2.
  std::unique_ptr<FormulaNode> ListExpr() {
    return Chain(&Parser::Primary, [](Token t, Op* op, Cmp*) {
      *op = Op::kConcat;
      return t == kColon;
    });
  }

  std::unique_ptr<FormulaNode> Primary() {
    switch (token_) {
      case kNumber: {
        char* end = nullptr;
        const double d = std::strtod(token_text_.c_str(), &end);
        // strtod must use the whole token and give a finite value. For example, "1e999" overflows
        // to infinity and is rejected.
        if (!end || *end || !std::isfinite(d)) return Fail(kErrFormulaBadNumber);
        auto n = Node(Op::kConst);
        n->constant = Value::Number(d);
        Next();
        return n;
      }
      case kText: {
        auto n = Node(Op::kConst);
        n->constant = Value::Text(token_text_);
        Next();
        return n;
      }
      // A bare name refers to an item and is looked up only when the formula is evaluated.
      case kName: {
        auto n = Node(Op::kItem);
        n->name = token_text_;
        Next();
        return n;
      }
      case kFunction:
        return Call();
      case kLParen: {
        Next();
        auto inner = Expression();
        if (!inner) return nullptr;
        if (token_ != kRParen) return Fail(token_ == kEnd ? kErrFormulaUnexpectedEnd : kErrFormulaSyntax);
        Next();
        return inner;
      }
      case kEnd:
        return Fail(kErrFormulaUnexpectedEnd);
      case kBad:
        return Fail(bad_code_);
      default:
        return Fail(kErrFormulaSyntax);
    }
  }

  std::unique_ptr<FormulaNode> Call() {
    // substr(1) drops the @. With LowerAscii, "@IF" and "@if" find the same entry.
    const std::string name = LowerAscii(token_text_.substr(1));
    const FunctionInfo* info = nullptr;
    for (const auto& f : kFunctions)
      if (name == f.name) info = &f;
    if (!info) return Fail(kErrFormulaUnknownFunction);
    const size_t call_start = token_start_;
    Next();
    auto n = Node(Op::kCall);
    n->fun = info->fun;
    // A call without parentheses has no arguments, so "@True" and "@True()" are the same.
    if (token_ == kLParen) {
      DepthGuard guard(&depth_);
      if (depth_ > kMaxDepth) return Fail(kErrFormulaTooDeep);
      Next();
      if (token_ != kRParen) {
        for (;;) {
          // Arguments to @IsAvailable and @IsUnavailable must start with a name token, since
          // evaluation reads args[0]->name.
          if ((info->fun == Fun::kIsAvailable || info->fun == Fun::kIsUnavailable) &&
              token_ != kName)
            return Fail(kErrFormulaSyntax);
          auto arg = Expression();
          if (!arg) return nullptr;
          if (!Adopt(n.get(), std::move(arg))) return nullptr;
          if (token_ == kSemicolon) {
            Next();
            continue;
          }
          if (token_ == kRParen) break;
          return Fail(token_ == kEnd ? kErrFormulaUnexpectedEnd : kErrFormulaSyntax);
        }
      }
      Next();
    }
    const int count = int(n->args.size());
    // A max_args of -1 means any odd count at or above min. @Date accepts only 1, 3 or 6 within
    // its range of 1 to 6.
    const bool ok = info->max_args < 0
                        ? count >= info->min_args && count % 2 == 1
                        : count >= info->min_args && count <= info->max_args &&
                              !(info->fun == Fun::kDate && count != 1 && count != 3 && count != 6);
    if (!ok) {
      // The error position moves back to the @name, so offset and length cover the whole call.
      token_start_ = call_start;
      return Fail(kErrFormulaArguments);
    }
    return n;
  }

  const std::string& text_;
  CompileError* error_;
  size_t pos_ = 0, token_start_ = 0, nodes_ = 0;
  Token token_ = kEnd;
  STATUS bad_code_ = kErrFormulaSyntax;
  std::string token_text_;
  int depth_ = 0;
};

struct CompileAccess {
  // A Formula is built from a parsed tree here, and its root is read back here for evaluation.
  static std::shared_ptr<const Formula> Make(std::unique_ptr<FormulaNode> root, size_t nodes) {
    auto f = std::make_shared<Formula>();
    f->root_ = std::move(root);
    f->node_count_ = nodes;
    return f;
  }
  static const FormulaNode* Root(const Formula& f) { return f.root_.get(); }
};

std::shared_ptr<const Formula> CompileFormula(const std::string& text, CompileError* error) {
  *error = CompileError();
  Parser parser(text, error);
  size_t nodes = 0;
  auto root = parser.Parse(&nodes);
  if (!root) return nullptr;
  return CompileAccess::Make(std::move(root), nodes);
}

// ---- Evaluation ----

namespace {

// Both fields are references and are valid only for one Matches call.
struct Context {
  const OpenNote& note;
  const std::string& view_title;
};

// An item as a formula value: a missing item, or one of another type, is the
// empty text; a damaged one is the wrong type.
Value ItemValue(const OpenNote& note, const std::string& name) {
  const int index = note.FindItem(name.data(), name.size(), -1);
  // A missing item reads as empty text, so Form = "" is true for a note without Form.
  if (index < 0) return Value::Text("");
  ItemValues values;
  if (!DecodeItemValues(note.items()[size_t(index)], &values)) throw TypeMismatch();
  Value v;
  switch (values.kind) {
    case ItemValues::kNone:
      return Value::Text("");
    case ItemValues::kText:
      v.texts = std::move(values.texts);
      // An empty text list becomes one empty text, so its size stays above zero.
      if (v.texts.empty()) v.texts.push_back("");  // an empty text list
      return v;
    case ItemValues::kNumber:
      v.kind = Value::kNumber;
      v.numbers = std::move(values.numbers);
      break;
    case ItemValues::kTime:
      v.kind = Value::kTime;
      v.times = std::move(values.times);
      break;
  }
  // Empty number or time lists are mismatches, because At and Truth need at least one element.
  if (v.size() == 0) throw TypeMismatch();
  return v;
}

Value Eval(const FormulaNode& node, const Context& ctx);

const std::vector<std::string>& Texts(const Value& v) {
  if (v.kind != Value::kText) throw TypeMismatch();
  return v.texts;
}

// Element i of a list operand, the last one standing in for missing ones.
template <class T>
const T& At(const std::vector<T>& list, size_t i) {
  // The list must not be empty, since size() - 1 would wrap around. For example, 1:2:3 + 10 gives
  // 11:12:13, with 10 reused at indexes 1 and 2.
  return list[std::min(i, list.size() - 1)];
}

Value Arithmetic(Op op, const Value& a, const Value& b) {
  // The result is as long as the longer operand.
  const size_t n = std::max(a.size(), b.size());
  if (a.size() == 0 || b.size() == 0) throw TypeMismatch();
  Value r;
  // Texts join, element by element, only under +.
  if (a.kind == Value::kText && b.kind == Value::kText && op == Op::kAdd) {
    for (size_t i = 0; i < n; ++i) r.texts.push_back(At(a.texts, i) + At(b.texts, i));
    return r;
  }
  if (a.kind == Value::kNumber && b.kind == Value::kNumber) {
    r.kind = Value::kNumber;
    for (size_t i = 0; i < n; ++i) {
      const double x = At(a.numbers, i), y = At(b.numbers, i);
      double z;
      switch (op) {
        case Op::kAdd: z = x + y; break;
        case Op::kSub: z = x - y; break;
        case Op::kMul: z = x * y; break;
        default:
          // Division by zero makes the formula false rather than giving infinity.
          if (y == 0) throw TypeMismatch();
          z = x / y;
      }
      r.numbers.push_back(z);
    }
    return r;
  }
  if (a.kind == Value::kTime && b.kind == Value::kNumber && (op == Op::kAdd || op == Op::kSub)) {
    r.kind = Value::kTime;
    for (size_t i = 0; i < n; ++i) {
      const double s = At(b.numbers, i);
      // The number counts seconds. The int64_t cast drops fractions, so 1.9 adds 1 second.
      if (!(s >= -1e11 && s <= 1e11)) throw TypeMismatch();  // about 3,000 years
      r.times.push_back(AddSeconds(At(a.times, i), int64_t(op == Op::kAdd ? s : -s)));
    }
    return r;
  }
  if (a.kind == Value::kTime && b.kind == Value::kTime && op == Op::kSub) {
    r.kind = Value::kNumber;
    for (size_t i = 0; i < n; ++i) {
      // After normalizing through CompareKey, Innards[1] counts days of 86400 seconds and
      // Innards[0] is divided as hundredths. For example, the same day with 150 and 50 gives 1
      // second.
      const TIMEDATE x = FromTimeKey(CompareKey(At(a.times, i)));
      const TIMEDATE y = FromTimeKey(CompareKey(At(b.times, i)));
      r.numbers.push_back((double(x.Innards[1]) - double(y.Innards[1])) * 86400.0 +
                          (double(x.Innards[0]) - double(y.Innards[0])) / 100.0);
    }
    return r;
  }
  throw TypeMismatch();
}

bool Compare(Cmp cmp, const Value& a, const Value& b) {
  // Kinds must match, and the result is true when any pair across the two lists meets the test. So
  // 1:2 = 2 is true, and so is 1:2 != 1.
  if (a.kind != b.kind) throw TypeMismatch();
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < b.size(); ++j) {
      const int c = ComparePair(a, i, b, j);
      bool t = false;
      switch (cmp) {
        case Cmp::kEq: t = c == 0; break;
        case Cmp::kNe: t = c != 0; break;
        case Cmp::kLt: t = c < 0; break;
        case Cmp::kGt: t = c > 0; break;
        case Cmp::kLe: t = c <= 0; break;
        case Cmp::kGe: t = c >= 0; break;
      }
      if (t) return true;
    }
  return false;
}

std::string NumberText(double d) {
  char buf[64];
  // Fifteen significant digits: 0.1 gives "0.1" and 1e20 gives "1e+20".
  std::snprintf(buf, sizeof buf, "%.15g", d);
  return buf;
}

// Leading and trailing spaces go, and inner runs shrink to one, so "  a   b " gives "a b". Only
// the space character counts.
std::string TrimText(const std::string& s) {
  std::string r;
  bool space = false;
  for (char c : s) {
    if (c == ' ') {
      space = !r.empty();
      continue;
    }
    if (space) r.push_back(' ');
    space = false;
    r.push_back(c);
  }
  return r;
}

// The result is the current time as whole seconds after 1970-01-01 00:00.
TIMEDATE Now() {
  const std::time_t t = std::time(nullptr);
  TIMEDATE epoch;
  MakeTime(1970, 1, 1, 0, 0, 0, 0, &epoch);
  return AddSeconds(epoch, int64_t(t));
}

// A whole-number argument; numbers beyond what a date can use are the wrong type.
int IntArg(const FormulaNode& n, size_t i, const Context& ctx) {
  const Value v = Eval(*n.args[i], ctx);
  if (v.kind != Value::kNumber || v.numbers.empty()) throw TypeMismatch();
  const double d = v.numbers[0];
  // The value is range-checked, then cut toward zero, so 2.9 gives 2 and -2.9 gives -2.
  if (!(d >= -1e7 && d <= 1e7)) throw TypeMismatch();
  return int(d);
}

Value Call(const FormulaNode& n, const Context& ctx) {
  auto arg = [&](size_t i) { return Eval(*n.args[i], ctx); };
  switch (n.fun) {
    case Fun::kAll:
    // @All and @True are both true.
    case Fun::kTrue: return Value::Bool(true);
    case Fun::kFalse: return Value::Bool(false);
    case Fun::kIf: {
      // Arguments come as condition and value pairs, then a final else, and only the chosen branch
      // is evaluated. For example, @If(c1; v1; c2; v2; v3) with c1 false and c2 true gives v2.
      for (size_t i = 0; i + 1 < n.args.size(); i += 2)
        if (Truth(arg(i))) return arg(i + 1);
      return arg(n.args.size() - 1);
    }
    case Fun::kContains:
    case Fun::kBegins:
    case Fun::kEnds: {
      const Value a = arg(0), b = arg(1);
      // Both sides must be text, and the result is true when any pair matches. Unlike comparisons,
      // these tests are case-sensitive.
      for (const auto& s : Texts(a))
        for (const auto& sub : Texts(b)) {
          bool t;
          if (n.fun == Fun::kContains) t = s.find(sub) != std::string::npos;
          else if (n.fun == Fun::kBegins) t = s.compare(0, sub.size(), sub) == 0 && s.size() >= sub.size();
          else t = s.size() >= sub.size() && s.compare(s.size() - sub.size(), sub.size(), sub) == 0;
          if (t) return Value::Bool(true);
        }
      return Value::Bool(false);
    }
    case Fun::kIsAvailable:
    case Fun::kIsUnavailable: {
      const std::string& name = n.args[0]->name;
      const bool present = ctx.note.FindItem(name.data(), name.size(), -1) >= 0;
      return Value::Bool(present == (n.fun == Fun::kIsAvailable));
    }
    case Fun::kIsMember: {
      const Value a = arg(0), b = arg(1);
      // The result is true when every element of the first list appears in the second, with exact
      // case.
      for (const auto& s : Texts(a))
        if (std::find(Texts(b).begin(), Texts(b).end(), s) == Texts(b).end())
          return Value::Bool(false);
      return Value::Bool(true);
    }
    case Fun::kElements: {
      const Value a = arg(0);
      // A single empty text counts as zero elements, which is also how a missing item reads.
      if (a.kind == Value::kText && a.texts.size() == 1 && a.texts[0].empty())
        return Value::Number(0);
      return Value::Number(double(a.size()));
    }
    case Fun::kLowerCase:
    case Fun::kUpperCase: {
      Value a = arg(0);
      // This call is only a check: a non-text value throws.
      Texts(a);
      for (auto& s : a.texts) s = n.fun == Fun::kLowerCase ? LowerAscii(s) : Upper(s);
      return a;
    }
    case Fun::kTrim: {
      const Value a = arg(0);
      Value r;
      for (const auto& s : Texts(a)) {
        std::string t = TrimText(s);
        // Elements that trim to nothing are dropped from lists with several elements. A
        // one-element list keeps its empty result.
        if (!t.empty() || a.texts.size() == 1) r.texts.push_back(t);
      }
      if (r.texts.empty()) r.texts.push_back("");
      return r;
    }
    case Fun::kText: {
      const Value a = arg(0);
      Value r;
      for (size_t i = 0; i < a.size(); ++i)
        r.texts.push_back(a.kind == Value::kText     ? a.texts[i]
                          : a.kind == Value::kNumber ? NumberText(a.numbers[i])
                                                     : FormatTime(a.times[i]));
      return r;
    }
    case Fun::kTextToNumber: {
      const Value a = arg(0);
      Value r;
      r.kind = Value::kNumber;
      for (const auto& s : Texts(a)) {
        char* end = nullptr;
        const double d = std::strtod(s.c_str(), &end);
        // strtod must use the whole text, so "12abc" and "" are mismatches.
        if (s.empty() || (end && *end)) throw TypeMismatch();
        r.numbers.push_back(d);
      }
      return r;
    }
    // The creation time is the Note half of the UNID.
    case Fun::kCreated: return Value::Time(ctx.note.header().unid.Note);
    case Fun::kModified: return Value::Time(ctx.note.header().modified);
    case Fun::kNow: return Value::Time(Now());
    case Fun::kToday: {
      TIMEDATE t = Now();
      // Setting Innards[0] to TIMEDATE_NONE leaves a date with no time.
      t.Innards[0] = TIMEDATE_NONE;
      return Value::Time(t);
    }
    case Fun::kDate: {
      // One argument strips the time from each element of a time list. Three give a date only, and
      // six give a date with a time.
      if (n.args.size() == 1) {
        Value a = arg(0);
        if (a.kind != Value::kTime) throw TypeMismatch();
        for (auto& t : a.times) t.Innards[0] = TIMEDATE_NONE;
        return a;
      }
      int p[6] = {0, 0, 0, 0, 0, 0};
      for (size_t i = 0; i < n.args.size(); ++i) p[i] = IntArg(n, i, ctx);
      TIMEDATE t;
      if (!MakeTime(p[0], p[1], p[2], p[3], p[4], p[5], 0, &t)) throw TypeMismatch();
      if (n.args.size() == 3) t.Innards[0] = TIMEDATE_NONE;
      return Value::Time(t);
    }
    // The first argument is adjusted by years, months, days, hours, minutes and seconds. Years and
    // months move the calendar month, keeping the day number, and days are then counted forward.
    // So January 31 plus 1 month gives February 1 plus 30 days: March 3, or March 2 in a leap
    // year.
    case Fun::kAdjust: {
      Value a = arg(0);
      if (a.kind != Value::kTime) throw TypeMismatch();
      int d[6];
      for (size_t i = 0; i < 6; ++i) d[i] = IntArg(n, i + 1, ctx);
      for (auto& t : a.times) {
        // A value with no date cannot be adjusted.
        if (t.Innards[1] == TIMEDATE_NONE) throw TypeMismatch();
        int64_t y;
        unsigned m, day;
        CivilFromDays(int64_t(t.Innards[1]) - kJulianDay1970, &y, &m, &day);
        int64_t months = y * 12 + (m - 1) + d[0] * 12 + d[1];
        y = months / 12;
        m = unsigned(months % 12) + 1;
        const int64_t days = DaysFromCivil(y, m, 1) + (day - 1) + d[2];
        TIMEDATE r;
        r.Innards[1] = DWORD(days + kJulianDay1970);
        r.Innards[0] = t.Innards[0];
        // Hour, minute and second shifts apply only when the value has a time. A date-only value
        // ignores them.
        if (t.Innards[0] != TIMEDATE_NONE)
          r = AddSeconds(r, int64_t(d[3]) * 3600 + int64_t(d[4]) * 60 + d[5]);
        t = r;
      }
      return a;
    }
    case Fun::kViewTitle: return Value::Text(ctx.view_title);
    case Fun::kDocumentUniqueID: {
      const UNID& u = ctx.note.header().unid;
      char text[33];
      // The result is 32 lowercase hex digits: Note then File, each with its high word first.
      std::snprintf(text, sizeof text, "%08x%08x%08x%08x", u.Note.Innards[1], u.Note.Innards[0],
                    u.File.Innards[1], u.File.Innards[0]);
      return Value::Text(text);
    }
    case Fun::kNoteID: {
      char text[16];
      // "NT" comes before the ID in eight uppercase hex digits, so ID 255 gives NT000000FF.
      std::snprintf(text, sizeof text, "NT%08X", unsigned(ctx.note.header().id));
      return Value::Text(text);
    }
  }
  throw TypeMismatch();
}

Value Eval(const FormulaNode& node, const Context& ctx) {
  switch (node.op) {
    case Op::kConst: return node.constant;
    case Op::kItem: return ItemValue(ctx.note, node.name);
    case Op::kConcat: {
      // Both sides must be the same kind. Appending all three vectors is harmless, since only the
      // matching one has elements.
      Value a = Eval(*node.args[0], ctx);
      const Value b = Eval(*node.args[1], ctx);
      if (a.kind != b.kind) throw TypeMismatch();
      a.texts.insert(a.texts.end(), b.texts.begin(), b.texts.end());
      a.numbers.insert(a.numbers.end(), b.numbers.begin(), b.numbers.end());
      a.times.insert(a.times.end(), b.times.begin(), b.times.end());
      return a;
    }
    case Op::kNeg: {
      Value a = Eval(*node.args[0], ctx);
      if (a.kind != Value::kNumber) throw TypeMismatch();
      for (double& d : a.numbers) d = -d;
      return a;
    }
    case Op::kNot: return Value::Bool(!Truth(Eval(*node.args[0], ctx)));
    case Op::kAnd:
      // && and || short-circuit, so the right side is not evaluated, and cannot throw, when the
      // left side decides.
      return Value::Bool(Truth(Eval(*node.args[0], ctx)) && Truth(Eval(*node.args[1], ctx)));
    case Op::kOr:
      return Value::Bool(Truth(Eval(*node.args[0], ctx)) || Truth(Eval(*node.args[1], ctx)));
    case Op::kAdd:
    case Op::kSub:
    case Op::kMul:
    case Op::kDiv:
      return Arithmetic(node.op, Eval(*node.args[0], ctx), Eval(*node.args[1], ctx));
    case Op::kCmp:
      return Value::Bool(Compare(node.cmp, Eval(*node.args[0], ctx), Eval(*node.args[1], ctx)));
    case Op::kCall: return Call(node, ctx);
  }
  throw TypeMismatch();
}

}  // namespace

// A TypeMismatch anywhere in evaluation makes the note not match. A formula whose result is not a
// number, such as a bare text, is false too.
bool Formula::Matches(const OpenNote& note, const std::string& view_title) const {
  try {
    return Truth(Eval(*CompileAccess::Root(*this), Context{note, view_title}));
  } catch (const TypeMismatch&) {
    return false;
  }
}

}  // namespace notes
