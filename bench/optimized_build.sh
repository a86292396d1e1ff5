# Sourced by the benchmark scripts: optimized_build DIR says why the build in DIR would give figures
# that are not the program's (sanitized, or configured without optimization) and returns 1; silent
# otherwise. A build folder configured once with its release flags cleared keeps them cleared on
# every later build, and measures at about half the speed.
optimized_build() {
  local cache=$1/CMakeCache.txt type flags
  [ -f "$cache" ] || return 0  # built elsewhere: nothing to tell
  if grep -q '^OSTRAND_SANITIZE:BOOL=ON' "$cache"; then
    echo "$1 is a sanitized build: measure a release one (./scripts/build.sh release)" >&2
    return 1
  fi
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache")
  # The project builds Release when no type is given.
  type=${type:-Release}
  flags="$(sed -n 's/^CMAKE_CXX_FLAGS:[A-Z]*=//p' "$cache") $(sed -n "s/^CMAKE_CXX_FLAGS_${type^^}:[A-Z]*=//p" "$cache")"
  [[ " $flags " =~ \ -O([1-3sz]|fast)?\  ]] && return 0
  echo "$1 is not an optimized build (type '${type}', flags '${flags# }'): remove it and run ./scripts/build.sh release" >&2
  return 1
}
