#!/usr/bin/env bash
# check_layering_test.sh SCRIPT SOURCE_DIR: the layering check passes on the source tree and on a
# small tree whose includes and links point down, and fails on each kind of fault added to it.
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

# A clean tree: every include and link points to the same floor or down.
clean() {
    local root=$1
    mkdir -p "$root/src/platform" "$root/src/proto" "$root/src/engine/transport" "$root/src/engine/copy" "$root/src/cli"
    printf '#pragma once\n' >"$root/src/platform/fd.hpp"
    printf '#include "platform/fd.hpp"\n#include <vector>\n' >"$root/src/proto/wire.hpp"
    printf '#include "proto/wire.hpp"\n#include "engine/transport/conn.hpp"\n' >"$root/src/engine/transport/conn.cpp"
    printf '#pragma once\n#include "proto/wire.hpp"\n' >"$root/src/engine/transport/conn.hpp"
    printf '#include "engine/transport/conn.hpp"\n#include "platform/fd.hpp"\n' >"$root/src/engine/copy/retry.cpp"
    printf '#include "engine/copy/retry.hpp"\n#include "version/version.hpp"\n' >"$root/src/cli/app.cpp"
    printf 'ostrand_library(transport\n  SOURCES conn.cpp\n  DEPS ostrand_proto)\n' >"$root/src/engine/transport/CMakeLists.txt"
    printf 'ostrand_library(proto\n  SOURCES wire.cpp\n  DEPS ostrand_platform OpenSSL::Crypto)\n' >"$root/src/proto/CMakeLists.txt"
}

expect 0 "the source tree" "$source_dir"

clean "$work/clean"
expect 0 "a clean tree" "$work/clean"

clean "$work/include"
printf '#include "engine/transport/conn.hpp"\n' >>"$work/include/src/proto/wire.hpp"
expect 1 "an upward include" "$work/include" 'src/proto/wire.hpp:3: includes "engine/transport/conn.hpp"'

clean "$work/sibling"
printf '#include "engine/copy/retry.hpp"\n' >>"$work/sibling/src/engine/transport/conn.cpp"
expect 1 "an include from a lower engine floor" "$work/sibling" "from the lower floor engine/transport"

clean "$work/link"
sed -i 's/DEPS ostrand_platform/DEPS ostrand_transport ostrand_platform/' "$work/link/src/proto/CMakeLists.txt"
expect 1 "an upward link" "$work/link" "links ostrand_transport (engine/transport)"

clean "$work/stray"
printf 'int x;\n' >"$work/stray/src/engine/loose.cpp"
expect 1 "a file outside every floor" "$work/stray" "src/engine/loose.cpp: lies in no floor"

expect 2 "a root without src" "$work/nowhere"

[ "$failures" -eq 0 ]
