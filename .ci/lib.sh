# Shell functions shared by the scripts of .ci/, each of which sources this
# file from the top of the work tree (. .ci/lib.sh).

# debian_packages PACKAGE...: installs, with this machine's apt-get, those of
# the Debian packages named that dpkg does not hold installed yet, and does
# nothing when it holds them all. Where another apt or dpkg runs (a second
# script, the machine's own updates), apt-get waits up to 15 minutes for its
# lock instead of failing at once.
debian_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "${0##*/}: installing Debian packages: ${missing[*]}" >&2
    apt-get -o DPkg::Lock::Timeout=900 update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}
