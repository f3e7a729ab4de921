#!/usr/bin/env bash
# Checks the Debian package of a built tree: the launcher entry and the software-centre
# description are valid, `cpack -G DEB` makes kelvora_VERSION_ARCH.deb with its fields and
# files, apt installs it with its dependencies, the installed programs find every library and
# report the version, and the package is removed again so the machine stays as it was.
# Needs root (or sudo) for apt-get. Reuses the build; it does not build.
# Usage: scripts/package-check.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
version=$(sed -n 's/.*kVersion = "\([^"]*\)".*/\1/p' src/core/app/application.h)
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
apt_get() { "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -qq "$@"; }
fail() { echo "package-check: $*" >&2; exit 1; }

desktop-file-validate packaging/app.kelvora.Kelvora.desktop
appstreamcli validate --no-net packaging/app.kelvora.Kelvora.metainfo.xml >/dev/null ||
  appstreamcli validate --no-net packaging/app.kelvora.Kelvora.metainfo.xml

rm -f "$build"/kelvora_*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log"; fail "cpack failed"; }
debs=("$build"/kelvora_"$version"_*.deb)
[[ -f ${debs[0]} ]] || fail "cpack made no kelvora_${version}_*.deb in $build"
deb=${debs[0]}
echo "package-check: $(basename "$deb")"

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == kelvora ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', the program is $version"
for name in Section Maintainer Homepage Description; do
  [[ -n $(field "$name") ]] || fail "no $name"
done
# Libraries found by dpkg-shlibdeps, and what the player loads at run time.
depends=$(field Depends)
for p in libc6 libcurl4 libgtk-4-1 libwebkitgtk-6.0-4 gstreamer1.0-plugins-good gstreamer1.0-libav; do
  [[ ,$depends, =~ [,\ ]${p}[\ ,] ]] || fail "Depends lacks $p: $depends"
done
# FFmpeg is opened at run time, so dpkg-shlibdeps does not see it.
for lib in avformat avcodec swresample avutil; do
  [[ ,$depends, =~ [,\ ]lib${lib}[0-9]+[\ ,] ]] || fail "Depends lacks lib$lib: $depends"
done
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for f in ./usr/bin/kelvora ./usr/bin/kelvora-window ./usr/share/applications/app.kelvora.Kelvora.desktop \
         ./usr/share/icons/hicolor/scalable/apps/app.kelvora.Kelvora.svg \
         ./usr/share/metainfo/app.kelvora.Kelvora.metainfo.xml \
         ./usr/share/systemd/user/kelvora-follow.service ./usr/share/systemd/user/kelvora-follow.timer; do
  grep -qxF "$f" <<<"$contents" || fail "the package lacks $f"
done

if dpkg-query -W -f='${Status}' kelvora 2>/dev/null | grep -q 'install ok installed'; then
  fail "a kelvora package is installed on this machine already; remove it first (apt-get remove kelvora)"
fi
trap 'apt_get remove -y kelvora >/dev/null 2>&1 || true' EXIT
# On a machine whose package lists are old or missing, refresh them once and try again.
log=$build/package-check-apt.log
apt_get install -y "$deb" >"$log" 2>&1 || { apt_get update && apt_get install -y "$deb" >"$log" 2>&1; } ||
  { cat "$log"; fail "apt-get could not install $deb"; }

# Every library is there: those linked, and those opened by name at run time.
known=$(ldconfig -p | awk '{print $1}')
for exe in /usr/bin/kelvora /usr/bin/kelvora-window; do
  missing=$(ldd "$exe" | grep 'not found' || true)
  [[ -z $missing ]] || fail "$exe: $missing"
  for soname in $(strings -n 6 "$exe" | grep -E '^lib[A-Za-z0-9_+.-]*\.so(\.[0-9]+)+$' | sort -u); do
    grep -qxF "$soname" <<<"$known" || fail "$exe opens $soname, which is not installed"
  done
done
# The follow timer: installed, valid, naming the installed program, and not enabled.
grep -qxF 'ExecStart=/usr/bin/kelvora follow --check' /usr/share/systemd/user/kelvora-follow.service ||
  fail "kelvora-follow.service does not run /usr/bin/kelvora follow --check"
runtime=$(mktemp -d)
XDG_RUNTIME_DIR=$runtime systemd-analyze --user verify /usr/share/systemd/user/kelvora-follow.{timer,service} \
  >"$log" 2>&1 && [[ ! -s $log ]] || { cat "$log"; fail "systemd-analyze finds fault with the follow timer"; }
rm -rf "$runtime"
[[ ! -e /etc/systemd/user/timers.target.wants/kelvora-follow.timer ]] || fail "the follow timer was enabled for everyone"
out=$(/usr/bin/kelvora --version)
[[ $out == *" $version" ]] || fail "/usr/bin/kelvora --version printed '$out', not $version"
echo "package-check: installed, /usr/bin/kelvora --version: $out"

apt_get remove -y kelvora >"$log" 2>&1 || { cat "$log"; fail "apt-get could not remove kelvora"; }
trap - EXIT
! dpkg-query -W -f='${Status}' kelvora 2>/dev/null | grep -q 'install ok installed' || fail "kelvora is still installed"
[[ ! -e /usr/bin/kelvora ]] || fail "/usr/bin/kelvora is still there after the removal"
echo "package-check: removed again"
