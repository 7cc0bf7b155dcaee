# Sourced by the scripts that fetch Debian unstable binary packages into a
# private directory (bootstrap.sh, install_bench_deps.sh): finds the Debian
# mirror the system's own apt sources name and sets up a private apt state
# that leaves the system's untouched.

# The URI of the Debian archive in a set of deb822 source files: the first
# URI of an enabled `deb` entry whose path ends in /debian (not the
# debian-security one).
mirror_from_deb822() {
  awk '
    function flush(   n, i, u, x) {
      if (!found && uris != "" && types ~ /(^|[ \t])deb([ \t]|$)/ && enabled !~ /^[ \t]*no/) {
        n = split(uris, u, /[ \t]+/)
        for (i = 1; i <= n; i++) {
          x = u[i]
          sub(/\/+$/, "", x)
          if (x ~ /\/debian$/) { print x; found = 1; break }
        }
      }
      uris = ""; types = ""; enabled = ""
    }
    FNR == 1 { flush() }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]*#/ { next }
    { low = tolower($0) }
    low ~ /^types:/ { types = substr(low, 7) }
    low ~ /^uris:/ { uris = substr($0, 6) }
    low ~ /^enabled:/ { enabled = substr(low, 9) }
    END { flush() }
  ' "$@"
}

# The URI of the first one-line `deb` entry, preferring a path ending in /debian.
mirror_from_one_line() {
  awk '
    $1 == "deb" {
      sub(/\[[^]]*\]/, "")
      x = $2
      sub(/\/+$/, "", x)
      if (x ~ /\/debian$/) { print x; done = 1; exit }
      if (first == "") first = x
    }
    END { if (!done && first != "") print first }
  ' "$1"
}

# The Debian mirror of this system's apt sources.
debian_mirror() {
  local found="" f
  local deb822=()
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && deb822+=("$f")
  done
  [ ${#deb822[@]} -gt 0 ] && found="$(mirror_from_deb822 "${deb822[@]}")"
  [ -z "$found" ] && [ -f /etc/apt/sources.list ] && found="$(mirror_from_one_line /etc/apt/sources.list)"
  if [ -z "$found" ]; then
    echo "${0##*/}: no Debian mirror in the system's apt sources (a URIs: line ending in /debian in" \
      "/etc/apt/sources.list.d/*.sources, or a deb line in /etc/apt/sources.list)" >&2
    return 1
  fi
  echo "$found"
}

# Points a private apt state under $1 at the mirror's `sid main`, fills the
# array DEBIAN_APT_OPTS with the options that select it, and updates its lists.
debian_apt_setup() {
  local apt_dir="$1" mirror
  mirror="$(debian_mirror)"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror sid main" >"$apt_dir/sources.list"
  DEBIAN_APT_OPTS=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
    -o Dir::State::status=/dev/null -o APT::Sandbox::User=root -qq)
  apt-get "${DEBIAN_APT_OPTS[@]}" update
}

# Runs the system's apt-get with the given arguments. While another package
# operation (an install, a periodic update) holds one of the system's
# package locks, it waits for the lock, up to VORN_APT_LOCK_WAIT seconds in
# all (300 by default), instead of failing at once.
system_apt_get() {
  local wait="${VORN_APT_LOCK_WAIT:-300}" start=$SECONDS err rc
  err="$(mktemp)"
  while :; do
    rc=0
    apt-get -o DPkg::Lock::Timeout="$wait" "$@" 2>"$err" || rc=$?
    if [ "$rc" = 0 ] || ! grep -qiE "could not (get|open) lock|unable to (acquire|lock)" "$err" ||
      [ $((SECONDS - start)) -ge "$wait" ]; then
      cat "$err" >&2
      rm -f "$err"
      return "$rc"
    fi
    echo "${0##*/}: the system's package lock is held; waiting for it" >&2
    sleep 5
  done
}
