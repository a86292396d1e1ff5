#pragma once
// The bytes of a stream's handshake, shared by both its ends and the accept core's stream face:
//
//   hello  (client, plain, 44 bytes): "OSS1" | connection id | client nonce (16) | index | count | tag
//   hello  (client, timed, 52 bytes): "OSS1" | key id | client nonce (16) | index | count |
//                                     sealed at (unix seconds, 8) | tag
//   answer (server, 36 bytes): "OSS1" | server nonce (16) | tag
//   refusal (lab listener, 36 bytes): "OSSR" | kind (1) | value (8) | zeros (7) | tag
//
// What each field means, and who sends which, is stream_handshake's.

#include <cstddef>
#include <cstdint>

namespace ostrand {

// The hello a road speaks. Plain is what the file-sharing server and the far side over SSH have
// always spoken, and they are not changed; only a lab listener, whose record of answered hellos
// starts with it, needs the time a hello was sealed at.
enum class StreamHelloForm : std::uint8_t { Plain, Timed };

constexpr std::size_t stream_hello_len(StreamHelloForm form) { return form == StreamHelloForm::Timed ? 52 : 44; }
inline constexpr std::size_t kMaxStreamHelloLen = stream_hello_len(StreamHelloForm::Timed);
inline constexpr std::size_t kStreamAnswerLen = 36;
inline constexpr std::uint16_t kMaxStreams = 64;
inline constexpr std::uint64_t kStreamPacketBase = std::uint64_t{1} << 40;
// The fields of the layout above.
inline constexpr std::uint8_t kStreamMagic[4] = {'O', 'S', 'S', '1'};
inline constexpr std::size_t kStreamHelloTag = 16;
inline constexpr std::size_t kStreamSealedAt = 28;  // a timed hello's sealed time, after the count
inline constexpr std::size_t kStreamAnswerHead = 20;
// A lab listener's refusal of a timed hello (the layout above).
inline constexpr std::uint8_t kStreamRefusalMagic[4] = {'O', 'S', 'S', 'R'};
inline constexpr std::size_t kStreamRefusalHead = 20;  // magic, kind, value and zeros: the associated part
inline constexpr std::uint64_t kStreamRefusalPacketBase = std::uint64_t{1} << 41;
enum class StreamRefusalKind : std::uint8_t { AnotherKey = 1, Clock = 2 };

}  // namespace ostrand
