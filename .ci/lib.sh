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

# debian_mirror: the first Debian mirror named in this machine's apt sources,
# so that what a script fetches comes from where the machine's own packages
# do; prints nothing where none is named.
debian_mirror() {
    { grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}'
      grep -h '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk '{print $2}'
    } | grep -E '/debian/?$' | head -n 1
}

# check_module SO [COMPILER]: the module SO needs no C++ runtime (libstdc++,
# libc++, libgcc_s) and, given a COMPILER (a grep -E pattern), its .comment
# section names that compiler, as the build that made it wrote it there;
# says what it needs, and fails naming what is wrong.
check_module() {
    local so=$1 compiler=${2:-} needed
    needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    echo "${0##*/}: $(basename "$so") needs: $needed" >&2
    case " $needed " in *" libc++"* | *" libstdc++"* | *" libgcc_s"*)
        echo "${0##*/}: $so needs a C++ runtime" >&2
        return 1 ;;
    esac
    # (grep -c reads all of readelf's output: see .ci/refleaks.)
    if [ -n "$compiler" ] && ! readelf -p .comment "$so" | grep -Ec "$compiler" >/dev/null; then
        echo "${0##*/}: $so was not compiled by $compiler: $(readelf -p .comment "$so" | sed -n 's/^ *\[ *[0-9a-f]*\] *//p' | tr '\n' ' ')" >&2
        return 1
    fi
}

# The chroots of the project's own (.ci/newest, .ci/bullseye): a Debian
# suite made by debootstrap in a folder outside any clone, the work tree
# ($top) bind-mounted at the same path inside. Each script runs in a mount
# namespace of its own (unshare), so its mounts are seen by no other process.
chroot_roots_dir=/etc/calvora-rules

chroot_bind() {  # chroot_bind ROOT SOURCE TARGET-inside-root
    mkdir -p "$1$3"
    mount --bind "$2" "$1$3"
}

# chroot_make ROOT SUITE PACKAGES: makes ROOT from SUITE where it is not made
# yet, mounts what runs there need, and installs PACKAGES (a list in one
# word) when that list changes or a day has passed.
chroot_make() {
    local root=$1 suite=$2 packages=$3 stamp roots
    if [ ! -x "$root/usr/bin/apt-get" ]; then
        command -v debootstrap >/dev/null 2>&1 || debian_packages debootstrap
        rm -rf "$root.partial"
        mkdir -p "$(dirname "$root")"
        echo "debootstrap of Debian $suite into $root (once)" >&2
        # shellcheck disable=SC2046
        debootstrap --variant=minbase "$suite" "$root.partial" $(debian_mirror) >"$root.log" 2>&1 \
            || { tail -n 20 "$root.log" >&2; echo "debootstrap failed; its log: $root.log" >&2; exit 1; }
        mv "$root.partial" "$root"
    fi
    chroot_bind "$root" /proc /proc
    chroot_bind "$root" /dev /dev
    chroot_bind "$root" /dev/pts /dev/pts
    chroot_bind "$root" /sys /sys
    chroot_bind "$root" "$top" "$top"
    # The chroot resolves names as this machine does.
    [ -f /etc/resolv.conf ] || { echo "no /etc/resolv.conf on this machine" >&2; exit 1; }
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    # The roots this machine trusts (a workplace may add its own), for apt's
    # and pip's downloads. They live in a folder of the project's own, which
    # exists from the first run on and which the chroot's ca-certificates
    # package never rewrites.
    roots=${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}
    [ -f "$roots" ] || { echo "no CA bundle at $roots (set SSL_CERT_FILE to the roots this machine trusts)" >&2; exit 1; }
    mkdir -p "$root$chroot_roots_dir"
    cp -L "$roots" "$root$chroot_roots_dir/host-roots.pem"
    # The mirror may serve a frozen copy of the suite whose Release file is
    # past its Valid-Until date; signatures are still checked.
    echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/90calvora-rules"
    # Packages are brought up to date only when the list asked for changes
    # or a day has passed, so that most runs start at once.
    # A failed daily refresh of packages already installed is only a warning.
    stamp=$root/var/lib/calvora-rules-packages
    if [ "$(cat "$stamp" 2>/dev/null)" != "$packages" ]; then
        chroot_in "$root" apt-get update -qq
        # shellcheck disable=SC2086
        chroot_in "$root" apt-get install -y -qq --no-install-recommends $packages >/dev/null
        echo "$packages" >"$stamp"
    elif [ -n "$(find "$stamp" -mmin +1440 2>/dev/null)" ]; then
        # shellcheck disable=SC2086
        if chroot_in "$root" apt-get update -qq \
            && chroot_in "$root" apt-get install -y -qq --no-install-recommends $packages >/dev/null; then
            touch "$stamp"
        else
            echo "warning: could not refresh the chroot's packages; going on with those installed" >&2
        fi
    fi
}

chroot_in() {  # chroot_in ROOT CMD...: as root in the chroot, a clean environment
    local root=$1
    shift
    env -i HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        TERM="${TERM:-dumb}" CI="${CI:-}" CALVORA_WERROR="${CALVORA_WERROR:-}" DEBIAN_FRONTEND=noninteractive \
        SSL_CERT_FILE="$chroot_roots_dir/host-roots.pem" PIP_CERT="$chroot_roots_dir/host-roots.pem" \
        PIP_DEFAULT_TIMEOUT="${PIP_DEFAULT_TIMEOUT:-60}" PIP_DISABLE_PIP_VERSION_CHECK=1 \
        ${PIP_INDEX_URL:+PIP_INDEX_URL="$PIP_INDEX_URL"} \
        chroot "$root" "$@"
}

# chroot_work ROOT CMD [ARGS...]: CMD in the chroot, in the work tree; the
# arguments reach the chroot's shell as its positional parameters, never as
# text of the script it runs.
chroot_work() {
    local root=$1
    shift
    chroot_in "$root" /bin/sh -c 'cd "$0" && exec "$@"' "$top" "$@"
}
