#!/usr/bin/env bash
# The packages as a new user meets them: builds them (make package), installs them into this machine
# with apt-get, and with the build folder out of reach runs, as a freshly made user who never
# registered anything, the installed simulator on its installed demo scenario, `mlift instruments add`,
# `mlift show` and one `mlift update`, then `MliftGUI --version` on the offscreen platform; removes the
# packages and the user again. Needs root (it installs packages and adds a user): skipped otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "package-test: skipped: installing packages and adding a user needs root"
  exit 0
fi
"$root/scripts/build-packages.sh" "$root/build/packages"

user=tarvo-pkgtest-$$
packages="tarvo mlift-gui tarvo-sim libtarvo-dev libtarvoproxy2 libzelfwsupportpackage2"
cleanup() {
  pkill -u "$user" >/dev/null 2>&1 || true
  userdel -r "$user" >/dev/null 2>&1 || true
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq --purge $packages >/dev/null 2>&1 || true
}
trap cleanup EXIT

mapfile -t debs < <(ls "$root"/build/packages/*.deb | grep -v -- -dbgsym_)
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" >/dev/null
useradd -m "$user"
home=$(getent passwd "$user" | cut -d: -f6)
# Whatever the new user runs, the build tree is not on its way: installed paths only.
su - "$user" -s /bin/bash -c '
set -euo pipefail
fail() { echo "package-test: $*" >&2; exit 1; }
cd "$HOME"
mlift --version | grep -q "^mlift " || fail "mlift --version"
man -w mlift >/dev/null || fail "no man page for mlift"
QT_QPA_PLATFORM=offscreen MliftGUI --version | grep -q "^MliftGUI " || fail "MliftGUI --version"
tarvo-sim /usr/share/tarvo-sim/scenarios/demo-lab.json --ports auto --no-stdin >sim.out 2>&1 &
for _ in $(seq 50); do grep -q "^ready" sim.out && break; sleep 0.2; done
grep -q "^ready" sim.out || { cat sim.out; fail "the installed simulator did not start"; }
read -r _ _ _ _ data setup < <(grep "^instrument lab-lc1 " sim.out)
export TARVO_DATA_PORT=$data TARVO_SETUP_PORT=$setup
[ ! -e "$HOME/.local/share/tarvo/classes" ] || fail "a user registry exists before the first run"
mlift instruments add lab 127.0.0.2
mlift show lab | grep -q "K1311B:DE10000002" || fail "mlift show lists no module"
mkdir -p fw && tarvo-sim make-firmware --scenario /usr/share/tarvo-sim/scenarios/demo-lab.json --out fw >/dev/null
# A new user gets the XDG directories; the state directory is the default firmware directory.
settings=${XDG_CONFIG_HOME:-$HOME/.config}/mlift
state=${XDG_STATE_HOME:-$HOME/.local/state}/mlift
[ -f "$settings/Mlift.ini" ] || fail "no settings file in $settings"
cp fw/*.fw fw/*.bin "$state/" 2>/dev/null || cp fw/*.fw "$state/"
mlift update lab --module K1311B:DE10000002 --system main >update.out 2>&1 || { cat update.out; fail "mlift update failed"; }
grep -q "SUCCEEDED" update.out || { cat update.out; fail "the update did not succeed"; }
[ -s "$state/FWReport.txt" ] && [ -s "$state/Tarvo.log" ] || fail "no report or trace in $state"
[ ! -e "$HOME/.local/share/mlift" ] || fail "$HOME/.local/share/mlift was made"
echo "package-test: installed packages: show and update as a new user without registering"
'
