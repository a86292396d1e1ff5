#pragma once
// Strict JSON records: a record type declares its members once and gets reading and writing.
//
//   struct Hash {
//       std::uint64_t bytes = 0;
//       std::string blake3;
//       std::optional<std::string> note;       // absent or null reads as nothing, written as null
//       bool committed = false;
//       static constexpr std::string_view json_tag = "hash";   // only for members of a tagged union
//       static auto json_members() {
//           using namespace ostrand::json;
//           return record<Hash>("Hash",                          // "struct Hash" in type errors
//                               field("bytes", &Hash::bytes),    // required
//                               field("blake3", &Hash::blake3),
//                               field("note", &Hash::note).omit_empty(),  // left out when nothing
//                               field("committed", &Hash::committed, false));  // default when absent
//       }
//   };
//   std::string text = ostrand::json::to_json(h);           // {"bytes":5,"blake3":"ab","committed":false}
//   Result<Hash> back = ostrand::json::from_json<Hash>(text);
//
// Reading rules: members in any order; unknown members skipped (their values must still be valid
// JSON); a member given twice fails with "duplicate field `x`"; a required member that is absent
// fails with "missing field `x`"; every error ends with " at line L column C". A record also reads
// from a JSON array of its values in declaration order (trailing defaulted members may be left
// out); no writer produces that form. Integers are read exactly from their digits (u64 up to
// 18446744073709551615); a number with a fraction or exponent, a negative number or one too large
// for the member's width is refused. Nesting deeper than 128 levels fails.
//
// Writing: members in declaration order, compact (no white space) unless pretty-printed; f64 as
// the shortest text that reads back to the same double, always with a point or an exponent (5.0,
// 1e+16); a non-finite f64 as null.
//
// Supported member types: bool, every integer type, double, std::string, std::optional<T>,
// std::vector<T>, std::pair<A, B> (an array of two), std::map<std::string, T> (an object, written
// in key order), records, tagged unions (std::variant of records that each carry `json_tag`; the
// tag member, "t" unless UnionTraits says otherwise, is written first and read at any position),
// and json::Any (any value, kept as its raw text). Other types specialize json::Codec<T>:
//
//   template <> struct ostrand::json::Codec<Rate> {
//       static void write(Writer& w, const Rate& r) { w.u64(r.bps); }
//       static bool read(Reader& r, Rate& v) { return r.read_unsigned(v.bps, UINT64_MAX, "u64"); }
//   };
//
// A Reader keeps the first error (message with position); a read function returns false once
// it failed and must not go on reading.

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace ostrand::json {

// ---- Writer -------------------------------------------------------------------------------

class Writer {
public:
    explicit Writer(bool pretty = false) : pretty_(pretty) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // Member name inside an object; the next value call writes its value.
    void key(std::string_view name);

    void null();
    void boolean(bool v);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void f64(double v);  // null when not finite
    void string(std::string_view v);
    // Pre-formed JSON text, placed like a value.
    void raw(std::string_view json);

    const std::string& text() const& { return out_; }
    std::string text() && { return std::move(out_); }

private:
    void before_value();
    void open(char c);
    void close(char c);
    void newline_indent();

    std::string out_;
    std::vector<bool> has_items_;  // one per open container
    bool after_key_ = false;
    bool pretty_;
};

// Shortest text that reads back to the same double: plain notation with at least one digit after
// the point for decimal exponents -5..15, else d[.ddd]e±x. Not finite: "null".
std::string format_f64(double v);
void append_f64(std::string& out, double v);
// JSON string with quotes; invalid UTF-8 is written as U+FFFD so the output is always valid JSON.
void append_string(std::string& out, std::string_view v);

// ---- Reader -------------------------------------------------------------------------------

// A pull reader over one text; the first error sticks and every later call fails.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // JSON value kinds, by their first character.
    enum class Kind { End, Object, Array, String, Number, True, False, Null, Invalid };
    Kind peek();  // skips white space first

    bool read_bool(bool& out);
    bool read_string(std::string& out);
    // Integer members: exact, no fraction or exponent. `expected` names the type ("u32").
    bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
    bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
    bool read_f64(double& out);
    // True (and consumed) when the next value is null.
    bool take_null();
    bool skip_value();

    // Objects: begin_object, then next_key until it gives false with ok() (the closing brace
    // consumed). next_key also consumes the colon.
    bool begin_object(std::string_view expected);
    bool next_key(std::string& key);
    // Arrays: begin_array, then next_element until it gives false with ok().
    bool begin_array(std::string_view expected);
    bool next_element();
    // Just after begin_array: how many elements the array holds, counted ahead without keeping
    // them, the reader left where it was (0 when the array is not well formed: reading it then
    // finds the fault where it stands).
    std::size_t count_elements();

    // Only white space may remain.
    bool finish();

    // A type error for the value at hand (which is consumed): "invalid type: X, expected Y".
    bool fail_type(std::string_view expected);
    // Error at the current position (after the last consumed byte).
    bool fail(std::string message);
    bool fail_at(std::size_t consumed, std::string message);

    bool ok() const { return !error_; }
    const std::optional<std::string>& error() const { return error_; }
    std::size_t position() const { return pos_; }
    // Position just after the closing quote of the last key read by next_key.
    std::size_t key_end() const { return key_end_; }
    void rewind(std::size_t pos) { pos_ = pos; }
    std::size_t depth() const { return depth_; }
    void set_depth(std::size_t d) { depth_ = d; }
    std::string_view text() const { return text_; }

private:
    void skip_ws();
    bool fail_peek(std::string message);  // error that includes the byte just looked at
    bool eof_error();
    bool enter();
    bool parse_string(std::string* out);
    bool scan_number(std::string_view& token, bool& integral);
    bool expect_ident(std::string_view rest);
    std::string describe_and_skip();

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::size_t key_end_ = 0;
    std::vector<char> containers_;  // '{' or '['
    std::vector<bool> first_;       // per open container: nothing read yet
    std::optional<std::string> error_;
};

