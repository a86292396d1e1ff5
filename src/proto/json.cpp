/*
 * Writes and reads JSON text without building a tree: Writer appends straight to one string, and
 * Reader moves a position through the text as its caller asks for values. Reader keeps the first
 * error, after which its reading methods return false, so a caller may chain calls and check once.
 * An object or array is opened, then stepped through with next_key or next_element until that
 * returns false, which means either the closing bracket or an error. Skipped values pass through
 * the same scanners as values that are read, so unknown members must be well formed too.
 */
#include "proto/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/text.hpp"

namespace ostrand::json {

// ---- Formatting ---------------------------------------------------------------------------

void append_f64(std::string& out, double v) {
    // JSON has no notation for infinity or NaN, so both become null, which read_f64 does not take
    // back as a number.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Negative zero compares equal to 0, so only signbit can keep its sign.
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits, then our own layout around them.
    char buf[64];
    // Scientific form separates the digits from the exponent: 1234.5 comes out as 1.2345e+03,
    // which gives digits "12345" and k = 3, the power of ten of the first digit.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    if (s.front() == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    std::size_t e = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e))
        if (c != '.') digits += c;
    int k = 0;
    // from_chars takes a minus sign but not a plus, so a plus is stepped over.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), k);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int n = static_cast<int>(digits.size());
    // Plain layout serves 1e-5 up to just below 1e16. With digits "12" and k = -4 the result is
    // 0.00012; "15" and k = 3 give 1500.0; "125" and k = 1 give 12.5. Beyond that range an
    // exponent is written, as in 1.5e-7 or 1e+16. Each form holds a point or an e, so scan_number
    // does not take it for an integer when it is read back.
    if (k >= -5 && k <= 15) {
        if (k < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-k - 1), '0');
            out += digits;
        } else if (k + 1 >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(k + 1 - n), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(k + 1));
            out += '.';
            out.append(digits, static_cast<std::size_t>(k + 1));
        }
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += k < 0 ? '-' : '+';
        out += std::to_string(k < 0 ? -k : k);
    }
}

std::string format_f64(double v) {
    std::string s;
    append_f64(s, v);
    return s;
}

