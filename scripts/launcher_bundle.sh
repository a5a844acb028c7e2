#!/usr/bin/env bash
# Makes the launcher bundle and its package from a built launcher:
#
#   OUT/brackenhue-launcher/                  the bundle folder
#       brackenhue                            the launcher executable
#       VERSION                               the launcher version, one line
#       licenses/                             the fonts' SIL Open Font License texts
#   OUT/brackenhue-launcher-VERSION.tar.gz    the package: the folder as a
#                                             gzip-compressed POSIX tar archive
#
# usage: launcher_bundle.sh EXECUTABLE VERSION OUT
# (cmake --build build --target launcher_package runs it for build/launcher/brackenhue
# into build/launcher/bundle). The archive is reproducible: entries sorted,
# owned by 0:0, dated SOURCE_DATE_EPOCH (default: the executable's time),
# folders 0755 and files 0644 (the executable 0755) whatever the umask.
set -euo pipefail
umask 022

if [ $# -ne 3 ]; then
  echo "usage: $0 EXECUTABLE VERSION OUT" >&2
  exit 2
fi
exe=$1
version=$2
out=$3
root=$(cd "$(dirname "$0")/.." && pwd)

if ! [[ $version =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$ ]]; then
  echo "$0: $version is not a semantic version" >&2
  exit 2
fi

bundle="$out/brackenhue-launcher"
package="$out/brackenhue-launcher-$version.tar.gz"
mkdir -p "$out"
rm -rf "$bundle" "$package"
mkdir -p "$bundle/licenses"
install -m 0755 "$exe" "$bundle/brackenhue"
printf '%s\n' "$version" > "$bundle/VERSION"
install -m 0644 "$root"/ui/assets/*-OFL.txt "$bundle/licenses/"

mtime=${SOURCE_DATE_EPOCH:-$(stat -c %Y "$exe")}
tar --format=posix --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$mtime" \
  --pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime \
  -C "$out" -cf - brackenhue-launcher | gzip -n -9 > "$package.tmp"
mv "$package.tmp" "$package"
echo "bundle:  $bundle"
echo "package: $package"