// ---- Members and records ------------------------------------------------------------------

enum class Absent : std::uint8_t { Required, Nothing, Default };

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};

template <class C, class M>
struct Member {
    std::string_view name;
    M C::*ptr;
    Absent absent;
    M fallback{};
    bool omit_if_empty = false;

    // Leave the member out when writing if it holds nothing (optional) or is empty (list, map).
    Member omit_empty() const {
        Member m = *this;
        m.omit_if_empty = true;
        return m;
    }
};

// Required member; a std::optional member instead reads as nothing when absent.
template <class C, class M>
Member<C, M> field(std::string_view name, M C::*ptr) {
    return Member<C, M>{name, ptr, is_optional<M>::value ? Absent::Nothing : Absent::Required, M{}, false};
}

// Member that takes `fallback` when absent (null is still a type error unless M is optional).
template <class C, class M, class D>
Member<C, M> field(std::string_view name, M C::*ptr, D&& fallback) {
    return Member<C, M>{name, ptr, Absent::Default, M(std::forward<D>(fallback)), false};
}

template <class C, class... Ms>
struct RecordDesc {
    std::string_view name;  // the record's name in messages ("struct NAME")
    std::tuple<Ms...> members;
};

template <class C, class... Ms>
RecordDesc<C, Ms...> record(std::string_view name, Ms... members) {
    return RecordDesc<C, Ms...>{name, std::tuple<Ms...>(std::move(members)...)};
}

template <class T>
concept Record = requires { T::json_members(); };

template <class T>
concept Tagged = Record<T> && requires { T::json_tag; };

// Any JSON value, kept as its raw text (written back verbatim; "null" when empty).
struct Any {
    std::string raw;
    bool operator==(const Any&) const = default;
};

// Tag member and name of a tagged union (a std::variant of Tagged records).
template <class V>
struct UnionTraits {
    static constexpr std::string_view key = "t";
    static constexpr std::string_view name = "enum";
};

