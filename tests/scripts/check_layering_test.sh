#!/usr/bin/env bash
# check_layering_test.sh SCRIPT SOURCE_DIR: the layering check passes on the source tree and on a
# small tree whose includes follow its libraries' CMake DEPS, and fails on each kind of fault added
# to it.
set -uo pipefail
script=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

expect() {  # expect CODE NAME ROOT [TEXT]: the check on ROOT ends with CODE and says TEXT
    local want=$1 name=$2 root=$3 text=${4:-}
    local out code
    out=$("$script" "$root" 2>&1)
    code=$?
    if [ "$code" -ne "$want" ]; then
        echo "FAIL $name: exit $code, want $want"; echo "$out"; failures=$((failures + 1)); return
    fi
    if [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; then
        echo "FAIL $name: output lacks: $text"; echo "$out"; failures=$((failures + 1)); return
    fi
    echo "ok   $name"
}

# A clean tree: every include stays in its library or reaches down its DEPS. tls and engine/copy
# stand side by side: neither's DEPS reach the other. A '#' comment in a CMakeLists names a library
# that is no dependency.
clean() {
    local root=$1
    mkdir -p "$root/src/platform" "$root/src/proto" "$root/src/engine/transport/cc" "$root/src/engine/copy" \
             "$root/src/tls" "$root/src/cli"
    printf '#pragma once\n' >"$root/src/platform/fd.hpp"
    printf '#include "platform/fd.hpp"\n#include <vector>\n' >"$root/src/proto/wire.hpp"
    printf '#include "proto/wire.hpp"\n#include "engine/transport/conn.hpp"\n' >"$root/src/engine/transport/conn.cpp"
    printf '#pragma once\n#include "proto/wire.hpp"\n' >"$root/src/engine/transport/conn.hpp"
    printf '#include "engine/transport/conn.hpp"\n' >"$root/src/engine/transport/cc/falcon.cpp"
    printf '#pragma once\n' >"$root/src/engine/transport/cc/falcon.hpp"
    printf '#include "engine/transport/conn.hpp"\n#include "platform/fd.hpp"\n' >"$root/src/engine/copy/retry.cpp"
    printf '#pragma once\n' >"$root/src/engine/copy/retry.hpp"
    printf '#include "platform/fd.hpp"\n' >"$root/src/tls/http.cpp"
    printf '#include "engine/copy/retry.hpp"\n#include "tls/http.hpp"\n#include "version/version.hpp"\n' >"$root/src/cli/app.cpp"
    printf '#include "cli/app.hpp"\n' >"$root/src/cli/main.cpp"
    printf 'ostrand_library(platform\n  SOURCES fd.cpp\n  DEPS fmt::fmt)\n' >"$root/src/platform/CMakeLists.txt"
    printf 'ostrand_library(proto\n  SOURCES wire.cpp\n  DEPS ostrand_platform OpenSSL::Crypto)\n' >"$root/src/proto/CMakeLists.txt"
    printf 'ostrand_library(transport\n  SOURCES conn.cpp cc/falcon.cpp\n  DEPS ostrand_proto)\n' >"$root/src/engine/transport/CMakeLists.txt"
    printf 'ostrand_library(copy\n  SOURCES retry.cpp\n  DEPS ostrand_transport\n  # not ostrand_cli, which stands above\n  )\n' >"$root/src/engine/copy/CMakeLists.txt"
    printf 'ostrand_library(tls\n  SOURCES http.cpp\n  DEPS ostrand_platform OpenSSL::SSL)\n' >"$root/src/tls/CMakeLists.txt"
    printf 'ostrand_library(cli\n  SOURCES app.cpp\n  DEPS ostrand_copy ostrand_tls)\nadd_executable(ostrand main.cpp)\n' \
        >"$root/src/cli/CMakeLists.txt"
}

expect 0 "the source tree" "$source_dir"

clean "$work/clean"
expect 0 "a clean tree" "$work/clean"

clean "$work/include"
printf '#include "engine/transport/conn.hpp"\n' >>"$work/include/src/proto/wire.hpp"
expect 1 "an upward include" "$work/include" 'src/proto/wire.hpp:3: includes "engine/transport/conn.hpp" of ostrand_transport (src/engine/transport), which the DEPS of ostrand_proto (src/proto/CMakeLists.txt) do not reach'

clean "$work/sibling"
printf '#include "engine/copy/retry.hpp"\n' >>"$work/sibling/src/engine/transport/conn.cpp"
expect 1 "an include from a lower engine floor" "$work/sibling" 'src/engine/transport/conn.cpp:3: includes "engine/copy/retry.hpp" of ostrand_copy (src/engine/copy), which the DEPS of ostrand_transport'

clean "$work/beside"
printf '#include "engine/copy/retry.hpp"\n' >>"$work/beside/src/tls/http.cpp"
expect 1 "an include between libraries side by side" "$work/beside" 'src/tls/http.cpp:2: includes "engine/copy/retry.hpp" of ostrand_copy (src/engine/copy), which the DEPS of ostrand_tls (src/tls/CMakeLists.txt) do not reach'

clean "$work/angle"
printf '#include <engine/copy/retry.hpp>\n#include <sys/socket.h>\n' >>"$work/angle/src/tls/http.cpp"
expect 1 "an include between libraries in angle brackets" "$work/angle" 'src/tls/http.cpp:2: includes <engine/copy/retry.hpp> of ostrand_copy (src/engine/copy), which the DEPS of ostrand_tls (src/tls/CMakeLists.txt) do not reach'

clean "$work/angle_down"
printf '#include <platform/fd.hpp>\n#include <engine/nothing_here.hpp>\n' >>"$work/angle_down/src/tls/http.cpp"
expect 0 "angle-bracket includes of a lower library and of no file under src" "$work/angle_down"

clean "$work/climb"
printf '#include "../tls/http.hpp"\n#include "cc/falcon.hpp"\n' >>"$work/climb/src/engine/transport/conn.cpp"
printf '#include "../platform/fd.hpp"\n' >>"$work/climb/src/proto/wire.hpp"
expect 1 "a quoted include that climbs out of its folder" "$work/climb" 'src/proto/wire.hpp:3: includes "../platform/fd.hpp", which climbs out of its folder; name it from src/ ("platform/fd.hpp")'
expect 1 "a climb from a nested folder" "$work/climb" 'src/engine/transport/conn.cpp:3: includes "../tls/http.hpp", which climbs out of its folder; name it from src/ ("engine/tls/http.hpp")'

clean "$work/through"
printf '#include "proto/wire.hpp"\n#include "engine/transport/cc/falcon.hpp"\n' >>"$work/through/src/cli/main.cpp"
expect 0 "includes reached only through other libraries' DEPS" "$work/through"

clean "$work/nested"
printf 'ostrand_library(cc\n  SOURCES falcon.cpp\n  DEPS ostrand_proto)\n' >"$work/nested/src/engine/transport/cc/CMakeLists.txt"
expect 1 "a library folder inside another" "$work/nested" 'src/engine/transport/cc/falcon.cpp:1: includes "engine/transport/conn.hpp" of ostrand_transport (src/engine/transport), which the DEPS of ostrand_cc'

clean "$work/link"
sed -i 's/DEPS ostrand_platform/DEPS ostrand_transport ostrand_platform/' "$work/link/src/proto/CMakeLists.txt"
expect 1 "an upward link" "$work/link" "src/proto/CMakeLists.txt: DEPS form a cycle: ostrand_proto -> ostrand_transport -> ostrand_proto"

clean "$work/cycle"
sed -i 's/DEPS ostrand_platform/DEPS ostrand_copy ostrand_platform/' "$work/cycle/src/proto/CMakeLists.txt"
expect 1 "a cycle through three libraries" "$work/cycle" "DEPS form a cycle: ostrand_proto -> ostrand_copy -> ostrand_transport -> ostrand_proto"

clean "$work/unknown"
sed -i 's/DEPS ostrand_transport/DEPS ostrand_transprot/' "$work/unknown/src/engine/copy/CMakeLists.txt"
expect 1 "DEPS naming no library" "$work/unknown" "src/engine/copy/CMakeLists.txt: ostrand_copy DEPS name ostrand_transprot, which no ostrand_library under src/ declares"

clean "$work/twice"
printf 'ostrand_library(wire2\n  SOURCES wire2.cpp)\n' >>"$work/twice/src/proto/CMakeLists.txt"
expect 1 "two libraries in one folder" "$work/twice" "src/proto/CMakeLists.txt: declares ostrand_wire2 beside ostrand_proto"

clean "$work/sink"
printf 'void f() { stderr_notices().notice("x"); }\n' >>"$work/sink/src/cli/app.cpp"
expect 0 "the command line naming the sink on standard error" "$work/sink"
printf 'void g() { stderr_notices().notice("x"); }\n' >>"$work/sink/src/engine/copy/retry.cpp"
expect 1 "a floor below the command line naming the sink on standard error" "$work/sink" \
    'src/engine/copy/retry.cpp:3: names stderr_notices, the command line'"'"'s sink; take the caller'"'"'s NoticeSink instead'

# Circles inside one library: a .cpp and its .hpp are one unit, so conn.cpp including retry's
# header while retry.cpp includes conn's closes a circle though no header includes itself.
clean "$work/circle"
printf '#pragma once\n' >"$work/circle/src/engine/transport/pacer.hpp"
printf '#include "engine/transport/pacer.hpp"\n#include "engine/transport/conn.hpp"\n' >"$work/circle/src/engine/transport/pacer.cpp"
printf '#include "engine/transport/pacer.hpp"\n' >>"$work/circle/src/engine/transport/conn.cpp"
expect 1 "two units of one library including each other through their sources" "$work/circle" \
    'src/engine/transport: includes run in a circle engine/transport/conn -> engine/transport/pacer -> engine/transport/conn: src/engine/transport/conn.cpp:3 includes "engine/transport/pacer.hpp"; src/engine/transport/pacer.cpp:2 includes "engine/transport/conn.hpp"; move what they share into a unit both include'

clean "$work/circle3"
printf '#pragma once\n#include "engine/transport/cc/falcon.hpp"\n' >"$work/circle3/src/engine/transport/pacer.hpp"
printf '#include "engine/transport/pacer.hpp"\n' >>"$work/circle3/src/engine/transport/conn.hpp"
printf '#include "engine/transport/conn.hpp"\n' >>"$work/circle3/src/engine/transport/cc/falcon.hpp"
expect 1 "three units of one library in a circle, nested folder included" "$work/circle3" \
    'src/engine/transport: includes run in a circle engine/transport/cc/falcon -> engine/transport/conn -> engine/transport/pacer -> engine/transport/cc/falcon: src/engine/transport/cc/falcon.cpp:1 includes "engine/transport/conn.hpp"; src/engine/transport/conn.hpp:3 includes "engine/transport/pacer.hpp"; src/engine/transport/pacer.hpp:2 includes "engine/transport/cc/falcon.hpp"'

# What is no circle: a unit's own internals header (NAME_core.hpp, no source of its own) that
# includes NAME.hpp, and two libraries' files including each other's in one direction each.
clean "$work/internals"
printf '#pragma once\n#include "engine/transport/conn.hpp"\n' >"$work/internals/src/engine/transport/conn_core.hpp"
printf '#include "engine/transport/conn_core.hpp"\n' >>"$work/internals/src/engine/transport/conn.cpp"
expect 0 "a unit's internals header including the unit's own header" "$work/internals"
printf '#include "engine/transport/conn.hpp"\n' >"$work/internals/src/engine/transport/conn_core.cpp"
expect 1 "a core header with a source of its own is a unit of its own" "$work/internals" \
    'includes run in a circle engine/transport/conn -> engine/transport/conn_core -> engine/transport/conn: '

# Folders of one library stand in floors: a folder may include a lower one's headers, never back,
# though no two units close a circle. transport/cc below transport is the clean tree's own floor.
clean "$work/rooms"
mkdir -p "$work/rooms/src/engine/copy/vocab" "$work/rooms/src/engine/copy/roads"
printf '#pragma once\n' >"$work/rooms/src/engine/copy/vocab/world.hpp"
printf '#pragma once\n#include "engine/copy/vocab/world.hpp"\n' >"$work/rooms/src/engine/copy/roads/fetch.hpp"
printf '#include "engine/copy/roads/fetch.hpp"\n' >>"$work/rooms/src/engine/copy/retry.cpp"
expect 0 "folders of one library including only folders below them" "$work/rooms"
printf '#pragma once\n#include "engine/copy/retry.hpp"\n' >"$work/rooms/src/engine/copy/vocab/limits.hpp"
expect 1 "a lower folder including the library's own folder" "$work/rooms" \
    'src/engine/copy: folders include each other in a circle engine/copy -> engine/copy/roads -> engine/copy/vocab -> engine/copy: src/engine/copy/retry.cpp:3 includes "engine/copy/roads/fetch.hpp"; src/engine/copy/roads/fetch.hpp:2 includes "engine/copy/vocab/world.hpp"; src/engine/copy/vocab/limits.hpp:2 includes "engine/copy/retry.hpp"; move what the lower folder needs into it or into a folder below both'
rm "$work/rooms/src/engine/copy/vocab/limits.hpp"
printf '#pragma once\n#include "engine/copy/roads/fetch.hpp"\n' >"$work/rooms/src/engine/copy/vocab/entries.hpp"
expect 1 "two sibling folders including each other through different files" "$work/rooms" \
    'src/engine/copy: folders include each other in a circle engine/copy/roads -> engine/copy/vocab -> engine/copy/roads: src/engine/copy/roads/fetch.hpp:2 includes "engine/copy/vocab/world.hpp"; src/engine/copy/vocab/entries.hpp:2 includes "engine/copy/roads/fetch.hpp"'

clean "$work/stray"
printf 'int x;\n' >"$work/stray/src/engine/loose.cpp"
expect 1 "a file outside every library" "$work/stray" "src/engine/loose.cpp: lies in no library"

expect 2 "a root without src" "$work/nowhere"

# The include order, kept by scripts/sort-includes beside the check.
sorter="$(dirname "$script")/sort-includes"
expect_sorter() {  # expect_sorter CODE NAME ROOT [TEXT]: `sort-includes --check ROOT` ends with CODE and says TEXT
    local want=$1 name=$2 root=$3 text=${4:-}
    local out code
    out=$("$sorter" --check "$root" 2>&1)
    code=$?
    if [ "$code" -ne "$want" ] || { [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; }; then
        echo "FAIL $name: exit $code, want $want${text:+ and: $text}"; echo "$out"; failures=$((failures + 1)); return
    fi
    echo "ok   $name"
}
expect_file() {  # expect_file NAME FILE WANT: FILE holds exactly WANT
    if [ "$(cat "$2")" != "$3" ]; then
        echo "FAIL $1:"; diff <(printf '%s\n' "$3") "$2"; failures=$((failures + 1)); return
    fi
    echo "ok   $1"
}

expect_sorter 0 "the source tree's includes in order" "$source_dir"

# Each kind in its block in the house order, each block sorted, a duplicate dropped; a run broken by
# a condition or a comment is ordered on its own; a test's tested header is a project header.
mkdir -p "$work/order/src/cli" "$work/order/tests/cli"
printf '#pragma once\n' >"$work/order/src/cli/app.hpp"
cat >"$work/order/src/cli/app.cpp" <<'CPP'
#include "platform/fd.hpp"
#include <unistd.h>
#include <vector>
#include <fmt/format.h>
#include "cli/app.hpp"
#include <cli/app.hpp>
#include <algorithm>
#include "cli/exit.hpp"  // for kExitUsage
#include <vector>
#include <arpa/inet.h>
#if defined(__linux__)
#include <sys/vfs.h>
#include <linux/fs.h>
#endif
// The platform's own.
#include "platform/b.hpp"
#include "platform/a.hpp"

int main() {}
CPP
cat >"$work/order/tests/cli/app_test.cpp" <<'CPP'
#include "cli/app.hpp"

#include <gtest/gtest.h>
#include <string>
CPP
expect_sorter 1 "a tree out of order, checked" "$work/order" "src/cli/app.cpp: includes out of order"
cp "$work/order/src/cli/app.cpp" "$work/order_app.cpp"
"$sorter" --check "$work/order" >/dev/null 2>&1
expect_file "a check that changes nothing" "$work/order/src/cli/app.cpp" "$(cat "$work/order_app.cpp")"
"$sorter" "$work/order"
expect_file "a source put in order" "$work/order/src/cli/app.cpp" '#include "cli/app.hpp"

#include <algorithm>
#include <vector>

#include <arpa/inet.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cli/app.hpp>
#include "cli/exit.hpp"  // for kExitUsage
#include "platform/fd.hpp"
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/vfs.h>
#endif
// The platform'"'"'s own.
#include "platform/a.hpp"
#include "platform/b.hpp"

int main() {}'
expect_file "a test put in order" "$work/order/tests/cli/app_test.cpp" '#include <string>

#include <gtest/gtest.h>

#include "cli/app.hpp"'
cp "$work/order/src/cli/app.cpp" "$work/order_app.cpp"
expect_sorter 0 "a tree put in order, checked again" "$work/order"
"$sorter" "$work/order"
expect_file "a second run that changes nothing" "$work/order/src/cli/app.cpp" "$(cat "$work/order_app.cpp")"

[ "$failures" -eq 0 ]
