#!/usr/bin/env bash
# Brings the English translation up to date with the program's texts:
#   update-translations.sh [file.ts]   (translations/tembrel_en.ts by default)
# New texts are added as unfinished entries (translate them in Qt Linguist or
# by hand and remove type="unfinished"), texts the program no longer uses are
# dropped. The build turns the .ts into the .qm it embeds (lrelease).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
ts=$(realpath -m "${1:-$root/translations/tembrel_en.ts}")
lupdate=${LUPDATE:-}
if [[ -z "$lupdate" ]]; then
    lupdate="$(qtpaths6 --query QT_HOST_BINS 2>/dev/null || true)/lupdate"
    [[ -x "$lupdate" ]] || lupdate=/usr/lib/qt6/bin/lupdate
fi
cd "$root"
# Every folder of the program itself; tests, benchmarks and tools say nothing to users.
"$lupdate" -silent -no-obsolete -locations none -extensions cpp,h -I "$root" \
    -source-language ru -target-language en \
    app capture core library media recorder update widgets -ts "$ts"