template <class T> struct is_variant : std::false_type {};
template <class... A> struct is_variant<std::variant<A...>> : std::true_type {};

template <class T, class = void>
struct Codec;

template <class T>
void write_value(Writer& w, const T& v) {
    Codec<T>::write(w, v);
}
template <class T>
bool read_value(Reader& r, T& v) {
    return Codec<T>::read(r, v);
}

namespace detail {

template <class T>
const auto& members_of() {
    static const auto desc = T::json_members();
    return desc;
}

template <class M>
bool is_empty_value(const M& v) {
    if constexpr (is_optional<M>::value) return !v.has_value();
    else if constexpr (requires { v.empty(); }) return v.empty();
    else return false;
}

template <class T>
void write_members(Writer& w, const T& v) {
    const auto& desc = members_of<T>();
    std::apply(
        [&](const auto&... m) {
            auto one = [&](const auto& mem) {
                const auto& value = v.*(mem.ptr);
                if (mem.omit_if_empty && is_empty_value(value)) return;
                w.key(mem.name);
                write_value(w, value);
            };
            (one(m), ...);
        },
        desc.members);
}

std::string struct_expectation(std::string_view name);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_length(std::size_t got, std::string_view expected);

// Reads an object's members into v (after begin_object). Members that are not v's are skipped,
// so a union's tag, already checked by scan_tag, is passed over too.
template <class T>
bool read_record_object(Reader& r, T& v) {
    const auto& desc = members_of<T>();
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(desc.members)>>;
    std::array<bool, n == 0 ? 1 : n> seen{};
    std::string key;
    while (r.next_key(key)) {
        std::size_t key_end = r.key_end();
        bool matched = false;
        bool good = true;
        std::size_t i = 0;
        std::apply(
            [&](const auto&... m) {
                auto one = [&](const auto& mem) {
                    if (!matched && key == mem.name) {
                        matched = true;
                        if (seen[i]) {
                            good = r.fail_at(key_end, duplicate_field(mem.name));
                            return;
                        }
                        seen[i] = true;
                        good = read_value(r, v.*(mem.ptr));
                    }
                    ++i;
                };
                (one(m), ...);
            },
            desc.members);
        if (!matched) good = r.skip_value();  // unknown members and the union tag
        if (!good) return false;
    }
    if (!r.ok()) return false;
    bool good = true;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... m) {
            auto one = [&](const auto& mem) {
                if (good && !seen[i]) {
                    switch (mem.absent) {
                    case Absent::Required: good = r.fail(missing_field(mem.name)); break;
                    case Absent::Nothing: v.*(mem.ptr) = {}; break;
                    case Absent::Default: v.*(mem.ptr) = mem.fallback; break;
                    }
                }
                ++i;
            };
            (one(m), ...);
        },
        desc.members);
    return good;
}

// The array form: values in declaration order; defaulted members may be left off the end.
template <class T>
bool read_record_array(Reader& r, T& v) {
    const auto& desc = members_of<T>();
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(desc.members)>>;
    std::string expectation = struct_expectation(desc.name) + " with " + std::to_string(n) + " elements";
    bool good = true;
    bool ended = false;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... m) {
            auto one = [&](const auto& mem) {
                if (!good) return;
                if (!ended && !r.next_element()) {
                    if (!r.ok()) {
                        good = false;
                        return;
                    }
                    ended = true;
                }
                if (ended) {
                    if (mem.absent == Absent::Default) v.*(mem.ptr) = mem.fallback;
                    else good = r.fail(invalid_length(i, expectation));
                } else {
                    good = read_value(r, v.*(mem.ptr));
                }
                ++i;
            };
            (one(m), ...);
        },
        desc.members);
    if (!good) return false;
    if (!ended && r.next_element()) return r.fail_at(r.position() + 1, "trailing characters");
    return r.ok();
}