void append_string(std::string& out, std::string_view v) {
    static constexpr char hexd[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < v.size()) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        if (c >= 0x80) {
            // A byte that starts no valid sequence is replaced by U+FFFD, and scanning resumes at
            // the very next byte, so one damaged sequence can yield several replacements.
            std::size_t n = utf8_sequence(v.substr(i)).length;
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(v.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hexd[c >> 4];
                out += hexd[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
}

// ---- Writer -------------------------------------------------------------------------------

void Writer::newline_indent() {
    // Two spaces for each container still open, so the stack must already be pushed or popped for
    // the line being started.
    out_ += '\n';
    out_.append(has_items_.size() * 2, ' ');
}

// Puts the separator in front of a value or key. A value that follows its key gets none, since
// key() has already placed the comma and the colon; a value outside any container gets none
// either.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_items_.empty()) return;
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    if (pretty_) newline_indent();
}

void Writer::open(char c) {
    // Must come before the push: it marks the enclosing container as having an item, while the new
    // entry starts out empty.
    before_value();
    out_ += c;
    has_items_.push_back(false);
}

void Writer::close(char c) {
    // Read before the pop, so that an empty container stays {} or [] even in pretty mode. The
    // indent comes after the pop, which lines the bracket up with the line that opened it. A
    // container must be open here, and its kind is not checked against c.
    bool had = has_items_.back();
    has_items_.pop_back();
    if (pretty_ && had) newline_indent();
    out_ += c;
}

void Writer::key(std::string_view name) {
    before_value();
    append_string(out_, name);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void Writer::null() {
    before_value();
    out_ += "null";
}
void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}
void Writer::u64(std::uint64_t v) {
    before_value();
    // 24 bytes are enough: the largest 64-bit value has 20 digits.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}
void Writer::i64(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}
void Writer::f64(double v) {
    before_value();
    append_f64(out_, v);
}
void Writer::string(std::string_view v) {
    before_value();
    append_string(out_, v);
}
// The text goes in unchecked and without new indentation, so the caller must pass exactly one
// complete JSON value.
void Writer::raw(std::string_view json) {
    before_value();
    out_ += json;
}

// ---- Reader -------------------------------------------------------------------------------

namespace {
// Bounds the nesting, and with it the recursion of skip_value, which calls itself once per level:
// with 128 containers open, the next one is refused.
constexpr std::size_t kMaxDepth = 128;
}

bool Reader::fail_at(std::size_t consumed, std::string message) {
    if (error_) return false;
    consumed = std::min(consumed, text_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    message += " at line ";
    message += std::to_string(line);
    message += " column ";
    message += std::to_string(consumed - line_start);
    error_ = std::move(message);
    return false;
}

bool Reader::fail(std::string message) { return fail_at(pos_, std::move(message)); }
// Counts the byte at pos_ as consumed, so the column names the offending byte itself and not the
// one before it.
bool Reader::fail_peek(std::string message) { return fail_at(pos_ + 1, std::move(message)); }

bool Reader::eof_error() {
    // The innermost open container decides the wording.
    if (containers_.empty()) return fail("EOF while parsing a value");
    return fail(containers_.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
}

void Reader::skip_ws() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++pos_;
    }
}

// Skips white space but consumes nothing of the value, so it can be called repeatedly. It judges
// by the first byte alone: True means only that a t was seen, and expect_ident still has to match
// the rest.
Reader::Kind Reader::peek() {
    skip_ws();
    if (pos_ >= text_.size()) return Kind::End;
    switch (text_[pos_]) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't': return Kind::True;
    case 'f': return Kind::False;
    case 'n': return Kind::Null;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Kind::Number;
    default: return Kind::Invalid;
    }
}

bool Reader::expect_ident(std::string_view rest) {
    // The first letter was already looked at; consume it and match the rest.
    ++pos_;
    for (char c : rest) {
        if (pos_ >= text_.size()) return fail("EOF while parsing a value");
        if (text_[pos_] != c) return fail_peek("expected ident");
        ++pos_;
    }
    return true;
}

// Expects pos_ on the opening quote. With a null out the string is checked in full but not stored,
// which is how skip_value uses it. Text is appended piece by piece, so after a failure out may
// hold the beginning of the string.
bool Reader::parse_string(std::string* out) {
    ++pos_;  // opening quote
    if (out) out->clear();
    for (;;) {
        std::size_t start = pos_;
        while (pos_ < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[pos_]);
            // Plain ASCII is copied in whole runs; the scan stops only at bytes that need a
            // decision: the end quote, an escape, a control character or the start of a multi-byte
            // sequence.
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++pos_;
        }
        if (out) out->append(text_.substr(start, pos_ - start));
        if (pos_ >= text_.size()) return fail("EOF while parsing a string");
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c < 0x20) return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
        if (c >= 0x80) {
            std::size_t n = utf8_sequence(text_.substr(pos_)).length;
            if (n == 0) return fail_peek("invalid unicode code point");
            if (out) out->append(text_.substr(pos_, n));
            pos_ += n;
            continue;
        }
        // Escape.
        ++pos_;
        if (pos_ >= text_.size()) return fail("EOF while parsing a string");
        char e = text_[pos_++];
        auto put = [&](char ch) {
            if (out) *out += ch;
        };
        switch (e) {
        case '"': put('"'); break;
        case '\\': put('\\'); break;
        case '/': put('/'); break;
        case 'b': put('\b'); break;
        case 'f': put('\f'); break;
        case 'n': put('\n'); break;
        case 'r': put('\r'); break;
        case 't': put('\t'); break;
        case 'u': {
            // Reads exactly four hex digits in either case and leaves pos_ after them.
            auto hex4 = [&](std::uint32_t& v) {
                v = 0;
                for (int i = 0; i < 4; ++i) {
                    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
                    char h = text_[pos_];
                    int d = (h >= '0' && h <= '9')   ? h - '0'
                            : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                            : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                     : -1;
                    if (d < 0) return fail_peek("invalid escape");
                    v = v * 16 + static_cast<std::uint32_t>(d);
                    ++pos_;
                }
                return true;
            };
            std::uint32_t cp = 0;
            if (!hex4(cp)) return false;
            // UTF-16 surrogates are not characters on their own: a low half may not come first,
            // and a high half must be followed at once by an escaped low half.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
                    return fail_peek("unexpected end of hex escape");
                }
                pos_ += 2;
                std::uint32_t lo = 0;
                if (!hex4(lo)) return false;
                if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            if (out) append_utf8(*out, cp);
            break;
        }
        default: return fail("invalid escape");
        }
    }
}

