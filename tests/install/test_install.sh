#!/bin/sh
# test_install.sh BUILD_DIR SOURCE_DIR -- installs the built tree into a
# scratch prefix, builds the Debian package with cpack, unpacks it into a
# scratch root and checks what lands where: programs, man pages (rendered
# without warnings), systemd unit, udev rule, control data.
set -u
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
scratch=$(mktemp -d /tmp/qb-install.XXXXXX)
trap 'rm -rf "$scratch"' EXIT INT TERM

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAILED: $*"; }
check() { # check DESCRIPTION COMMAND...
    what=$1; shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}

programs="sbin/quillbeamd bin/quillbeam_record bin/quillbeam_send"
pages="share/man/man8/quillbeamd.8.gz share/man/man1/quillbeam_record.1.gz share/man/man1/quillbeam_send.1.gz"
unit=lib/systemd/system/quillbeamd.service
rule=lib/udev/rules.d/60-quillbeam.rules

# The layout under a prefix: from source and from the package alike.
check_layout() { # check_layout ROOT_WITH_PREFIX LABEL
    for p in $programs; do check "$2: $p is an executable" test -f "$1/$p" -a -x "$1/$p"; done
    for m in $pages $unit $rule; do check "$2: $m is there" test -f "$1/$m" -a -s "$1/$m"; done
}

# --- cmake --install into a scratch prefix
prefix="$scratch/prefix"
if cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
    pass "cmake --install"
    check_layout "$prefix" "install"
    check "install: unit starts the installed daemon" \
        grep -qx "ExecStart=$prefix/sbin/quillbeamd -d" "$prefix/$unit"
else
    fail "cmake --install"; cat "$scratch/install.log"
fi

# --- the Debian package
if cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1; then
    pass "cpack -G DEB"
else
    fail "cpack -G DEB"; cat "$scratch/cpack.log"
fi
set -- "$scratch"/pkg/quillbeam_*.deb
if [ "$#" -ne 1 ] || [ ! -f "$1" ]; then
    fail "exactly one quillbeam_*.deb: $*"
    echo "$passed passed, $failed failed"
    exit 1
fi
deb=$1
root="$scratch/root"
check "dpkg-deb -x" dpkg-deb -x "$deb" "$root"
check_layout "$root/usr" "package"

# Nothing outside /usr, nothing left of the build or staging paths.
stray=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '^\./usr/' | grep -v '^\./$')
check "package: every file under /usr" test -z "$stray"
check "package: no build path in the unit" \
    sh -c "! grep -q -e '$build' -e '$scratch' '$root/usr/$unit'"

field() { dpkg-deb -f "$deb" "$1"; }
check "control: Package is quillbeam" test "$(field Package)" = quillbeam
check "control: Version is 0.61" test "$(field Version)" = 0.61
check "control: Depends names libusb-0.1-4" sh -c "dpkg-deb -f '$deb' Depends | grep -q 'libusb-0.1-4'"
check "control: Maintainer is set" test -n "$(field Maintainer)"

# Maintainer scripts: present, executable, valid shell, and postinst makes
# the daemon's user and group.
dpkg-deb -e "$deb" "$scratch/control"
for s in postinst prerm postrm; do
    check "control: $s is executable shell" sh -c "test -x '$scratch/control/$s' && sh -n '$scratch/control/$s'"
done
check "postinst: creates group quillbeam" grep -q 'groupadd --system quillbeam' "$scratch/control/postinst"
check "postinst: creates user quillbeam" grep -q 'useradd --system --gid quillbeam' "$scratch/control/postinst"

# --- systemd unit
u="$root/usr/$unit"
check "unit: runs /usr/sbin/quillbeamd -d" grep -qx 'ExecStart=/usr/sbin/quillbeamd -d' "$u"
check "unit: the package has that daemon" test -x "$root/usr/sbin/quillbeamd"
for line in Type=simple Restart=on-failure User=quillbeam Group=quillbeam 'DeviceAllow=char-usb_device rw'; do
    check "unit: $line" grep -qx "$line" "$u"
done
check "unit: no PrivateDevices (it would hide /dev/bus/usb)" sh -c "! grep -q '^PrivateDevices=' '$u'"
if command -v systemd-analyze >/dev/null 2>&1; then
    # verify wants the executable and the man page to exist: point it at the
    # unpacked ones. It exits 0 on unknown keys, so any output is a failure.
    mkdir -p "$scratch/unit"
    sed "s#^ExecStart=/usr/sbin/#ExecStart=$root/usr/sbin/#" "$u" >"$scratch/unit/quillbeamd.service"
    MANPATH="$root/usr/share/man" SYSTEMD_LOG_LEVEL=notice \
        systemd-analyze verify "$scratch/unit/quillbeamd.service" >"$scratch/verify.log" 2>&1
    rc=$?
    if [ "$rc" -eq 0 ] && [ ! -s "$scratch/verify.log" ]; then
        pass "systemd-analyze verify"
    else
        fail "systemd-analyze verify (status $rc)"; cat "$scratch/verify.log"
    fi
else
    echo "skipped: systemd-analyze verify (systemd-analyze not installed)"
fi

# --- udev rule: one rule, for 10c4:0003 only, group quillbeam, mode 0660;
# every entry is KEY[{attr}] OP "value" (no udevadm verify before systemd 254).
r="$root/usr/$rule"
rules=$(grep -v -e '^#' -e '^[[:space:]]*$' "$r")
check "udev: exactly one rule" test "$(printf '%s\n' "$rules" | wc -l)" -eq 1
entry='[A-Z_]+(\{[A-Za-z_]+\})?(==|!=|=|\+=|:=)"[^"]*"'
check "udev: rule syntax" sh -c "printf '%s\n' '$rules' | grep -Eqx '$entry(, $entry)*'"
for m in 'SUBSYSTEM=="usb"' 'ATTR{idVendor}=="10c4"' 'ATTR{idProduct}=="0003"' 'MODE="0660"' 'GROUP="quillbeam"'; do
    check "udev: $m" sh -c "printf '%s\n' '$rules' | grep -qF '$m'"
done

# --- man pages: the packaged ones are the sources, and render cleanly.
for m in $pages; do
    name=$(basename "$m" .gz)
    page="$root/usr/$m"
    check "man: $name packaged unchanged" sh -c "gzip -dc '$page' | cmp -s - '$source/man/$name'"
    gzip -dc "$page" >"$scratch/$name"
    groff -ww -z -man "$scratch/$name" >"$scratch/groff.log" 2>&1
    groff -ww -man -Tutf8 "$scratch/$name" >/dev/null 2>>"$scratch/groff.log"
    if [ -s "$scratch/groff.log" ]; then fail "man: $name renders without warnings"; cat "$scratch/groff.log"
    else pass "man: $name renders without warnings"; fi
    check "man: man -l $name" sh -c "MANWIDTH=80 man -l '$page' 2>&1 >/dev/null | grep -q . && exit 1; MANWIDTH=80 man -l '$page' | grep -q '^NAME'"
done

# --- the packaged sender runs and prints its usage
out=$("$root/usr/bin/quillbeam_send" 2>&1)
rc=$?
check "packaged quillbeam_send: usage exits 0" test "$rc" -eq 0
check "packaged quillbeam_send: banner" test "$(printf '%s\n' "$out" | head -n1)" = "quillbeam_send 0.61 Beta"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