template <class V, std::size_t I = 0>
bool read_alternative(Reader& r, V& v, std::string_view tag) {
    if constexpr (I == std::variant_size_v<V>) {
        return false;
    } else {
        using A = std::variant_alternative_t<I, V>;
        if (tag == A::json_tag) {
            A a{};
            if (!read_record_object(r, a)) return false;
            v = std::move(a);
            return true;
        }
        return read_alternative<V, I + 1>(r, v, tag);
    }
}

template <class V>
std::string unknown_variant(std::string_view got) {
    std::string s = "unknown variant `";
    s += got;
    s += "`, expected one of ";
    bool first = true;
    auto add = [&](std::string_view t) {
        if (!first) s += ", ";
        first = false;
        s += '`';
        s += t;
        s += '`';
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (add(std::variant_alternative_t<I, V>::json_tag), ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    return s;
}

template <class V>
bool has_tag(std::string_view tag) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ((tag == std::variant_alternative_t<I, V>::json_tag) || ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
}

// Finds the tag member of the object starting at the reader's position without consuming it.
bool scan_tag(Reader& r, std::string_view key, std::string_view expected, std::string& tag);

}  // namespace detail

// ---- Codecs -------------------------------------------------------------------------------

template <>
struct Codec<bool> {
    static void write(Writer& w, bool v) { w.boolean(v); }
    static bool read(Reader& r, bool& v) { return r.read_bool(v); }
};

template <class T>
constexpr std::string_view int_name() {
    if constexpr (std::is_unsigned_v<T>) {
        if constexpr (sizeof(T) == 1) return "u8";
        else if constexpr (sizeof(T) == 2) return "u16";
        else if constexpr (sizeof(T) == 4) return "u32";
        else return "u64";
    } else {
        if constexpr (sizeof(T) == 1) return "i8";
        else if constexpr (sizeof(T) == 2) return "i16";
        else if constexpr (sizeof(T) == 4) return "i32";
        else return "i64";
    }
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
    static void write(Writer& w, T v) {
        if constexpr (std::is_unsigned_v<T>) w.u64(v);
        else w.i64(v);
    }
    static bool read(Reader& r, T& v) {
        if constexpr (std::is_unsigned_v<T>) {
            std::uint64_t x = 0;
            if (!r.read_unsigned(x, std::numeric_limits<T>::max(), int_name<T>())) return false;
            v = static_cast<T>(x);
        } else {
            std::int64_t x = 0;
            if (!r.read_signed(x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), int_name<T>()))
                return false;
            v = static_cast<T>(x);
        }
        return true;
    }
};

template <>
struct Codec<double> {
    static void write(Writer& w, double v) { w.f64(v); }
    static bool read(Reader& r, double& v) { return r.read_f64(v); }
};

template <>
struct Codec<std::string> {
    static void write(Writer& w, const std::string& v) { w.string(v); }
    static bool read(Reader& r, std::string& v) { return r.read_string(v); }
};

template <>
struct Codec<Any> {
    static void write(Writer& w, const Any& v) { w.raw(v.raw.empty() ? std::string_view("null") : v.raw); }
    static bool read(Reader& r, Any& v);
};

template <class T>
struct Codec<std::optional<T>> {
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) write_value(w, *v);
        else w.null();
    }
    static bool read(Reader& r, std::optional<T>& v) {
        if (r.take_null()) {
            v.reset();
            return true;
        }
        if (!r.ok()) return false;
        T x{};
        if (!read_value(r, x)) return false;
        v = std::move(x);
        return true;
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& x : v) write_value(w, x);
        w.end_array();
    }
    static bool read(Reader& r, std::vector<T>& v) {
        v.clear();
        if (!r.begin_array("a sequence")) return false;
        // Sized once to what arrived: no spare room, and no copy of the whole on every growth.
        v.reserve(r.count_elements());
        while (r.next_element()) {
            T x{};
            if (!read_value(r, x)) return false;
            v.push_back(std::move(x));
        }
        return r.ok();
    }
};

// A sequence handed over an element at a time as it is read, for a list too long to hold twice:
// `take` keeps what it needs of each. Only read, never written.
template <class T>
struct Each {
    std::function<void(T&&)> take;
};

