#!/usr/bin/env bash
# Debian's shellcheck over every shell script of the tree (a file named *.sh
# or starting with a shell's #! line; tracked or new, not ignored), every
# finding at every severity. A finding that is meant carries a
# "shellcheck disable=..." with its reason on the line above.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! command -v shellcheck >/dev/null; then
  echo "10-shellcheck: shellcheck not found: install the packages in tests/apt-packages.txt" >&2
  exit 1
fi
scripts=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] || continue
  if [[ $file == *.sh ]] || head -n1 "$file" | grep -qE '^#!(/usr)?/bin/(env )?(ba|da|k)?sh\b'; then
    scripts+=("$file")
  fi
done < <(git ls-files -z --cached --others --exclude-standard)
# -x: follow the files a script sources, named relative to the root.
shellcheck -x "${scripts[@]}"
echo "10-shellcheck: ${#scripts[@]} scripts, no finding"
