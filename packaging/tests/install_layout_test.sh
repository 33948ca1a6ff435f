#!/usr/bin/env bash
# `cmake --install` of a finished build, into a clean prefix and staged under DESTDIR as a
# package build does: both programs, the engine's unit and the shell's desktop entry naming the
# installed programs, the icon the entry names, and the installed port; the installed engine
# runs from where it was put.
#   install_layout_test.sh <build dir> <work folder (emptied)> <installed port>
set -uo pipefail
build=$1 work=$2 port=$3
rm -rf "$work" && mkdir -p "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
gui=0
[[ -x "$build/gui/shell/quarvelline_gui" ]] && gui=1

# destination case: <what> <prefix> <DESTDIR or empty>
check_layout() {
  local what=$1 prefix=$2 destdir=$3
  local root="$destdir$prefix"
  echo "== $what: prefix $prefix${destdir:+, DESTDIR $destdir}"
  if ! DESTDIR="$destdir" cmake --install "$build" --prefix "$prefix" >"$work/$what.log" 2>&1; then
    fail "$what: cmake --install failed: $(cat "$work/$what.log")"
    return
  fi
  [[ -x "$root/bin/quarvelline" ]] || fail "$what: no program $root/bin/quarvelline"
  local unit="$root/lib/systemd/system/quarvelline.service"
  if [[ -f "$unit" ]]; then
    grep -qxF "ExecStart=$prefix/bin/quarvelline" "$unit" || fail "$what: the unit starts $(grep ^ExecStart= "$unit"), not $prefix/bin/quarvelline"
    grep -qxF "Type=notify" "$unit" || fail "$what: the unit is not Type=notify"
    grep -q "@" "$unit" && fail "$what: the unit has an unfilled placeholder: $(grep @ "$unit")"
  else
    fail "$what: no unit at $unit"
  fi
  local port_file="$root/etc/quarvelline/engine/Port"
  if [[ -f "$port_file" ]]; then
    [[ "$(cat "$port_file")" == "$port" ]] || fail "$what: $port_file holds '$(cat "$port_file")', not $port"
  else
    fail "$what: no installed port at $port_file"
  fi
  if ((gui)); then
    [[ -x "$root/bin/quarvelline_gui" ]] || fail "$what: no program $root/bin/quarvelline_gui"
    local entry="$root/share/applications/io.vospen.quarvelline.gui.desktop"
    if [[ -f "$entry" ]]; then
      grep -qxF "Exec=$prefix/bin/quarvelline_gui" "$entry" || fail "$what: the desktop entry runs $(grep ^Exec= "$entry")"
      local icon
      icon=$(sed -n 's/^Icon=//p' "$entry")
      [[ -f "$root/share/icons/hicolor/scalable/apps/$icon.svg" ]] || fail "$what: the entry's icon '$icon' is not installed"
      grep -q "@" "$entry" && fail "$what: the desktop entry has an unfilled placeholder"
      if command -v desktop-file-validate >/dev/null; then
        desktop-file-validate "$entry" || fail "$what: desktop-file-validate refuses the entry"
      fi
    else
      fail "$what: no desktop entry at $entry"
    fi
    local missing
    missing=$(ldd "$root/bin/quarvelline_gui" 2>&1 | grep "not found")
    [[ -z "$missing" ]] || fail "$what: the installed shell misses libraries: $missing"
  fi
  # Every file of the install (its manifest names them without DESTDIR) is under the prefix and
  # in the destination; the unit and the entry are among them.
  local manifest="$build/install_manifest.txt"
  while IFS= read -r file; do
    [[ "$file" == "$prefix"/* ]] || fail "$what: installed outside the prefix: $file"
    [[ -e "$destdir$file" ]] || fail "$what: the manifest names $file, which is not at $destdir$file"
  done <"$manifest"
  for file in "$prefix/lib/systemd/system/quarvelline.service" "$prefix/etc/quarvelline/engine/Port"; do
    grep -qxF "$file" "$manifest" || fail "$what: the manifest does not name $file"
  done
  if ((gui)); then
    grep -qxF "$prefix/share/applications/io.vospen.quarvelline.gui.desktop" "$manifest" || fail "$what: the manifest does not name the desktop entry"
  fi
}

check_layout prefix "$work/prefix" ""
# The installed engine runs from its new place (its libraries are found).
if version=$("$work/prefix/bin/quarvelline" --version 2>&1); then
  [[ -n "$version" ]] || fail "the installed engine printed no version"
else
  fail "the installed engine does not run: $version"
fi
check_layout staged /usr "$work/stage"
# A second install over the first changes nothing and fails nothing.
check_layout prefix-again "$work/prefix" ""

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "the install layout is complete"