template <class T>
struct Codec<Each<T>> {
    static bool read(Reader& r, Each<T>& each) {
        if (!r.begin_array("a sequence")) return false;
        while (r.next_element()) {
            T x{};
            if (!read_value(r, x)) return false;
            each.take(std::move(x));
        }
        return r.ok();
    }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
    static void write(Writer& w, const std::pair<A, B>& v) {
        w.begin_array();
        write_value(w, v.first);
        write_value(w, v.second);
        w.end_array();
    }
    static bool read(Reader& r, std::pair<A, B>& v) {
        if (!r.begin_array("a tuple of size 2")) return false;
        if (!r.next_element()) return r.ok() && r.fail(detail::invalid_length(0, "a tuple of size 2"));
        if (!read_value(r, v.first)) return false;
        if (!r.next_element()) return r.ok() && r.fail(detail::invalid_length(1, "a tuple of size 2"));
        if (!read_value(r, v.second)) return false;
        if (r.next_element()) return r.fail_at(r.position() + 1, "trailing characters");
        return r.ok();
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static void write(Writer& w, const std::map<std::string, T>& v) {
        w.begin_object();
        for (const auto& [k, x] : v) {
            w.key(k);
            write_value(w, x);
        }
        w.end_object();
    }
    static bool read(Reader& r, std::map<std::string, T>& v) {
        v.clear();
        if (!r.begin_object("a map")) return false;
        std::string key;
        while (r.next_key(key)) {
            T x{};
            if (!read_value(r, x)) return false;
            v.insert_or_assign(key, std::move(x));
        }
        return r.ok();
    }
};

template <Record T>
struct Codec<T> {
    static void write(Writer& w, const T& v) {
        w.begin_object();
        detail::write_members(w, v);
        w.end_object();
    }
    static bool read(Reader& r, T& v) {
        auto k = r.peek();
        if (k == Reader::Kind::Array) {
            if (!r.begin_array("")) return false;
            return detail::read_record_array(r, v);
        }
        if (!r.begin_object(detail::struct_expectation(detail::members_of<T>().name))) return false;
        return detail::read_record_object(r, v);
    }
};

template <class... A>
    requires(Tagged<A> && ...)
struct Codec<std::variant<A...>> {
    using V = std::variant<A...>;
    static void write(Writer& w, const V& v) {
        std::visit(
            [&](const auto& alt) {
                using Alt = std::remove_cvref_t<decltype(alt)>;
                w.begin_object();
                w.key(UnionTraits<V>::key);
                w.string(Alt::json_tag);
                detail::write_members(w, alt);
                w.end_object();
            },
            v);
    }
    static bool read(Reader& r, V& v) {
        std::string expected = "internally tagged enum ";
        expected += UnionTraits<V>::name;
        std::string tag;
        std::size_t start = r.position();
        std::size_t depth = r.depth();
        if (!detail::scan_tag(r, UnionTraits<V>::key, expected, tag)) return false;
        if (!detail::has_tag<V>(tag)) return r.fail(detail::unknown_variant<V>(tag));
        r.rewind(start);
        r.set_depth(depth);
        if (!r.begin_object(expected)) return false;
        if (!detail::read_alternative(r, v, tag)) return false;
        return true;
    }
};

// ---- Entry points -------------------------------------------------------------------------

template <class T>
std::string to_json(const T& v) {
    Writer w(false);
    write_value(w, v);
    return std::move(w).text();
}

// Two-space indentation, "key": value, empty containers as {} and [].
template <class T>
std::string to_json_pretty(const T& v) {
    Writer w(true);
    write_value(w, v);
    return std::move(w).text();
}

// One value, white space around it allowed, nothing else after it.
template <class T>
Result<T> from_json(std::string_view text) {
    Reader r(text);
    T v{};
    if (!read_value(r, v) || !r.finish()) return fail(*r.error());
    return v;
}

template <class T>
Result<T> from_json(std::span<const std::uint8_t> bytes) {
    return from_json<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace ostrand::json
