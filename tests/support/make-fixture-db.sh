#!/usr/bin/env bash
# Creates an encrypted fixture database with Debian's sqlcipher command.
# usage: make-fixture-db.sh OUTPUT.db KEY [SQL...]   (SQL statements run after the key is set)
set -euo pipefail
out=$1 key=$2
shift 2
rm -f "$out"
mkdir -p "$(dirname "$out")"
{
  printf "PRAGMA key = '%s';\n" "$key"
  for statement in "$@"; do printf '%s\n' "$statement"; done
} | sqlcipher "$out" >/dev/null