// Checks the number against the JSON grammar without computing its value, and returns its text as
// a view into the input. It expects pos_ on a minus sign or digit, as peek() found it. A fraction
// or an exponent clears integral, so 1.0 and 1e3 do not count as integers even though their values
// are whole.
bool Reader::scan_number(std::string_view& token, bool& integral) {
    std::size_t start = pos_;
    integral = true;
    auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (text_[pos_] == '-') ++pos_;
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    if (text_[pos_] == '0') {
        ++pos_;
        // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
        if (digit()) return fail_peek("invalid number");
    } else if (digit()) {
        while (digit()) ++pos_;
    } else {
        return fail_peek("invalid number");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        integral = false;
        ++pos_;
        if (pos_ >= text_.size()) return fail("EOF while parsing a value");
        if (!digit()) return fail_peek("invalid number");
        while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        integral = false;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= text_.size()) return fail("EOF while parsing a value");
        if (!digit()) return fail_peek("invalid number");
        while (digit()) ++pos_;
    }
    token = text_.substr(start, pos_ - start);
    return true;
}

namespace {

// Exact conversion of a JSON number token to a double; false when it overflows.
bool token_to_double(std::string_view t, double& v) {
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec == std::errc()) return true;
    // The same error code stands for too large and too small, so the code below tells them apart
    // by the decimal exponent of the value.
    if (r.ec != std::errc::result_out_of_range) return false;
    // Out of range: overflow is an error, underflow reads as zero.
    std::string_view m = t;
    bool neg = !m.empty() && m.front() == '-';
    if (neg) m.remove_prefix(1);
    std::size_t epos = m.find_first_of("eE");
    long long exp = 0;
    if (epos != std::string_view::npos) {
        std::string_view es = m.substr(epos + 1);
        bool eneg = !es.empty() && es.front() == '-';
        if (!es.empty() && (es.front() == '-' || es.front() == '+')) es.remove_prefix(1);
        for (char c : es) {
            exp = exp * 10 + (c - '0');
            // Stops early so that a very long exponent cannot overflow exp; by then it is far
            // outside the range of a double.
            if (exp > 1000000) break;
        }
        if (eneg) exp = -exp;
        m = m.substr(0, epos);
    }
    // Decimal exponent of the first non-zero digit.
    long long lead = 0;
    std::size_t dot = m.find('.');
    std::size_t int_len = dot == std::string_view::npos ? m.size() : dot;
    std::size_t first_nz = m.find_first_of("123456789");
    if (first_nz == std::string_view::npos) {
        v = neg ? -0.0 : 0.0;
        return true;
    }
    // For 123.4 the first non-zero digit is at 0 and int_len is 3, so lead is 2. For 0.0012 it is
    // at 4 and int_len is 1, so lead is -3, as in 1.2e-3.
    lead = first_nz < int_len ? static_cast<long long>(int_len - first_nz - 1)
                              : -static_cast<long long>(first_nz - int_len);
    // The value is already known to be out of range, so the sign of the sum is enough: 12e400
    // gives 1 + 400 and is refused, while 0.0012e-400 gives -3 - 400 and reads as zero with its
    // sign kept.
    if (lead + exp > 0) return false;
    v = neg ? -0.0 : 0.0;
    return true;
}

}  // namespace

