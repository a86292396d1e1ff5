// Hello bodies: the JSON inside a sealed hello or hello reply, read after the seal was opened.
// Input: padding (u8), then the body's text. The text is sealed into a hello of at least the
// smallest accepted size, opened again and read; the input's own bytes are also read as if they
// were an opened datagram, whatever length field they hold.
//
// What must hold: the body is what the JSON reader makes of the text when it is one object, else
// the empty body; a length field that reaches past the datagram gives the empty body without a
// read past it; a body written again reads back equal; what the client's and the listener's
// writers put into a hello reads back as they wrote it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "proto/hello.hpp"

using namespace ostrand;
using ostrand::fuzz::Input;

namespace {

const std::array<std::uint8_t, kNonceLen> kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

const Key32& shared_key() {
    static const Key32 k = [] {
        Key32 s;
        for (std::size_t i = 0; i < 32; ++i) s.span()[i] = static_cast<std::uint8_t>(200 - i);
        return s;
    }();
    return k;
}

// The body of a sealed hello of at least `size` bytes carrying `json`, as the other side reads it.
HelloBody through_seal(std::string_view json, std::size_t size) {
    std::vector<std::uint8_t> d(std::max(size, kHelloOverhead + json.size()));
    PacketKey seal = derive_hello_keys(shared_key(), kNonce);
    FUZZ_CHECK(build_hello_datagram(d, make_header(3, 5, PacketType::Hello, 0), kNonce, json, seal));
    PacketKey open = derive_hello_keys(shared_key(), hello_nonce(d));
    FUZZ_CHECK(open_hello_datagram(open, d).has_value());
    return read_hello_body(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // As an opened datagram as it stands: a length that does not fit gives the empty body.
    {
        HelloBody raw = read_hello_body({data, size});
        if (size < 34 || ((std::size_t{data[32]} << 8) | data[33]) + kHelloOverhead > size) FUZZ_CHECK(raw == HelloBody{});
    }

    Input in({data, size});
    const std::size_t pad = in.u8();
    const std::string_view text = fuzz::as_text(in.rest());
    if (text.size() > 0xFFFF) return 0;

    const HelloBody body = through_seal(text, kHelloMinSize + pad);
    HelloBody want;
    std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && text[first] == '{')
        if (auto parsed = json::from_json<HelloBody>(text)) want = std::move(*parsed);
    FUZZ_CHECK(body == want);
    if (body == HelloBody{}) return 0;

    auto back = json::from_json<HelloBody>(json::to_json(body));
    FUZZ_CHECK(back && *back == body);

    // The client's hello from these values.
    ClientHelloFields cf;
    cf.lanes = body.lanes.value_or(1);
    cf.client = body.client;
    cf.want = body.want;
    cf.max = body.max;
    cf.to = body.to;
    std::string cj = client_hello_json(cf);
    cf.size = static_cast<std::uint32_t>(std::max(kHelloMinSize, kHelloOverhead + cj.size()));
    cj = client_hello_json(cf);
    HelloBody c = through_seal(cj, cf.size);
    FUZZ_CHECK(c.lanes == cf.lanes && c.client == cf.client && c.want == cf.want && c.to == cf.to);
    FUZZ_CHECK(c.max == (cf.want.empty() ? 0 : cf.max));
    FUZZ_CHECK(c.feat == hello_features() && c.ids.empty() && !c.pull && !c.put && !c.error);

    // The listener's reply from these values.
    HelloReplyFields rf;
    rf.lanes = body.lanes.value_or(0);
    rf.ids = body.ids;
    rf.pull = body.pull;
    rf.put = body.put;
    rf.error = body.error;
    HelloBody r = through_seal(hello_reply_json(rf), kHelloMinSize);
    FUZZ_CHECK(r.lanes == rf.lanes && r.ids == rf.ids && r.pull == rf.pull && r.put == rf.put && r.error == rf.error);
    FUZZ_CHECK(r.feat == hello_features() && !r.client && r.want.empty() && !r.to && r.max == 0);
    return 0;
}
