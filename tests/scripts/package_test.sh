#!/usr/bin/env bash
# Builds the Debian package (scripts/package: dpkg-buildpackage and lintian, which
# fails on any error) and checks what an admin gets from it: the control fields,
# every file with its owner and mode, the conffiles, and maintainer scripts that
# never take away an account or data.
#   usage: package_test.sh [existing .deb]   (without one, the package is built)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
deb=${1:-}
if [[ -z $deb ]]; then
  deb=$("$top/scripts/package" "$scratch/out" | tail -1)
fi
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Control fields: the name, and one FTP server at a time as the other servers'
# packages declare it.
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == wharfd ]] || fail "Package is '$(field Package)'"
[[ $(field Provides) == ftp-server ]] || fail "Provides is '$(field Provides)'"
[[ $(field Conflicts) == ftp-server ]] || fail "Conflicts is '$(field Conflicts)'"
[[ $(field Section) == net ]] || fail "Section is '$(field Section)'"
# netbase: the standalone server finds the ftp port in /etc/services.
for dependency in adduser libpam-modules libpam0g libbsd0 libcap2 libc6 netbase; do
  field Depends | tr ',' '\n' | grep -q "^ *$dependency\b" || fail "Depends lacks $dependency"
done
field Recommends | grep -q libssl3 || fail "Recommends lacks libssl3 (TLS loads it)"

# Every file: path, mode and owner. Nothing else may be in the package.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub(/^\./, "", $6); print $6, $1, $2}' | sort >"$scratch/files"
sort >"$scratch/expected" <<'LIST'
/etc/fail2ban/filter.d/wharfd.conf -rw-r--r-- root/root
/etc/fail2ban/jail.d/wharfd.conf -rw-r--r-- root/root
/etc/logrotate.d/wharfd -rw-r--r-- root/root
/etc/pam.d/wharfd -rw-r--r-- root/root
/etc/wharfd/ftpusers -rw-r--r-- root/root
/etc/wharfd/ftpwelcome -rw-r--r-- root/root
/etc/wharfd/motd -rw-r--r-- root/root
/etc/wharfd/wharfd.conf -rw-r--r-- root/root
/lib/systemd/system/wharfd.service -rw-r--r-- root/root
/lib/systemd/system/wharfd.socket -rw-r--r-- root/root
/lib/systemd/system/wharfd@.service -rw-r--r-- root/root
/usr/bin/wharfls -rwxr-xr-x root/root
/usr/sbin/wharfd -rwxr-xr-x root/root
/usr/share/doc/wharfd/changelog.gz -rw-r--r-- root/root
/usr/share/doc/wharfd/copyright -rw-r--r-- root/root
/usr/share/doc/wharfd/examples/inetd.conf -rw-r--r-- root/root
/usr/share/doc/wharfd/examples/xinetd.wharfd -rw-r--r-- root/root
/usr/share/man/man1/wharfls.1.gz -rw-r--r-- root/root
/usr/share/man/man5/ftpusers.5.gz -rw-r--r-- root/root
/usr/share/man/man5/wharfd.conf.5.gz -rw-r--r-- root/root
/usr/share/man/man8/wharfd.8.gz -rw-r--r-- root/root
LIST
diff -u "$scratch/expected" "$scratch/files" >&2 || fail "the package's files differ from the list (- expected, + packaged)"

# Every file under /etc is a conffile, so an upgrade keeps the admin's edits.
mkdir "$scratch/control" "$scratch/tree"
dpkg-deb -e "$deb" "$scratch/control"
dpkg-deb -x "$deb" "$scratch/tree"
diff -u <(grep '^/etc/' "$scratch/files" | cut -d' ' -f1) <(sort "$scratch/control/conffiles") >&2 ||
  fail "conffiles differ from the files under /etc"

# The build's configuration directory is the package's: the manual and the units
# name /etc/wharfd and /usr/sbin, never the local-build paths.
zcat "$scratch/tree/usr/share/man/man8/wharfd.8.gz" | grep -q '^\.I /etc/wharfd/wharfd\.conf$' ||
  fail "wharfd(8) does not name /etc/wharfd/wharfd.conf"
if grep -rl /usr/local "$scratch/tree/lib" "$scratch/tree/etc" || zgrep -l /usr/local "$scratch/tree"/usr/share/man/*/*.gz; then
  fail "files above name /usr/local"
fi
grep -q '/etc/wharfd' "$scratch/tree/usr/sbin/wharfd" || fail "the server's default configuration directory is not /etc/wharfd"
grep -q '^ExecStart=/usr/sbin/wharfd ' "$scratch/tree/lib/systemd/system/wharfd.service" ||
  fail "wharfd.service does not start /usr/sbin/wharfd"
grep -q '^ExecStart=/usr/sbin/wharfd ' "$scratch/tree/lib/systemd/system/wharfd@.service" ||
  fail "wharfd@.service does not start /usr/sbin/wharfd"

# Data is never taken away: no account removal, nothing deleted under /srv or /home.
if grep -El 'deluser|userdel|groupdel|delgroup|rm .*(/srv|/home|/var/log)' "$scratch/control"/*inst "$scratch/control"/*rm 2>/dev/null; then
  fail "a maintainer script removes an account or data"
fi
grep -q 'getent passwd ftp' "$scratch/control/postinst" || fail "postinst does not look for an existing ftp account"

if ((failures > 0)); then
  echo "$failures check(s) failed for $deb" >&2
  exit 1
fi
echo "package checks passed: $deb"