// Names the next value for a type error and consumes it, so the reported position lies after the
// value. If the value is itself malformed, the error is set and the empty text returned means
// nothing.
std::string Reader::describe_and_skip() {
    Kind k = peek();
    std::size_t start = pos_;
    switch (k) {
    case Kind::String: {
        std::string s;
        if (!parse_string(&s)) return {};
        std::string d = "string ";
        append_string(d, s);
        return d;
    }
    case Kind::Number: {
        std::string_view tok;
        bool integral = false;
        if (!scan_number(tok, integral)) return {};
        if (integral) return "integer `" + std::string(tok) + "`";
        double v = 0;
        if (!token_to_double(tok, v)) {
            fail("number out of range");
            return {};
        }
        return "floating point `" + format_f64(v) + "`";
    }
    case Kind::True:
        if (!expect_ident("rue")) return {};
        return "boolean `true`";
    case Kind::False:
        if (!expect_ident("alse")) return {};
        return "boolean `false`";
    case Kind::Null:
        if (!expect_ident("ull")) return {};
        return "null";
    case Kind::Object:
        if (!skip_value()) return {};
        return "map";
    case Kind::Array:
        if (!skip_value()) return {};
        return "sequence";
    case Kind::End: eof_error(); return {};
    case Kind::Invalid: fail_peek("expected value"); return {};
    }
    (void)start;
    return {};
}

// A syntax error inside the unexpected value takes precedence over the type error. Reading the
// string "a" as a boolean gives: invalid type: string "a", expected a boolean.
bool Reader::fail_type(std::string_view expected) {
    if (error_) return false;
    std::string d = describe_and_skip();
    if (error_) return false;
    return fail("invalid type: " + d + ", expected " + std::string(expected));
}

bool Reader::read_bool(bool& out) {
    if (error_) return false;
    Kind k = peek();
    if (k == Kind::True) {
        // Set before the rest of the word is matched, so out counts only when the call returns
        // true.
        out = true;
        return expect_ident("rue");
    }
    if (k == Kind::False) {
        out = false;
        return expect_ident("alse");
    }
    return fail_type("a boolean");
}

bool Reader::read_string(std::string& out) {
    if (error_) return false;
    if (peek() != Kind::String) return fail_type("a string");
    return parse_string(&out);
}

// One reader for several widths: the caller passes the largest value allowed and the wording for
// errors. A number with a fraction or exponent is refused as a wrong type, even 3.0.
bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
    if (error_) return false;
    if (peek() != Kind::Number) return fail_type(expected);
    std::string_view tok;
    bool integral = false;
    if (!scan_number(tok, integral)) return false;
    if (!integral) {
        double v = 0;
        if (!token_to_double(tok, v)) return fail("number out of range");
        return fail("invalid type: floating point `" + format_f64(v) + "`, expected " + std::string(expected));
    }
    bool neg = tok.front() == '-';
    std::string_view digits = neg ? tok.substr(1) : tok;
    std::uint64_t v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    bool overflow = r.ec != std::errc();
    // Of the numbers with a minus sign only -0 passes, and it reads as 0.
    if (neg && (overflow || v != 0))
        return fail("invalid value: integer `" + std::string(tok) + "`, expected " + std::string(expected));
    if (overflow || v > max)
        return fail("invalid value: integer `" + std::string(tok) + "`, expected " + std::string(expected));
    out = v;
    return true;
}

