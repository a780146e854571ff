#!/usr/bin/env bash
# Encrypted configuration databases for the store and start-up tests, made with Debian's
# sqlcipher command the way the main client makes its own.
# usage: make_config_fixtures.sh OUTPUT_FOLDER
set -euo pipefail
out=$1
key=3479_ouisby_bdqbyyp_6001
table="CREATE TABLE general_config(id INT NOT NULL, strval CHAR(255) NOT NULL DEFAULT '', PRIMARY KEY (id));"
mkdir -p "$out"

make() {  # name key statements...
  local name=$1 k=$2
  shift 2
  rm -f "$out/$name.db"
  { printf "PRAGMA key = '%s';\n" "$k"; printf '%s\n' "$@"; } | sqlcipher "$out/$name.db" >/dev/null
}
rows() {  # name "id,'value'"...
  local name=$1
  shift
  local inserts=()
  for r in "$@"; do inserts+=("INSERT INTO general_config(id, strval) VALUES($r);"); done
  make "$name" "$key" "$table" "${inserts[@]}"
}

rows lang_cht_spaced "2,' cht '"
rows lang_CHT "2,'CHT'"
rows policy_7 "17,'7'"
rows policy_minus1 "17,'-1'"
rows policy_2_spaced "17,' 2 '"
rows policy_letters "17,'abc'"
rows policy_0 "17,'0'"
rows no_rows "1,'unused'"
rows pending "2,'cht'" "18,'1'"
rows scalar "1,'42abc'" "2,'abc'" "3,' -7 '"
rows full "2,'cht'" "5,'http://home.example/'" "15,'proxy-user'" "16,'proxy-pass'" "17,'2'"
make no_table "$key" "CREATE TABLE other(x INT);"
make wrong_key "not-the-main-client-key" "$table" "INSERT INTO general_config VALUES(2,'cht');"
touch "$out/stamp"
