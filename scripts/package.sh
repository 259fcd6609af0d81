#!/usr/bin/env bash
# Builds the Debian package wrenspeak_<version>_<arch>.deb: the server and
# wrenspeak-token in /usr/bin, the systemd unit, the environment file as a
# conffile in /etc/wrenspeak/ (the secret is no part of it: postinst
# generates /etc/wrenspeak/secret.env), the schema and the browser client in
# /usr/share/wrenspeak/, a man page for each binary (from its --help) and the
# alert rules in /usr/share/doc/wrenspeak/. Prints the package's path last.
#
# Usage: scripts/package.sh [--build NAME] [--version VERSION] [OUT_DIR]
#   OUT_DIR            where the package goes (default build/package/)
#   --build NAME       package the binaries of build/NAME as they are, without
#                      building (the test command packages its "test" build);
#                      default: build build/release and package it
#   --version VERSION  the package's version instead of the server's own
#                      (the tests make an older one to upgrade from)
# Environment: SOURCE_DATE_EPOCH (default: the last commit's time) dates the
# changelog, the man pages and every file, so a package can be rebuilt alike.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

usage() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2
  exit 2
}

build=""
version=""
out_dir=""
while (($#)); do
  case "$1" in
    --build) (($# >= 2)) || usage; build=$2; shift ;;
    --version) (($# >= 2)) || usage; version=$2; shift ;;
    -h|--help) usage ;;
    -*) echo "package: unknown option '$1'" >&2; usage ;;
    *) [[ -z "$out_dir" ]] || usage; out_dir=$1 ;;
  esac
  shift
done
[[ -z "$build" || "$build" =~ ^[A-Za-z0-9._-]+$ ]] ||
  { echo "package: --build takes a build name" >&2; exit 2; }
out_dir=$(realpath -m "${out_dir:-build/package}")

scripts/setup.sh --package >&2
if [[ -z "$build" ]]; then
  build=release
  scripts/build.sh release >&2
fi
bin=build/$build
for b in wrenspeak-server wrenspeak-token; do
  [[ -x "$bin/$b" ]] || { echo "package: $bin/$b is missing; build it first" >&2; exit 1; }
done
if [[ -z "$version" ]]; then
  version=$("$bin/wrenspeak-server" --version | awk '{ print $2 }')
fi
# A native package's version: digits first, no hyphen (that would mean a
# Debian revision of some upstream source).
[[ "$version" =~ ^[0-9][A-Za-z0-9.+~]*$ ]] ||
  { echo "package: '$version' is not a package version" >&2; exit 2; }
arch=$(dpkg --print-architecture)
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

work=$(mktemp -d /tmp/wrenspeak-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# dpkg-shlibdeps and dpkg-gencontrol expect a source tree's debian/ around
# the package's root.
mkdir -p "$work/debian"
pkg=$work/debian/wrenspeak
umask 022
install -d "$pkg/DEBIAN" "$pkg/usr/bin" "$pkg/lib/systemd/system" "$pkg/etc/wrenspeak" \
  "$pkg/usr/share/wrenspeak" "$pkg/usr/share/man/man1" "$pkg/usr/share/doc/wrenspeak"

# The binaries without their symbols and debug information, as Debian ships them.
for b in wrenspeak-server wrenspeak-token; do
  install -m 0755 "$bin/$b" "$pkg/usr/bin/$b"
  strip --remove-section=.comment --remove-section=.note "$pkg/usr/bin/$b"
done

sed 's|^ExecStart=/usr/local/bin/|ExecStart=/usr/bin/|' deploy/wrenspeak.service \
  >"$pkg/lib/systemd/system/wrenspeak.service"
grep -q '^ExecStart=/usr/bin/wrenspeak-server$' "$pkg/lib/systemd/system/wrenspeak.service" ||
  { echo "package: the unit's ExecStart is not /usr/local/bin/wrenspeak-server" >&2; exit 1; }
chmod 0644 "$pkg/lib/systemd/system/wrenspeak.service"
# Group wrenspeak is added by postinst: the user does not exist before it runs.
install -m 0640 deploy/wrenspeak.env.example "$pkg/etc/wrenspeak/wrenspeak.env"
echo /etc/wrenspeak/wrenspeak.env >"$pkg/DEBIAN/conffiles"
# The unit reads the generated secret first; a JWT_SECRET line here, even an
# empty one, would override it.
! grep -q '^[[:space:]]*JWT_SECRET=' "$pkg/etc/wrenspeak/wrenspeak.env" ||
  { echo "package: deploy/wrenspeak.env.example sets JWT_SECRET; leave it commented out" >&2; exit 1; }

cp -R db "$pkg/usr/share/wrenspeak/db"
cp -R web "$pkg/usr/share/wrenspeak/web"
install -m 0644 deploy/prometheus-alerts.yml "$pkg/usr/share/doc/wrenspeak/"
install -m 0644 deploy/package/copyright "$pkg/usr/share/doc/wrenspeak/copyright"

help2man --no-info --section=1 --include=deploy/package/wrenspeak-server.h2m \
  --name="WebSocket relay for end-to-end encrypted one-to-one chat" \
  --output="$work/wrenspeak-server.help2man" "$pkg/usr/bin/wrenspeak-server"
# help2man makes a tagged paragraph only of an option (a term starting with
# "-"); each setting of the environment section, its name and default over
# its meaning, is given one here. It knows no "Exit status:" heading either.
awk '$0 == ".SS \"Exit status:\"" { $0 = ".SH \"EXIT STATUS\"" }
     /^\.SH / { environment = ($0 == ".SH ENVIRONMENT") }
     environment && $0 == ".IP" { paragraph = 1; next }
     environment && paragraph {
       paragraph = 0
       if ($0 ~ /^[A-Z][A-Z0-9_]* \(/) { print ".TP"; print ".B " $0 } else print
       next
     }
     { print }' "$work/wrenspeak-server.help2man" >"$work/wrenspeak-server.1"
help2man --no-info --section=1 --name="print a token for trying a Wrenspeak server" \
  --output="$work/wrenspeak-token.1" "$pkg/usr/bin/wrenspeak-token"
for page in wrenspeak-server wrenspeak-token; do
  gzip -9n <"$work/$page.1" >"$pkg/usr/share/man/man1/$page.1.gz"
done

commit=$(git rev-parse --short=12 HEAD 2>/dev/null || echo "an unknown commit")
maintainer=$(sed -n 's/^Maintainer: //p' deploy/package/control)
cat >"$work/debian/changelog" <<CHANGELOG
wrenspeak ($version) unstable; urgency=medium

  * Built from $commit.

 -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")
CHANGELOG
gzip -9n <"$work/debian/changelog" >"$pkg/usr/share/doc/wrenspeak/changelog.gz"

install -m 0755 deploy/package/postinst deploy/package/prerm deploy/package/postrm "$pkg/DEBIAN/"
cp deploy/package/control "$work/debian/control"
(
  cd "$work"
  dpkg-shlibdeps -Tdebian/wrenspeak.substvars \
    debian/wrenspeak/usr/bin/wrenspeak-server debian/wrenspeak/usr/bin/wrenspeak-token
  dpkg-gencontrol -pwrenspeak -Pdebian/wrenspeak -Tdebian/wrenspeak.substvars -v"$version"
  cd "$pkg"
  find . -path ./DEBIAN -prune -o -path ./etc -prune -o -type f -printf '%P\0' | sort -z |
    xargs -0 md5sum >DEBIAN/md5sums
)
chmod 0644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums" "$pkg/DEBIAN/conffiles"
find "$pkg" -depth -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +

mkdir -p "$out_dir"
deb=$out_dir/wrenspeak_${version}_$arch.deb
dpkg-deb --root-owner-group --build "$pkg" "$deb" >&2
echo "$deb"