bool Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
    if (error_) return false;
    if (peek() != Kind::Number) return fail_type(expected);
    std::string_view tok;
    bool integral = false;
    if (!scan_number(tok, integral)) return false;
    if (!integral) {
        double v = 0;
        if (!token_to_double(tok, v)) return fail("number out of range");
        return fail("invalid type: floating point `" + format_f64(v) + "`, expected " + std::string(expected));
    }
    std::int64_t v = 0;
    // from_chars takes the minus sign itself, so the lowest 64-bit value is read without having to
    // negate anything.
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    if (r.ec != std::errc() || v < min || v > max)
        return fail("invalid value: integer `" + std::string(tok) + "`, expected " + std::string(expected));
    out = v;
    return true;
}

bool Reader::read_f64(double& out) {
    if (error_) return false;
    // Integers are accepted too: 3 reads as 3.0.
    if (peek() != Kind::Number) return fail_type("f64");
    std::string_view tok;
    bool integral = false;
    if (!scan_number(tok, integral)) return false;
    if (!token_to_double(tok, out)) return fail("number out of range");
    return true;
}

// False means either that the next value is not null or that there is an error. In the first case
// only white space has been passed, so the caller can go on to read the value.
bool Reader::take_null() {
    if (error_) return false;
    if (peek() != Kind::Null) return false;
    return expect_ident("ull");
}

bool Reader::enter() {
    if (depth_ >= kMaxDepth) return fail("recursion limit exceeded");
    ++depth_;
    return true;
}

// On success, depth_, containers_ and first_ each grow by one level, and next_key takes all three
// back at the closing brace. They must stay in step, since the error wording and the comma rules
// read the top of the stacks.
bool Reader::begin_object(std::string_view expected) {
    if (error_) return false;
    if (peek() != Kind::Object) return fail_type(expected);
    ++pos_;
    if (!enter()) return false;
    containers_.push_back('{');
    first_.push_back(true);
    return true;
}

bool Reader::begin_array(std::string_view expected) {
    if (error_) return false;
    if (peek() != Kind::Array) return fail_type(expected);
    ++pos_;
    if (!enter()) return false;
    containers_.push_back('[');
    first_.push_back(true);
    return true;
}

// Moves to the next member and leaves pos_ after its colon; the caller must then read or skip the
// value before calling again. False means the closing brace or an error, so the caller has to
// check for an error after its loop.
bool Reader::next_key(std::string& key) {
    if (error_) return false;
    skip_ws();
    if (pos_ >= text_.size()) return eof_error();
    char c = text_[pos_];
    bool first = first_.back();
    if (c == '}') {
        ++pos_;
        --depth_;
        containers_.pop_back();
        first_.pop_back();
        return false;
    }
    // Each member but the first needs a comma before it, and a brace straight after that comma is
    // an error.
    if (!first) {
        if (c != ',') return fail_peek("expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) return eof_error();
        c = text_[pos_];
        if (c == '}') return fail_peek("trailing comma");
    }
    if (c != '"') return fail_peek("key must be a string");
    first_.back() = false;
    if (!parse_string(&key)) return false;
    // Kept so that scan_tag can report a duplicate right after the key, not after the colon.
    key_end_ = pos_;
    skip_ws();
    if (pos_ >= text_.size()) return eof_error();
    if (text_[pos_] != ':') return fail_peek("expected `:`");
    ++pos_;
    return true;
}

// Works as next_key does for arrays, but stops in front of the element without looking at what it
// is; the read that follows reports a bad value.
bool Reader::next_element() {
    if (error_) return false;
    skip_ws();
    if (pos_ >= text_.size()) return eof_error();
    char c = text_[pos_];
    if (c == ']') {
        ++pos_;
        --depth_;
        containers_.pop_back();
        first_.pop_back();
        return false;
    }
    if (!first_.back()) {
        if (c != ',') return fail_peek("expected `,` or `]`");
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) return eof_error();
        if (text_[pos_] == ']') return fail_peek("trailing comma");
    }
    first_.back() = false;
    return true;
}

