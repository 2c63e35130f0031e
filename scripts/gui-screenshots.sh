#!/usr/bin/env bash
# Renders the main window and every dialog of MliftGUI into docs/images/ for the manual, under a
# virtual X server, on settings that list the demo lab and its firmware.
# Usage: scripts/gui-screenshots.sh [build dir] [output dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
out=${2:-$root/docs/images}
# A directory of the build tree rather than a random temporary one: its path appears in the pictures,
# which then stay alike from one run to the next, and its neighbours are the build's rather than
# whatever else lies in /tmp.
work=$build/gui-screenshots
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$out"

# The screenshots show the demo lab's instruments and the firmware directory of its demos.
firmware=$work/firmware/
"$root/scripts/demo-firmware.sh" "$build" "$root/scenarios/demo-lab.json" "$firmware"
cat >"$work/home/Mlift.ini" <<INI
[Instruments]
lab-lc1=127.0.0.2
lab-gc2=127.0.0.3
lab-ce3=COM3
[General]
HistorySize=10
ReportFile=$work/home/FWReport.txt
FwFilesPath=$firmware
SimulateDL=0
[History]
lab-ms4=192.168.10.44
[Window]
Width=680
Height=580
GridPos=180
INI

export MLIFT_HOME="$work/home" TARVO_REGISTRY_DIR="$work/registry"
"$build/bin/TarvoServer" /RegServer
# A plain style and a scalable font so that the pictures look alike on every machine.
export QT_QPA_PLATFORM=xcb QT_STYLE_OVERRIDE=Fusion
xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" "$build/bin/mliftgui-shots" "$out" "$root/scenarios/demo-lab.json"