// Counts the elements still to come by walking them, then goes back, so the array is scanned twice
// in all. It is to be called between elements or right after begin_array. Malformed input gives 0
// and its error is dropped, because the real read will meet the same error again.
std::size_t Reader::count_elements() {
    if (error_ || containers_.empty() || containers_.back() != '[') return 0;
    const std::size_t pos = pos_, depth = depth_, open = containers_.size();
    const bool first = first_.back();
    std::size_t n = 0;
    while (next_element() && skip_value()) ++n;
    const bool well_formed = !error_;
    error_.reset();
    pos_ = pos;
    depth_ = depth;
    // The walk may have popped this array at its bracket or stopped inside a deeper one. With open
    // = 2, the stacks then hold 1 entry or perhaps 3; cutting to 1 and pushing this array's entry
    // again gives 2 in both cases.
    containers_.resize(open - 1);
    containers_.push_back('[');
    first_.resize(open - 1);
    first_.push_back(first);
    return well_formed ? n : 0;
}

// Passes over one value of any kind while still checking its syntax, its strings and its nesting
// depth.
bool Reader::skip_value() {
    if (error_) return false;
    switch (peek()) {
    case Kind::End: return eof_error();
    case Kind::Invalid: return fail_peek("expected value");
    case Kind::String: return parse_string(nullptr);
    case Kind::True: return expect_ident("rue");
    case Kind::False: return expect_ident("alse");
    case Kind::Null: return expect_ident("ull");
    case Kind::Number: {
        std::string_view tok;
        bool integral = false;
        if (!scan_number(tok, integral)) return false;
        double v = 0;
        // A fraction or exponent form must fit a double, but a plain integer may have any number
        // of digits, as no target type is known here.
        if (!integral && !token_to_double(tok, v)) return fail("number out of range");
        return true;
    }
    case Kind::Object: {
        if (!begin_object("")) return false;
        std::string key;
        while (next_key(key))
            if (!skip_value()) return false;
        // next_key also returns false on an error, so the end of the loop alone does not prove
        // that the object was closed.
        return ok();
    }
    case Kind::Array: {
        if (!begin_array("")) return false;
        while (next_element())
            if (!skip_value()) return false;
        return ok();
    }
    }
    return false;
}

// To be called after the outermost value: only white space may follow it.
bool Reader::finish() {
    if (error_) return false;
    skip_ws();
    if (pos_ < text_.size()) return fail_peek("trailing characters");
    return true;
}

bool Codec<Any>::read(Reader& r, Any& v) {
    // Called only to move past white space, so that start lies on the value's first byte. The text
    // is then kept exactly as written, inner spacing and number forms included.
    r.peek();
    std::size_t start = r.position();
    if (!r.skip_value()) return false;
    v.raw = std::string(r.text().substr(start, r.position() - start));
    return true;
}

namespace detail {

std::string struct_expectation(std::string_view name) { return "struct " + std::string(name); }
std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }
std::string invalid_length(std::size_t got, std::string_view expected) {
    return "invalid length " + std::to_string(got) + ", expected " + std::string(expected);
}

// Reads a whole object to find the string under one key, wherever it stands among the members:
// {"a":1,"kind":"x"} with key "kind" gives "x". The other members are skipped but must be well
// formed. The reader ends up after the closing brace, so the members cannot be read from there.
bool scan_tag(Reader& r, std::string_view key, std::string_view expected, std::string& tag) {
    if (!r.begin_object(expected)) return false;
    bool found = false;
    std::string k;
    while (r.next_key(k)) {
        if (k == key) {
            // The second occurrence is refused before its value is read.
            if (found) return r.fail_at(r.key_end(), duplicate_field(key));
            found = true;
            if (!r.read_string(tag)) return false;
        } else if (!r.skip_value()) {
            return false;
        }
    }
    if (!r.ok()) return false;
    // Known only once the object has closed, so the position given is after its brace.
    if (!found) return r.fail(missing_field(key));
    return true;
}

}  // namespace detail

}  // namespace ostrand::json
